// The nickname rule and the cut that never splits a character.
#include "tests/support/test_main.h"
#include "ui/profile_rules.h"

#include <QTest>

namespace {

// Tests the nickname check and the cut through tables, both measured in UTF-16 code units. Each
// _data() slot feeds the slot of the same name, which runs once a row. This helper gives strings
// with twice as many units as characters, so the rows can tell a limit in units from one in
// characters.
QString emoji(int count)
{
    return QString::fromUtf8("\xF0\x9F\x98\x80").repeated(count); // U+1F600, two code units each
}

} // namespace

class TestProfileRules : public QObject
{
    Q_OBJECT

private slots:
    void nickname_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("valid");
        QTest::newRow("latin") << QStringLiteral("ann") << true;
        QTest::newRow("cyrillic") << QStringLiteral("аня") << true;
        QTest::newRow("32 units") << QString(32, QLatin1Char('a')) << true;
        // The limit of 32 counts units: 16 pairs just fit, while 17 make 34 and fail.
        QTest::newRow("16 emoji are 32 units") << emoji(16) << true;
        QTest::newRow("punctuation") << QStringLiteral("a.b-c_d!") << true;
        QTest::newRow("empty") << QString() << false;
        QTest::newRow("33 units") << QString(33, QLatin1Char('a')) << false;
        QTest::newRow("17 emoji are 34 units") << emoji(17) << false;
        QTest::newRow("inner blank") << QStringLiteral("a b") << false;
        QTest::newRow("tab") << QStringLiteral("a\tb") << false;
        QTest::newRow("no-break space U+00A0") << QStringLiteral("a\u00a0b") << false;
        QTest::newRow("line separator U+2028") << QStringLiteral("a\u2028b") << false;
        QTest::newRow("ideographic space U+3000") << QStringLiteral("a\u3000b") << false;
        // This and the next two are format characters, which QChar::isSpace() does not report, so
        // a test for blanks alone would let them through.
        QTest::newRow("zero width space U+200B") << QStringLiteral("a\u200bb") << false;
        QTest::newRow("right-to-left override U+202E") << QStringLiteral("a\u202eb") << false;
        QTest::newRow("byte order mark U+FEFF") << QStringLiteral("a\ufeffb") << false;
        QTest::newRow("control U+0001") << QStringLiteral("a\u0001b") << false;
        QTest::newRow("delete U+007F") << QStringLiteral("a\u007fb") << false;
        // Private use and unassigned code points are well-formed UTF-16, yet still refused.
        QTest::newRow("private use U+E000") << QStringLiteral("a\ue000b") << false;
        QTest::newRow("unassigned U+0378") << QStringLiteral("a\u0378b") << false;
        // 31 units are 15 whole pairs and a lone high surrogate. With the "a" that makes 32,
        // within the limit, so only the broken pair can refuse it.
        QTest::newRow("cut inside an emoji") << QStringLiteral("a") + emoji(16).left(31) << false;
        QTest::newRow("lone low surrogate") << QStringLiteral("ab") + QChar(0xDC00) << false;
    }

    void nickname()
    {
        QFETCH(QString, name);
        QFETCH(bool, valid);
        QCOMPARE(validNickname(name), valid);
    }

    void cutKeepsCharactersWhole_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("units");
        QTest::addColumn<QString>("cut");
        QTest::newRow("shorter than the cut") << QStringLiteral("abc") << 32 << QStringLiteral("abc");
        QTest::newRow("plain") << QStringLiteral("abcdef") << 4 << QStringLiteral("abcd");
        // Five units cut at 4 would split the pair, so the result falls back to 3.
        QTest::newRow("a pair at the edge stays out") << QStringLiteral("abc") + emoji(1) << 4 << QStringLiteral("abc");
        QTest::newRow("a pair inside stays whole") << emoji(2) << 4 << emoji(2);
        // Six units cut at 5 would halve the third pair, leaving two pairs, 4 units.
        QTest::newRow("emoji, odd cut") << emoji(3) << 5 << emoji(2);
        // QString compares null and empty as equal, so either passes here.
        QTest::newRow("nothing") << QStringLiteral("abc") << 0 << QString();
    }

    void cutKeepsCharactersWhole()
    {
        QFETCH(QString, text);
        QFETCH(int, units);
        QFETCH(QString, cut);
        QCOMPARE(leftUtf16(text, units), cut);
        // Checks the result apart from the table: a lone surrogate fails even if a row expected
        // it.
        QVERIFY(leftUtf16(text, units).isValidUtf16());
    }
};

QUORLANE_GUILESS_TEST_MAIN(TestProfileRules)
#include "tst_profile_rules.moc"
