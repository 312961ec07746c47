/*
 * Checks how an attachment's id and name and a downloads folder become a local file path, or an
 * empty one when refused. Accepted names from the table are then fetched from the fake server
 * through the fixture's client, with a TransferWatch telling when each transfer has ended, and the
 * bytes on disk are compared with those served. A temporary folder is the root of every path, so
 * listing its files shows both what was written and what was not.
 */
#include "tests/support/test_main.h"
#include "transfer_helpers.h"

#include "chat/attachment_path.h"

#include <QDir>
#include <QFileInfo>
#include <QTextBoundaryFinder>

using testsupport::TemporaryFolder;
using testsupport::waitUntil;

namespace {

// 36 characters, so "<id>-" takes 37; the 37 in the expected lengths and in mid(37) below comes
// from this.
const QString Id = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");

// Goes only to attachmentPath and is never downloaded, so just the id and the name vary.
QJsonObject attachment(const QString& id, const QString& name)
{
    return {{"id", id}, {"name", name}, {"size", 10}, {"sha256", QString(64, 'a')}, {"expires_at", 0}, {"expired", false}};
}

// The name is whole characters: no broken UTF-16 and no cut through a character made of several.
bool wholeCharacters(const QString& name)
{
    // Half of a surrogate pair has no UTF-8 form and is replaced on the way out, so a name cut
    // there does not survive the round trip.
    if (QString::fromUtf8(name.toUtf8()) != name)
        return false;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, name);
    finder.toEnd();
    return finder.isAtBoundary();
}

} // namespace

class TestAttachmentPath : public ChatTest
{
    Q_OBJECT

private slots:
    // Qt Test pairs this with uuidTexts by the _data suffix and runs that test once per row, each
    // time with a fresh fixture.
    void uuidTexts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("uuid");
        QTest::newRow("plain") << Id << true;
        QTest::newRow("braces") << "{" + Id + "}" << true;
        QTest::newRow("upper case") << Id.toUpper() << true;
        // The id becomes part of a file name, so text that merely begins with a valid id must not
        // pass.
        QTest::newRow("followed by a path") << Id + "/../x" << false;
        QTest::newRow("followed by a letter") << Id + "a" << false;
        QTest::newRow("one brace") << "{" + Id << false;
        QTest::newRow("no hyphens") << QString(Id).remove('-') << false;
        QTest::newRow("nil") << "00000000-0000-0000-0000-000000000000" << false;
        QTest::newRow("empty") << QString() << false;
        QTest::newRow("not hex") << "0f8fad5b-d9cb-469f-a165-70867728950g" << false;
    }

    void uuidTexts()
    {
        QFETCH(QString, text);
        QFETCH(bool, uuid);
        QCOMPARE(isUuidText(text), uuid);
    }

    // Each name lands inside the downloads folder under "<id>-<name>" (shortened where the file
    // system needs it), or is refused with an empty path; a real download proves it, and nothing
    // appears anywhere else.
    void hostileNamesLandInsideTheFolderOrAreRefused_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("expected"); // the file name after "<id>-"; "" when refused
        QTest::newRow("../../x") << "../../x" << "x";
        QTest::newRow("/etc/passwd") << "/etc/passwd" << "passwd";
        QTest::newRow("a/../b") << "a/../b" << "b";
        // Harmless once prefixed: "<id>-.." is an ordinary file name, not the parent folder.
        QTest::newRow("..") << ".." << "..";
        QTest::newRow(".") << "." << ".";
        QTest::newRow("empty") << "" << "";
        // Nothing follows the last slash, so no name is left and the result is a refusal, as for
        // the empty name.
        QTest::newRow("trailing slash") << "folder/" << "";
        // Backslashes and colons refuse the whole name, whereas a forward slash only drops what
        // stands before it.
        QTest::newRow("C:\\x") << "C:\\x" << "";
        QTest::newRow("backslash") << "a\\b" << "";
        QTest::newRow("colon") << "a:b" << "";
        QTest::newRow("NUL") << QString("a") + QChar(0) + "b" << "";
        QTest::newRow("control characters") << "a\nb\tc\x01\x1f.txt" << "a\nb\tc\x01\x1f.txt";
        // Reserved device names on Windows lose that meaning behind the id prefix, so they are
        // kept as they are.
        QTest::newRow("CON") << "CON" << "CON";
        QTest::newRow("NUL.txt") << "NUL.txt" << "NUL.txt";
        QTest::newRow("leading dash and spaces") << " -rf .txt " << " -rf .txt ";
        const QString ascii = QString(296, 'a') + ".txt";
        // The limit counts UTF-8 bytes: 248 less 37 for the prefix leaves 211, and ".txt" takes 4,
        // so 207 letters remain of the 296.
        QTest::newRow("300 ASCII characters") << ascii << QString(248 - 37 - 4, 'a') + ".txt";
        const QString cyrillic = QString(296, QChar(0x0436)) + ".txt";
        // Two bytes a letter: 207 / 2 gives 103 letters, and the odd byte stays unused rather than
        // splitting a letter.
        QTest::newRow("300 Cyrillic characters") << cyrillic << QString((248 - 37 - 4) / 2, QChar(0x0436)) + ".txt";
        // The one-byte "z" shifts the pairs, so 1 + 206 bytes fill the 207 exactly.
        QTest::newRow("300 Cyrillic characters, odd budget") << "z" + cyrillic << "z" + QString((248 - 37 - 4 - 1) / 2, QChar(0x0436)) + ".txt";
        const QString accented = QString("e\u0301").repeated(150) + ".png";
        // A letter and its accent are 1 + 2 bytes and must go together: 207 / 3 keeps 69 pairs.
        QTest::newRow("letters with combining accents") << accented << QString("e\u0301").repeated((248 - 37 - 4) / 3) + ".png";
        const QString emoji = QString::fromUcs4(U"\U0001F600").repeated(80);
        // 211 / 4 keeps 52 characters in 208 bytes; each is a surrogate pair in the QString, so a
        // cut by QChar could break one.
        QTest::newRow("four-byte characters, no suffix") << emoji << QString::fromUcs4(U"\U0001F600").repeated((248 - 37) / 4);
        QTest::newRow("long suffix kept") << QString(250, 'b') + ".verylongsuffix" << QString(248 - 37 - 15, 'b') + ".verylongsuffix";
        // The suffix alone exceeds the 211 bytes, so the name is cut at its end like one without a
        // suffix: "a." and 209 letters.
        QTest::newRow("suffix too long to keep") << "a." + QString(300, 's') << "a." + QString(248 - 37 - 2, 's');
        QTest::newRow("exactly at the limit") << QString(211, 'c') << QString(211, 'c');
    }

    void hostileNamesLandInsideTheFolderOrAreRefused()
    {
        QFETCH(QString, name);
        QFETCH(QString, expected);
        TemporaryFolder root;
        const QString downloads = root.filePath("deep/downloads");
        const QString path = attachmentPath(attachment(Id, name), downloads);
        if (expected.isEmpty()) {
            QVERIFY2(path.isEmpty(), qPrintable(path));
            // A refusal must not leave a file behind either.
            QCOMPARE(root.files(), QStringList());
            return;
        }
        QCOMPARE(QFileInfo(path).fileName(), Id + "-" + expected);
        QVERIFY(QFileInfo(path).fileName().toUtf8().size() <= MaxAttachmentFileNameBytes);
        QVERIFY(wholeCharacters(QFileInfo(path).fileName()));
        QVERIFY(QFileInfo(path).isAbsolute());

        // A real download, twice: the second replaces the first copy.
        QVERIFY(f->openChat());
        // The rounds differ in size (1000 and 1001 bytes) and in seed, so content left from the
        // first copy would fail the second comparison.
        for (int round = 0; round < 2; ++round) {
            const QByteArray data = fileBytes(1000 + round, round + 1);
            QJsonObject served = f->server.addFile(name, data);
            // The server's id for the file, the client's path for our fixed id: same rule either way.
            const QString servedPath = attachmentPath(served, downloads);
            // Skipping 37 characters relies on the server's ids being 36 characters long, without
            // braces.
            QCOMPARE(QFileInfo(servedPath).fileName().mid(37), expected);
            // Connected before the download starts, so no signal is missed; a new watch each round
            // starts its counts at zero.
            TransferWatch watch(f->client);
            QVERIFY(f->client->downloadFile(served, path));
            QVERIFY(waitUntil([&] { return watch.done(); }));
            // done() is also true after a failed transfer, so success needs its own check.
            QCOMPARE(watch.finishedTrue, 1);
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), data);
        }
        // Canonical paths resolve links and dots on both sides, so this compares the real folders
        // even if the temporary folder is itself reached through a link.
        QCOMPARE(QFileInfo(QFileInfo(path).canonicalFilePath()).dir().canonicalPath(), QDir(downloads).canonicalPath());
        // One file after two downloads: the second added no numbered copy, and no partial file
        // remains.
        QCOMPARE(root.files(), QStringList{"deep/downloads/" + Id + "-" + expected});
    }

    void namesDifferingOnlyByCaseStayApart()
    {
        TemporaryFolder root;
        QVERIFY(f->openChat());
        QStringList paths;
        for (const QString& name : {QStringLiteral("Report.PDF"), QStringLiteral("report.pdf"), QStringLiteral("REPORT.pdf")}) {
            // The content is the name itself, so a copy overwritten by another shows up in the
            // bytes as well as in the file count.
            const QJsonObject served = f->server.addFile(name, name.toUtf8());
            const QString path = attachmentPath(served, root.path());
            TransferWatch watch(f->client);
            QVERIFY(f->client->downloadFile(served, path));
            QVERIFY(waitUntil([&] { return watch.done(); }));
            QCOMPARE(watch.finishedTrue, 1);
            paths << path;
        }
        QCOMPARE(root.files().size(), 3);
        for (const QString& path : paths) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(QString::fromUtf8(file.readAll()), QFileInfo(path).fileName().mid(37));
        }
    }

    void theIdAndTheFolderDecideToo()
    {
        TemporaryFolder root;
        QCOMPARE(attachmentPath(attachment("42", "x"), root.path()), QString());
        QCOMPARE(attachmentPath(attachment(Id + "/../x", "x"), root.path()), QString());
        // An id or a name that is not a JSON string is refused, not converted to text.
        QCOMPARE(attachmentPath(QJsonObject{{"id", 5}, {"name", "x"}}, root.path()), QString());
        QCOMPARE(attachmentPath(QJsonObject{{"id", Id}, {"name", 5}}, root.path()), QString());
        // An ordinary file stands where a parent folder would be needed, so the downloads folder
        // cannot be made and the path comes back empty.
        QVERIFY(root.writeFile("a-file", "x"));
        QCOMPARE(attachmentPath(attachment(Id, "x"), root.filePath("a-file/below")), QString());
        // Braces and upper case are accepted and stay in the file name unchanged. The folder is
        // made by the path call itself, as no download runs here.
        const QString braced = attachmentPath(attachment("{" + Id.toUpper() + "}", "x"), root.filePath("made/on/demand"));
        QCOMPARE(braced, QDir(root.filePath("made/on/demand")).absoluteFilePath("{" + Id.toUpper() + "}-x"));
        QVERIFY(QFileInfo(root.filePath("made/on/demand")).isDir());
    }
};

QUORLANE_GUILESS_TEST_MAIN(TestAttachmentPath)
#include "tst_attachment_path.moc"
