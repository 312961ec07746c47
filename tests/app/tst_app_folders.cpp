/*
 * Checks where the program puts its files when its own folder accepts them and when it does not.
 * Each case builds a small program folder under a temporary root, optionally blocks it with a
 * plain file, and points the folder lookup at it. The chosen path is then compared with an
 * expectation worked out here, and the disk is checked for leftovers. A last test follows one log
 * line through the real logger into the user's folder.
 */
#include "app/app_folders.h"
#include "app/logger.h"

#include "tests/support/temp_folders.h"
#include "tests/support/test_main.h"

#include <QTest>

#include <QDir>
#include <QFile>
#include <QStandardPaths>

using AppFolders::Kind;
using testsupport::TemporaryFolder;
using testsupport::TemporarySettingsFolder;

// Lets Kind be used as a test data column; the macro has to stand outside any namespace.
Q_DECLARE_METATYPE(AppFolders::Kind)

namespace {

// Works out the expected fallback from Qt's standard locations, independently of the code under
// test.
QString userFolder(Kind kind)
{
    switch (kind) {
    case Kind::Log:
        return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/log");
    case Kind::Diagnostics:
        return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/diagnostics");
    case Kind::Downloads:
        return QStandardPaths::writableLocation(QStandardPaths::DownloadLocation) + QStringLiteral("/Quorlane");
    case Kind::Scratch:
        // Scratch files have no folder of their own and fall back to the system's temporary one.
        break;
    }
    return QDir::tempPath();
}

} // namespace

// Where logs, reports, recordings, downloads and pasted pictures go: the program's folder while
// it takes files, the user's folders when it does not (an installed client).
class TestAppFolders : public QObject
{
    Q_OBJECT

    TemporarySettingsFolder user;
    // Shared by all tests, so each case works in its own subfolder.
    TemporaryFolder program;

private slots:
    void initTestCase()
    {
        QVERIFY(user.isValid() && program.isValid());
        // Has to run before a test asks for a user folder, because the log test expects that
        // folder under user.dataPath().
        user.applyToThisProcess();
    }

    // Runs after each data row, also a failed one, so that one case's overrides do not reach the
    // next.
    void cleanup()
    {
        AppFolders::setProgramFolderForTesting({});
        Logger::setDirectoryForTesting({});
    }

    void programFolderFirstUserFoldersWhenItRefuses_data()
    {
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<QString>("name");
        // Names the file that takes the folder's place; empty means no blocker, and a dot puts the
        // program folder itself below a file.
        QTest::addColumn<QString>("blocker");
        QTest::addColumn<bool>("programFolder");
        // Root writes anywhere, so a folder that refuses files is one that cannot exist: a plain
        // file stands where the folder (or its parent) would be.
        QTest::newRow("log, writable") << Kind::Log << "/log" << "" << true;
        QTest::newRow("log, taken by a file") << Kind::Log << "/log" << "log" << false;
        QTest::newRow("diagnostics, writable") << Kind::Diagnostics << "/diagnostics" << "" << true;
        QTest::newRow("diagnostics, taken by a file") << Kind::Diagnostics << "/diagnostics" << "diagnostics" << false;
        QTest::newRow("downloads, writable") << Kind::Downloads << "/downloads" << "" << true;
        QTest::newRow("downloads, taken by a file") << Kind::Downloads << "/downloads" << "downloads" << false;
        // The empty name means the program folder itself is expected, without a subfolder.
        QTest::newRow("scratch, writable") << Kind::Scratch << "" << "" << true;
        QTest::newRow("every folder, program folder under a file") << Kind::Log << "/log" << "." << false;
        QTest::newRow("scratch, program folder under a file") << Kind::Scratch << "" << "." << false;
    }

    void programFolderFirstUserFoldersWhenItRefuses()
    {
        QFETCH(Kind, kind);
        QFETCH(QString, name);
        QFETCH(QString, blocker);
        QFETCH(bool, programFolder);
        // Turns the row name into a folder name of its own: "log, writable" becomes
        // "log,_writable".
        const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('_'));
        QString root = program.filePath(tag);
        QVERIFY(QDir().mkpath(root));
        if (blocker == QLatin1String(".")) {
            QVERIFY(program.writeFile(tag + QStringLiteral("/install"), "a file, not a folder"));
            // install is a plain file, so install/bin can neither exist nor be created.
            root += QStringLiteral("/install/bin");
        } else if (!blocker.isEmpty()) {
            QVERIFY(program.writeFile(tag + QLatin1Char('/') + blocker, "a file, not a folder"));
        }
        AppFolders::setProgramFolderForTesting(root);

        const QString chosen = AppFolders::folder(kind);
        // For the row "log, writable" this expects root + "/log"; the blocked row expects the
        // user's log folder instead. In the dot rows the root does not exist, so the listing below
        // has to be empty.
        QCOMPARE(chosen, programFolder ? root + name : userFolder(kind));
        // Deciding writes nothing that stays: no folder made, no probe file left.
        QCOMPARE(QDir(root).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 blocker.isEmpty() || blocker == QLatin1String(".") ? QStringList() : QStringList{blocker});
    }

    void writableFolder_data()
    {
        QTest::addColumn<QString>("relative");
        QTest::addColumn<bool>("writable");
        QTest::newRow("existing folder") << "" << true;
        // A missing folder counts as writable if it could be created; the file list checked later
        // shows that a/b/c was not left behind.
        QTest::newRow("missing, parents missing too") << "a/b/c" << true;
        QTest::newRow("a file") << "file" << false;
        QTest::newRow("below a file") << "file/inside" << false;
    }

    void writableFolder()
    {
        QFETCH(QString, relative);
        QFETCH(bool, writable);
        TemporaryFolder folder;
        QVERIFY(folder.writeFile(QStringLiteral("file"), "x"));
        // The empty relative path stands for the temporary folder itself.
        QCOMPARE(AppFolders::isWritableFolder(relative.isEmpty() ? folder.path() : folder.filePath(relative)), writable);
        QCOMPARE(folder.files(), QStringList{"file"});
        // An empty path has to be refused rather than taken as the current directory.
        QVERIFY(!AppFolders::isWritableFolder(QString()));
    }

    // The log follows: an installed client still keeps its log, in the user's data folder.
    void logLandsInTheUserDataFolderWhenTheProgramFolderRefuses()
    {
        const QString root = program.filePath(QStringLiteral("installed"));
        QVERIFY(QDir().mkpath(root));
        // A file named log blocks the program's log folder, as in the blocked rows above.
        QVERIFY(program.writeFile(QStringLiteral("installed/log"), "a file, not a folder"));
        AppFolders::setProgramFolderForTesting(root);
        // With no log directory forced, the logger has to find its place through the program
        // folder set just before.
        Logger::setDirectoryForTesting({});

        Logger::Log(QStringLiteral("kept anyway"), LogInfo);
        const QDir fallback(userFolder(Kind::Log));
        // Checked before the files are counted, so the test stops if the fallback lies outside its
        // own user folder.
        QVERIFY2(fallback.absolutePath().startsWith(user.dataPath()), qPrintable(fallback.absolutePath()));
        const QStringList files = fallback.entryList({QStringLiteral("log_*.txt")}, QDir::Files);
        QCOMPARE(files.size(), 1);
        QFile file(fallback.filePath(files.first()));
        QVERIFY(file.open(QIODevice::ReadOnly));
        // Only the end of the file is compared, since what precedes the level is not fixed by this
        // test.
        QVERIFY(file.readAll().endsWith("| info | kept anyway\n"));
        // The blocking file must come through unchanged, neither replaced nor appended to.
        QCOMPARE(program.readFile(QStringLiteral("installed/log")), QByteArray("a file, not a folder"));
    }
};

QUORLANE_GUILESS_TEST_MAIN(TestAppFolders)
#include "tst_app_folders.moc"
