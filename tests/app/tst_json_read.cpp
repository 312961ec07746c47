/*
 * Pins what each JSON reader makes of each kind of value with one table: a row holds a value and
 * the result expected from every reader in the test. parsed() sends the text through Qt's parser,
 * so numbers reach the readers in the form a received document gives them, while NaN and infinity,
 * which JSON cannot write, are built directly. The second test covers the overloads that take an
 * object and a field name. A new reader needs a column, a result in each row and a comparison in
 * the table test.
 */
#include "app/json_read.h"
#include "tests/support/test_main.h"

#include <QTest>

#include <QJsonArray>
#include <QJsonDocument>

#include <limits>

namespace {

// The ends of the 64-bit ranges. The rows around 2^63 and 2^64 use them to show what a reader does
// one step past its range: give the fallback or stop at the limit.
constexpr qint64 Max64 = std::numeric_limits<qint64>::max();
constexpr qint64 Min64 = std::numeric_limits<qint64>::min();
constexpr quint64 MaxU64 = std::numeric_limits<quint64>::max();

// The value as the network or a file gives it: the field "v" of a parsed document; an empty
// text leaves the field out.
QJsonValue parsed(const char* json)
{
    // Looking up a name in an empty object gives an undefined value, which is not the same as the
    // null value of the "null" row.
    if (!*json)
        return QJsonObject().value(QLatin1String("v"));
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray("{\"v\":") + json + "}", &error);
    // A typing slip in a row would otherwise give an undefined value and quietly test the wrong
    // case, so the whole run ends here.
    if (error.error != QJsonParseError::NoError)
        qFatal("bad test JSON: %s", json);
    return doc.object().value(QLatin1String("v"));
}

// Differs from every text in the table, so this result can only be the fallback. The "empty text"
// row expects an empty string instead, which shows that an empty text counts as a value.
const QString TextFallback = QStringLiteral("<fallback>");
constexpr int FlagFallback = -1; // the reader gave its fallback (checked with both)

} // namespace

class TestJsonRead : public QObject
{
    Q_OBJECT

private slots:
    // One row per kind of value, one column per reader: the whole set's behaviour at a glance.
    // Fallbacks: -1 for the integer readers, 50 within -100..100 for the clamping ones.
    void everyReaderOnEveryKindOfValue_data()
    {
        // Rows are filled by position and Qt checks the type of each item, so the order here must
        // match the rows, and 64-bit columns need literals with LL or ULL.
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("flag");
        QTest::addColumn<qint64>("whole64");
        QTest::addColumn<int>("whole32");
        QTest::addColumn<int>("wholeClamped");
        QTest::addColumn<qint64>("saturated");
        QTest::addColumn<int>("numberClamped");
        QTest::addColumn<qint64>("decimalText");
        QTest::addColumn<quint64>("decimalUnsigned");
        QTest::addColumn<qint64>("integerOrText");

        const QString F = TextFallback;
        // Starts a row with the value already in the first column and returns the row by
        // reference, so the expected results can be chained on.
        auto row = [](const char* tag, const QJsonValue& v) -> QTestData& { return QTest::newRow(tag) << v; };
        //                                          text   flag whole64  w32   wcl  saturated  ncl   decText  decUnsigned  intOrText
        row("missing", parsed(""))                  << F   << -1 << -1LL  << -1 << 50 << -1LL  << 50 << 0LL  << 0ULL  << 0LL;
        // The last three readers are called without a fallback and give 0 when there is nothing to
        // read, so in these columns a real 0 looks the same as a missing value.
        row("null", parsed("null"))                 << F   << -1 << -1LL  << -1 << 50 << -1LL  << 50 << 0LL  << 0ULL  << 0LL;
        row("true", parsed("true"))                 << F   << 1  << -1LL  << -1 << 50 << -1LL  << 50 << 0LL  << 0ULL  << 0LL;
        row("false", parsed("false"))               << F   << 0  << -1LL  << -1 << 50 << -1LL  << 50 << 0LL  << 0ULL  << 0LL;
        row("array", parsed("[1]"))                 << F   << -1 << -1LL  << -1 << 50 << -1LL  << 50 << 0LL  << 0ULL  << 0LL;
        row("object", parsed("{\"a\":1}"))          << F   << -1 << -1LL  << -1 << 50 << -1LL  << 50 << 0LL  << 0ULL  << 0LL;
        row("empty text", parsed("\"\""))           << QString() << -1 << -1LL << -1 << 50 << -1LL << 50 << 0LL << 0ULL << 0LL;
        // Digits inside a text are read by the last three readers only; the number readers do not
        // convert "42" and give -1 or 50.
        row("text 42", parsed("\"42\""))            << "42" << -1 << -1LL << -1 << 50 << -1LL  << 50 << 42LL << 42ULL << 42LL;
        // A negative text is refused by the unsigned reader with 0 and is not wrapped round to
        // 2^64 - 7.
        row("text -7", parsed("\"-7\""))            << "-7" << -1 << -1LL << -1 << 50 << -1LL  << 50 << -7LL << 0ULL  << -7LL;
        row("text with blanks", parsed("\" 42 \"")) << " 42 " << -1 << -1LL << -1 << 50 << -1LL << 50 << 42LL << 42ULL << 42LL;
        row("text true", parsed("\"true\""))        << "true" << -1 << -1LL << -1 << 50 << -1LL << 50 << 0LL << 0ULL << 0LL;
        row("text NaN", parsed("\"NaN\""))          << "NaN" << -1 << -1LL << -1 << 50 << -1LL << 50 << 0LL  << 0ULL  << 0LL;
        // A text must be a plain whole decimal: an exponent is refused here, while the number 1e3
        // further down is read as 1000.
        row("text 1e3", parsed("\"1e3\""))          << "1e3" << -1 << -1LL << -1 << 50 << -1LL << 50 << 0LL  << 0ULL  << 0LL;
        row("text 4.5", parsed("\"4.5\""))          << "4.5" << -1 << -1LL << -1 << 50 << -1LL << 50 << 0LL  << 0ULL  << 0LL;
        row("text 2^63-1", parsed("\"9223372036854775807\"")) << "9223372036854775807" << -1 << -1LL << -1 << 50 << -1LL
                                                    << 50 << Max64 << quint64(Max64) << Max64;
        // One above the signed maximum but still within the unsigned range: the signed readers
        // give 0 and the unsigned one keeps the value. A text out of range is not limited to
        // Max64, unlike the number 2^63 below.
        row("text 2^63", parsed("\"9223372036854775808\"")) << "9223372036854775808" << -1 << -1LL << -1 << 50 << -1LL
                                                    << 50 << 0LL << 9223372036854775808ULL << 0LL;
        row("text -2^63", parsed("\"-9223372036854775808\"")) << "-9223372036854775808" << -1 << -1LL << -1 << 50 << -1LL
                                                    << 50 << Min64 << 0ULL << Min64;
        row("text 2^64-1", parsed("\"18446744073709551615\"")) << "18446744073709551615" << -1 << -1LL << -1 << 50 << -1LL
                                                    << 50 << 0LL << MaxU64 << 0LL;
        row("text 2^64", parsed("\"18446744073709551616\"")) << "18446744073709551616" << -1 << -1LL << -1 << 50 << -1LL
                                                    << 50 << 0LL << 0ULL << 0LL;
        row("42", parsed("42"))                     << F   << -1 << 42LL  << 42 << 42 << 42LL  << 42 << 0LL  << 0ULL  << 42LL;
        row("-7", parsed("-7"))                     << F   << -1 << -7LL  << -7 << -7 << -7LL  << -7 << 0LL  << 0ULL  << -7LL;
        row("zero", parsed("0"))                    << F   << -1 << 0LL   << 0  << 0  << 0LL   << 0  << 0LL  << 0ULL  << 0LL;
        row("1 is no bool", parsed("1"))            << F   << -1 << 1LL   << 1  << 1  << 1LL   << 1  << 0LL  << 0ULL  << 1LL;
        // Separates the "whole" readers from the others: 2.5 is not whole, so they give -1, -1 and
        // 50, while the saturating and the number-clamping reader cut it to 2.
        row("2.5", parsed("2.5"))                   << F   << -1 << -1LL  << -1 << 50 << 2LL   << 2  << 0LL  << 0ULL  << 2LL;
        // Cut towards zero and not rounded down, so the result is -2 and not -3.
        row("-2.9", parsed("-2.9"))                 << F   << -1 << -1LL  << -1 << 50 << -2LL  << -2 << 0LL  << 0ULL  << -2LL;
        // Whole by value, not by spelling: 1e3 is 1000, which both clamping readers then limit to
        // 100.
        row("1e3", parsed("1e3"))                   << F   << -1 << 1000LL << 1000 << 100 << 1000LL << 100 << 0LL << 0ULL << 1000LL;
        // Here the clamping readers part: jsonWholeIntClamped wants a value that fits an int and
        // gives its fallback 50, while jsonNumberClampedToInt limits 3000000000 to 100.
        row("beyond int", parsed("3000000000"))     << F   << -1 << 3000000000LL << -1 << 50 << 3000000000LL << 100 << 0LL
                                                    << 0ULL << 3000000000LL;
        row("below int", parsed("-3000000000"))     << F   << -1 << -3000000000LL << -1 << 50 << -3000000000LL << -100 << 0LL
                                                    << 0ULL << -3000000000LL;
        // Above 2^53 a double would round to ...992: the exact digits must survive.
        row("2^53+1", parsed("9007199254740993"))   << F   << -1 << 9007199254740993LL << -1 << 50 << 9007199254740993LL
                                                    << 100 << 0LL << 0ULL << 9007199254740993LL;
        row("2^63-1", parsed("9223372036854775807")) << F  << -1 << Max64 << -1 << 50 << Max64 << 100 << 0LL << 0ULL << Max64;
        // One past the largest qint64: the whole reader refuses it with -1, the saturating one
        // stops at Max64. The row for -2^63 below still fits exactly.
        row("2^63", parsed("9223372036854775808"))  << F   << -1 << -1LL  << -1 << 50 << Max64 << 100 << 0LL  << 0ULL  << Max64;
        row("-2^63", parsed("-9223372036854775808")) << F  << -1 << Min64 << -1 << 50 << Min64 << -100 << 0LL << 0ULL << Min64;
        row("huge", parsed("1e300"))                << F   << -1 << -1LL  << -1 << 50 << Max64 << 100 << 0LL  << 0ULL  << Max64;
        row("huge negative", parsed("-1e300"))      << F   << -1 << -1LL  << -1 << 50 << Min64 << -100 << 0LL << 0ULL  << Min64;
        // NaN is neither above nor below a limit, so even the saturating reader gives its
        // fallback.
        row("NaN", QJsonValue(qQNaN()))             << F   << -1 << -1LL  << -1 << 50 << -1LL  << 50 << 0LL  << 0ULL  << 0LL;
        // Infinity has a direction, so the saturating reader gives Max64, yet
        // jsonNumberClampedToInt gives the fallback 50 and not 100 as it does for 1e300.
        row("infinity", QJsonValue(qInf()))         << F   << -1 << -1LL  << -1 << 50 << Max64 << 50 << 0LL  << 0ULL  << Max64;
    }

    void everyReaderOnEveryKindOfValue()
    {
        QFETCH(QJsonValue, value);
        QFETCH(QString, text);
        QFETCH(int, flag);
        QFETCH(qint64, whole64);
        QFETCH(int, whole32);
        QFETCH(int, wholeClamped);
        QFETCH(qint64, saturated);
        QFETCH(int, numberClamped);
        QFETCH(qint64, decimalText);
        QFETCH(quint64, decimalUnsigned);
        QFETCH(qint64, integerOrText);

        QCOMPARE(jsonText(value, TextFallback), text);
        // With one fallback alone, a returned false could be a read value or the fallback. Calling
        // the reader with both and getting each back proves that nothing was read.
        if (flag == FlagFallback) {
            QCOMPARE(jsonBool(value, false), false);
            QCOMPARE(jsonBool(value, true), true);
        } else {
            // The fallback is the opposite of the expected result, so a reader that fell back
            // would fail: for flag 1 the fallback is false.
            QCOMPARE(jsonBool(value, !flag), bool(flag));
        }
        QCOMPARE(jsonWholeInteger(value, -1), whole64);
        QCOMPARE(jsonWholeInt(value, -1), whole32);
        // 50 lies inside the range, so a fallback cannot be mistaken for a value limited to -100
        // or 100.
        QCOMPARE(jsonWholeIntClamped(value, 50, -100, 100), wholeClamped);
        QCOMPARE(jsonSaturatedInteger(value, -1), saturated);
        QCOMPARE(jsonNumberClampedToInt(value, 50, -100, 100), numberClamped);
        QCOMPARE(jsonDecimalTextInteger(value), decimalText);
        QCOMPARE(jsonDecimalTextUnsigned(value), decimalUnsigned);
        QCOMPARE(jsonIntegerOrDecimalText(value), integerOrText);
    }

    // The object forms read the named field and nothing else; a fallback outside the range is
    // limited like a read value.
    void objectFormsReadTheNamedField()
    {
        // There is no "x", so reading that name shows the fallback for a missing field; the other
        // fields give the readers both fitting and unfitting kinds.
        const QJsonObject o{{"n", 7}, {"t", "9"}, {"b", true}, {"f", 2.5}};
        QCOMPARE(jsonWholeInteger(o, QLatin1String("n")), 7);
        QCOMPARE(jsonWholeInteger(o, QLatin1String("x"), 3), 3);
        // A field that is there but does not suit the reader gives the same fallback as a missing
        // one.
        QCOMPARE(jsonWholeInt(o, QLatin1String("f"), 4), 4);
        QCOMPARE(jsonSaturatedInteger(o, QLatin1String("f")), 2);
        QCOMPARE(jsonText(o, QLatin1String("t")), QStringLiteral("9"));
        QCOMPARE(jsonText(o, QLatin1String("n"), QStringLiteral("d")), QStringLiteral("d"));
        QCOMPARE(jsonBool(o, QLatin1String("b")), true);
        QCOMPARE(jsonBool(o, QLatin1String("t"), true), true);
        QCOMPARE(jsonDecimalTextInteger(o, QLatin1String("t")), 9);
        QCOMPARE(jsonDecimalTextUnsigned(o, QLatin1String("t")), 9u);
        QCOMPARE(jsonIntegerOrDecimalText(o, QLatin1String("n")), 7);
        // The fallback 500 is cut to the upper end 200; in the next line -5 is raised to the lower
        // end 0.
        QCOMPARE(jsonWholeIntClamped(o, QLatin1String("x"), 500, 0, 200), 200);
        QCOMPARE(jsonNumberClampedToInt(o, QLatin1String("x"), -5, 0, 200), 0);
        QCOMPARE(jsonNumberClampedToInt(o, QLatin1String("f"), 0, -10, 10), 2);
    }
};

QUORLANE_GUILESS_TEST_MAIN(TestJsonRead)
#include "tst_json_read.moc"
