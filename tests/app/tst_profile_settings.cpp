/*
 * Exercises ProfileSettings on real files in temporary folders: validity of an object, reading a
 * file, loading with recovery and migration, and saving with a backup. A load tries the main file,
 * then its backup, and looks at older locations only where neither exists; if files are there but
 * none of the pair can be read, it fails and does not hand out an empty profile. Many tests
 * compare the folder's listing before and after, so a stray lock or temporary file fails as well.
 * Load and save share one lock file beside the settings, and the tests use POSIX calls for pipes
 * and child processes.
 */
#include "app/profile_settings.h"
#include "tests/support/temp_folders.h"
#include "tests/support/test_main.h"

#include <QTest>

#include <QJsonArray>
#include <QJsonDocument>
#include <QLockFile>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using testsupport::sampleSecret;
using testsupport::sampleSettings;
using testsupport::TemporaryFolder;

namespace {

// Says that another instance of the client is using the settings. Load and save must both give
// exactly this text when the lock is held.
const QString LockError = QStringLiteral("Настройки используются другим экземпляром клиента");

// Builds the bytes a stored file is expected to have, so tests can compare files byte for byte.
// Keys come out sorted whatever the order of insertion.
QByteArray json(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Indented);
}

// Valid JSON padded with blanks to an exact size.
QByteArray paddedTo(const QJsonObject& object, qint64 size)
{
    // Blanks after the closing brace are still valid JSON, so size is the only thing that can make
    // such a file unreadable. The wanted size must not be below the compact length, or there is no
    // room to pad.
    QByteArray bytes = QJsonDocument(object).toJson(QJsonDocument::Compact);
    bytes.append(QByteArray(size - bytes.size(), ' '));
    return bytes;
}

// Finds the copies that a load keeps of a damaged main file; the part after the prefix differs
// from copy to copy.
QStringList damagedCopies(const TemporaryFolder& folder)
{
    QStringList copies;
    for (const QString& name : folder.files())
        if (name.startsWith(QLatin1String("settings.json.damaged-")))
            copies << name;
    return copies;
}

} // namespace

class TestProfileSettings : public QObject
{
    Q_OBJECT

private slots:
    void validity_data()
    {
        QTest::addColumn<QJsonObject>("settings");
        QTest::addColumn<bool>("valid");
        // The 36-character form without braces; a row below puts braces round it to show that both
        // forms are accepted.
        const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const QJsonValue nick(QStringLiteral("n"));
        QTest::newRow("no nickname") << QJsonObject{} << false;
        QTest::newRow("nickname not a string") << QJsonObject{{"nickname", 5}} << false;
        // The nickname has to be there and be a string, but it may be empty, and a profile without
        // any identity is valid.
        QTest::newRow("empty nickname, no identity") << QJsonObject{{"nickname", ""}} << true;
        // Id and secret belong together: either both are there or neither.
        QTest::newRow("id without secret") << QJsonObject{{"nickname", nick}, {"profileId", id}} << false;
        QTest::newRow("secret without id") << QJsonObject{{"nickname", nick}, {"profileSecret", sampleSecret()}} << false;
        // The allowed length runs from 48 to 128 with both ends included, so the rows take each
        // end and the value just outside it: 47 and 48, 128 and 129.
        QTest::newRow("secret 47") << QJsonObject{{"nickname", nick}, {"profileId", id}, {"profileSecret", sampleSecret(47)}} << false;
        QTest::newRow("secret 48") << QJsonObject{{"nickname", nick}, {"profileId", id}, {"profileSecret", sampleSecret(48)}} << true;
        QTest::newRow("secret 128") << QJsonObject{{"nickname", nick}, {"profileId", id}, {"profileSecret", sampleSecret(128)}} << true;
        QTest::newRow("secret 129") << QJsonObject{{"nickname", nick}, {"profileId", id}, {"profileSecret", sampleSecret(129)}} << false;
        QTest::newRow("id in braces") << QJsonObject{{"nickname", nick}, {"profileId", "{" + id + "}"}, {"profileSecret", sampleSecret()}} << true;
        QTest::newRow("id not a uuid") << QJsonObject{{"nickname", nick}, {"profileId", "abc"}, {"profileSecret", sampleSecret()}} << false;
        // Well formed, so a check of the format alone would let it pass; a null id must be refused
        // on its own account.
        QTest::newRow("null uuid") << QJsonObject{{"nickname", nick}, {"profileId", QUuid().toString()}, {"profileSecret", sampleSecret()}} << false;
        QTest::newRow("id as number") << QJsonObject{{"nickname", nick}, {"profileId", 12}, {"profileSecret", sampleSecret()}} << false;
        QTest::newRow("secret as array") << QJsonObject{{"nickname", nick}, {"profileId", id}, {"profileSecret", QJsonArray{1}}} << false;
    }

    void validity()
    {
        QFETCH(QJsonObject, settings);
        QFETCH(bool, valid);
        QCOMPARE(ProfileSettings::valid(settings), valid);
    }

    void readableFiles_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("readable");
        const QJsonObject good{{"nickname", "n"}};
        QTest::newRow("valid") << json(good) << true;
        // The limit itself is still readable. The next row holds the same valid object with one
        // more blank, so only the size decides.
        QTest::newRow("exactly the size limit") << paddedTo(good, ProfileSettings::MaxFileSize) << true;
        QTest::newRow("one byte over the limit") << paddedTo(good, ProfileSettings::MaxFileSize + 1) << false;
        QTest::newRow("not json") << QByteArray("{\"nickname\": ") << false;
        // Correct JSON, but the top level has to be an object.
        QTest::newRow("array") << QByteArray("[{\"nickname\": \"n\"}]") << false;
        // Parsing is not enough: the object must also meet the rules for settings, and here the
        // nickname is missing.
        QTest::newRow("no nickname") << QByteArray("{\"micMuted\": true}") << false;
        QTest::newRow("empty") << QByteArray() << false;
    }

    void readableFiles()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, readable);
        TemporaryFolder folder;
        QVERIFY(folder.writeFile(QStringLiteral("settings.json"), content));
        // A marker in the output argument: a failed read must leave the caller's settings as they
        // were, while a good one replaces them.
        QJsonObject settings{{"untouched", true}};
        QCOMPARE(ProfileSettings::read(folder.filePath(QStringLiteral("settings.json")), settings), readable);
        if (readable)
            QCOMPARE(settings.value(QStringLiteral("nickname")).toString(), QStringLiteral("n"));
        else
            QCOMPARE(settings, (QJsonObject{{"untouched", true}}));
    }

    void missingOrFolderIsUnreadable()
    {
        TemporaryFolder folder;
        QJsonObject settings;
        QVERIFY(!ProfileSettings::read(folder.filePath(QStringLiteral("settings.json")), settings));
        // A folder with the file's name exists but cannot be read as a file, so it counts as
        // unreadable, just like a missing one.
        QVERIFY(QDir(folder.path()).mkdir(QStringLiteral("settings.json")));
        QVERIFY(!ProfileSettings::read(folder.filePath(QStringLiteral("settings.json")), settings));
    }

    void freshInstallationLoadsEmptyAndWritesNothing()
    {
        TemporaryFolder folder;
        const QString path = folder.filePath(QStringLiteral("profile/settings.json"));
        // An old value that the load has to clear, so that a fresh start does not carry over what
        // the caller had in the object.
        QJsonObject settings{{"stale", 1}};
        QString error;
        // Neither the main file, its backup nor the legacy file exists. That is a new installation
        // and not an error, so load succeeds with an empty object.
        QVERIFY(ProfileSettings::load(path, {folder.filePath(QStringLiteral("legacy/settings.json"))}, settings, error));
        QVERIFY(settings.isEmpty());
        QVERIFY(error.isEmpty());
        QCOMPARE(folder.files(), QStringList());
        // The profile folder itself is created, although no settings file is written and no lock
        // file stays behind.
        QVERIFY(QFileInfo(folder.filePath(QStringLiteral("profile"))).isDir());
    }

    void mainFileWinsOverBackup()
    {
        TemporaryFolder folder;
        const QJsonObject main = sampleSettings(QStringLiteral("main"));
        QVERIFY(folder.writeFile(QStringLiteral("settings.json"), json(main)));
        // The backup is valid too but has another nickname, so the result shows which of the two
        // was read.
        QVERIFY(folder.writeFile(QStringLiteral("settings.json.bak"), json(sampleSettings(QStringLiteral("backup")))));
        QJsonObject settings;
        QString error;
        QVERIFY(ProfileSettings::load(folder.filePath(QStringLiteral("settings.json")), {}, settings, error));
        QCOMPARE(settings, main);
        QCOMPARE(folder.files(), (QStringList{"settings.json", "settings.json.bak"}));
    }

    void damagedMainIsRestoredFromBackup_data()
    {
        QTest::addColumn<QByteArray>("damaged");
        // The rows stand for three kinds of damage: too large, complete JSON that is no settings
        // object, and broken syntax.
        QTest::newRow("over the size limit") << paddedTo(sampleSettings(), ProfileSettings::MaxFileSize + 1);
        QTest::newRow("valid json without nickname") << QByteArray("{\"micMuted\": false}");
        QTest::newRow("truncated") << QByteArray("{\"nickname\": \"a");
    }

    void damagedMainIsRestoredFromBackup()
    {
        QFETCH(QByteArray, damaged);
        TemporaryFolder folder;
        const QJsonObject backup = sampleSettings(QStringLiteral("backup"));
        QVERIFY(folder.writeFile(QStringLiteral("settings.json"), damaged)); // 0644, as an older client left it
        QVERIFY(folder.writeFile(QStringLiteral("settings.json.bak"), json(backup)));

        QJsonObject settings;
        QString error;
        QVERIFY(ProfileSettings::load(folder.filePath(QStringLiteral("settings.json")), {}, settings, error));
        QCOMPARE(settings, backup);
        // The restored settings are also written back as the main file, so the next load finds a
        // good one.
        QCOMPARE(folder.readFile(QStringLiteral("settings.json")), json(backup));

        const QStringList copies = damagedCopies(folder);
        QCOMPARE(copies.size(), 1);
        // A uuid in the name gives each damaged file its own copy, so an earlier copy is not
        // overwritten.
        QVERIFY(!QUuid::fromString(copies.first().mid(QStringLiteral("settings.json.damaged-").size())).isNull());
        // fromString() accepts braces as well; the length of 36 makes sure that the name has none.
        QCOMPARE(copies.first().size(), QStringLiteral("settings.json.damaged-").size() + 36);
        // The copy keeps the damaged bytes unchanged, so whatever can still be saved from them is
        // not lost.
        QCOMPARE(folder.readFile(copies.first()), damaged);
        // Even a damaged file may hold the profile secret, so the copy is for the owner only
        // although the original was 0644.
        QCOMPARE(folder.mode(copies.first()), 0600);
        QCOMPARE(folder.mode(QStringLiteral("settings.json")), 0600);
        QCOMPARE(folder.files().size(), 3); // no lock file left behind
    }

    // Something other than a file in place of the main file: it cannot be kept aside, so nothing
    // is replaced, and a pipe must not block the start.
    void damagedMainThatCannotBeCopiedAside_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("folder") << "folder";
        QTest::newRow("pipe") << "pipe";
    }

    void damagedMainThatCannotBeCopiedAside()
    {
        QFETCH(QString, kind);
        TemporaryFolder folder;
        const QString path = folder.filePath(QStringLiteral("settings.json"));
        if (kind == QLatin1String("folder"))
            QVERIFY(QDir(folder.path()).mkdir(QStringLiteral("settings.json")));
        else
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        // The backup is good, so the refusal can only come from the main entry that cannot be kept
        // aside.
        QVERIFY(folder.writeFile(QStringLiteral("settings.json.bak"), json(sampleSettings())));
        const QStringList before = folder.files();

        QJsonObject settings;
        QString error;
        // Opening a pipe for reading normally waits for a writer and none comes here, so a load
        // that simply opened the path would hang.
        QVERIFY(!ProfileSettings::load(path, {}, settings, error));
        // The text says that the damaged profile file could not be preserved. Restoring anyway
        // would destroy it, so load gives up before it replaces anything.
        QCOMPARE(error, QStringLiteral("Не удалось сохранить повреждённый файл профиля"));
        QCOMPARE(folder.files(), before);
        const QFileInfo kept(path);
        QVERIFY(kept.exists() && !kept.isFile()); // left as it was
    }

    void onlyBackupIsRestoredWithoutDamagedCopy()
    {
        TemporaryFolder folder;
        const QJsonObject backup = sampleSettings();
        // Without a main file nothing is damaged, so the listing below has the two usual files and
        // no copy set aside.
        QVERIFY(folder.writeFile(QStringLiteral("settings.json.bak"), json(backup)));
        QJsonObject settings;
        QString error;
        QVERIFY(ProfileSettings::load(folder.filePath(QStringLiteral("settings.json")), {}, settings, error));
        QCOMPARE(settings, backup);
        QCOMPARE(folder.files(), (QStringList{"settings.json", "settings.json.bak"}));
        QCOMPARE(folder.readFile(QStringLiteral("settings.json")), json(backup));
    }

    void unreadableMainAndBackupRefuse_data()
    {
        QTest::addColumn<QByteArray>("main"); // null: absent
        QTest::addColumn<QByteArray>("backup");
        // "[]" here and "{}" in the next row parse as JSON, so these backups fail because of their
        // content and not their syntax.
        QTest::newRow("both damaged") << QByteArray("garbage") << QByteArray("[]");
        QTest::newRow("only a damaged backup") << QByteArray() << QByteArray("{}");
        QTest::newRow("damaged main, no backup") << QByteArray("{") << QByteArray();
    }

    void unreadableMainAndBackupRefuse()
    {
        QFETCH(QByteArray, main);
        QFETCH(QByteArray, backup);
        TemporaryFolder folder;
        if (!main.isNull())
            QVERIFY(folder.writeFile(QStringLiteral("settings.json"), main));
        if (!backup.isNull())
            QVERIFY(folder.writeFile(QStringLiteral("settings.json.bak"), backup));
        // A good legacy file is on offer but must not be used: a main file or backup, even a
        // damaged one, shows that a profile already existed here, and migration would put an older
        // one in its place.
        QVERIFY(folder.writeFile(QStringLiteral("legacy/settings.json"), json(sampleSettings())));
        const QStringList before = folder.files();

        QJsonObject settings;
        QString error;
        QVERIFY(!ProfileSettings::load(folder.filePath(QStringLiteral("settings.json")),
                                       {folder.filePath(QStringLiteral("legacy/settings.json"))}, settings, error));
        // The text tells the user that no new profile was created; the unchanged listing and main
        // file below hold it to that.
        QCOMPARE(error, QStringLiteral("Не удалось прочитать профиль и его резервную копию. Новый профиль не создан"));
        QCOMPARE(folder.files(), before);
        if (!main.isNull())
            QCOMPARE(folder.readFile(QStringLiteral("settings.json")), main);
    }

    void lockHeldRefusesLoadAndSave()
    {
        TemporaryFolder folder;
        const QString path = folder.filePath(QStringLiteral("settings.json"));
        const QJsonObject stored = sampleSettings();
        QVERIFY(folder.writeFile(QStringLiteral("settings.json"), json(stored)));
        // The lock's name is the settings path plus ".lock". A second QLockFile on the same path
        // is refused even within one process, so this object can play the other instance.
        QLockFile other(path + QStringLiteral(".lock"));
        QVERIFY(other.tryLock(0));

        QJsonObject settings;
        QString error;
        QVERIFY(!ProfileSettings::load(path, {}, settings, error));
        QCOMPARE(error, LockError);
        // Cleared so that the check after the save cannot pass on the text left by the load.
        error.clear();
        QVERIFY(!ProfileSettings::save(path, stored, error));
        QCOMPARE(error, LockError);
        QCOMPARE(folder.readFile(QStringLiteral("settings.json")), json(stored));

        // After the release the same load succeeds, so the refusals before it left nothing in the
        // way.
        other.unlock();
        QVERIFY(ProfileSettings::load(path, {}, settings, error));
        QCOMPARE(settings, stored);
    }

    // A client that died while loading or saving left its lock behind: the next start takes it over.
    void lockOfAProcessThatEndedIsTakenOver()
    {
        TemporaryFolder folder;
        const QString path = folder.filePath(QStringLiteral("settings.json"));
        const QJsonObject stored = sampleSettings();
        QVERIFY(folder.writeFile(QStringLiteral("settings.json"), json(stored)));
        // A real process is needed: QLockFile notes the owner's process id and treats a lock as
        // stale once that process is gone.
        const pid_t child = ::fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            // The child leaves through _exit(), which runs no destructors, so the lock file stays
            // and the child does not go on into the test framework. Its exit code tells the parent
            // whether it got the lock.
            QLockFile lock(path + QStringLiteral(".lock"));
            ::_exit(lock.tryLock(0) ? 0 : 1); // ends without releasing it
        }
        int status = -1;
        // The child has to be collected before the load: until then its process id still counts as
        // existing and the lock would not look stale.
        QCOMPARE(::waitpid(child, &status, 0), child);
        QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        // Without a lock file left over, the load below would succeed for the wrong reason.
        QVERIFY(QFileInfo::exists(path + QStringLiteral(".lock")));

        QJsonObject settings;
        QString error;
        QVERIFY2(ProfileSettings::load(path, {}, settings, error), qPrintable(error));
        QCOMPARE(settings, stored);
        QVERIFY2(ProfileSettings::save(path, stored, error), qPrintable(error));
        QCOMPARE(folder.files(), (QStringList{"settings.json", "settings.json.bak"}));
    }

    void folderThatCannotBeCreated()
    {
        TemporaryFolder folder;
        // A plain file in the folder's place makes creating the folder fail for every user, root
        // included, which taking away permissions would not.
        QVERIFY(folder.writeFile(QStringLiteral("blocker"), "a file where the folder should be"));
        const QString path = folder.filePath(QStringLiteral("blocker/settings.json"));
        QJsonObject settings;
        QString error;
        // Load and save meet the same obstacle but report it differently: load says that the
        // profile folder could not be opened, save that the profile and settings could not be
        // saved.
        QVERIFY(!ProfileSettings::load(path, {}, settings, error));
        QCOMPARE(error, QStringLiteral("Не удалось открыть папку профиля"));
        QVERIFY(!ProfileSettings::save(path, sampleSettings(), error));
        QCOMPARE(error, QStringLiteral("Не удалось сохранить профиль и настройки"));
    }

    void migratesOnceFromTheFirstLegacyLocation_data()
    {
        QTest::addColumn<bool>("fromBackup");
        QTest::newRow("legacy file") << false;
        // The list names just settings.json, yet its ".bak" is used when the file itself is
        // missing, as it is at the main location.
        QTest::newRow("only the legacy backup") << true;
    }

    void migratesOnceFromTheFirstLegacyLocation()
    {
        QFETCH(bool, fromBackup);
        TemporaryFolder folder;
        const QString path = folder.filePath(QStringLiteral("new/settings.json"));
        const QJsonObject legacy = sampleSettings(QStringLiteral("old"));
        const QString legacyFile = fromBackup ? QStringLiteral("second/settings.json.bak") : QStringLiteral("second/settings.json");
        QVERIFY(folder.writeFile(legacyFile, json(legacy)));
        // This file is valid as well, so the result shows that the order of the list decides and
        // the search ends at the first place that has a profile.
        QVERIFY(folder.writeFile(QStringLiteral("third/settings.json"), json(sampleSettings(QStringLiteral("third")))));
        // The path itself in the list is skipped, a missing first entry is passed over.
        const QStringList legacyPaths{path, folder.filePath(QStringLiteral("first/settings.json")),
                                      folder.filePath(QStringLiteral("second/settings.json")),
                                      folder.filePath(QStringLiteral("third/settings.json"))};

        QJsonObject settings;
        QString error;
        QVERIFY(ProfileSettings::load(path, legacyPaths, settings, error));
        QCOMPARE(settings, legacy);
        // Migration writes the main file and the backup in one go, so the moved profile can be
        // restored from its first start on.
        QCOMPARE(folder.readFile(QStringLiteral("new/settings.json")), json(legacy));
        QCOMPARE(folder.readFile(QStringLiteral("new/settings.json.bak")), json(legacy));
        QCOMPARE(folder.mode(QStringLiteral("new/settings.json")), 0600);
        QCOMPARE(folder.mode(QStringLiteral("new/settings.json.bak")), 0600);
        QCOMPARE(folder.readFile(legacyFile), json(legacy)); // left in place

        // Once the new file exists, a changed legacy file is never taken again.
        QVERIFY(folder.writeFile(legacyFile, json(sampleSettings(QStringLiteral("changed")))));
        // The legacy file now has another nickname; getting the old settings back proves that they
        // came from the new location.
        QVERIFY(ProfileSettings::load(path, legacyPaths, settings, error));
        QCOMPARE(settings, legacy);
    }

    void unreadableFirstLegacyStopsMigration()
    {
        TemporaryFolder folder;
        // The first location has both files but neither is usable, as "{}" lacks a nickname. Going
        // on to the second could silently bring in a different profile, so load stops with an
        // error.
        QVERIFY(folder.writeFile(QStringLiteral("first/settings.json"), "not json"));
        QVERIFY(folder.writeFile(QStringLiteral("first/settings.json.bak"), "{}"));
        QVERIFY(folder.writeFile(QStringLiteral("second/settings.json"), json(sampleSettings())));
        const QStringList before = folder.files();

        QJsonObject settings;
        QString error;
        QVERIFY(!ProfileSettings::load(folder.filePath(QStringLiteral("settings.json")),
                                       {folder.filePath(QStringLiteral("first/settings.json")),
                                        folder.filePath(QStringLiteral("second/settings.json"))},
                                       settings, error));
        QCOMPARE(error, QStringLiteral("Не удалось перенести прежний профиль. Исходный файл сохранён"));
        // A failed migration leaves no trace: the legacy files stay and no main file or backup
        // appears.
        QCOMPARE(folder.files(), before);
    }

    void saveWritesMainAndBackupOwnerOnly()
    {
        TemporaryFolder folder;
        const QString path = folder.filePath(QStringLiteral("settings.json"));
        // An older file with open permissions and no identity yet.
        QVERIFY(folder.writeFile(QStringLiteral("settings.json"), json(QJsonObject{{"nickname", "old"}})));
        // Shows that the file starts with open permissions, so the 0600 found later is the work of
        // save.
        QCOMPARE(folder.mode(QStringLiteral("settings.json")), 0644);

        QJsonObject settings = sampleSettings();
        settings.insert(QStringLiteral("zeta"), 1);
        // Inserted in the wrong order on purpose: QJsonObject sorts keys at each level, so "alpha"
        // and "a" come first in the file whatever the order of insertion.
        settings.insert(QStringLiteral("alpha"), QJsonObject{{"b", 2}, {"a", 1}});
        QString error;
        QVERIFY2(ProfileSettings::save(path, settings, error), qPrintable(error));
        // The second save finds a main file and a backup already there and has to replace both.
        // The backup then equals the new main file; it is not the previous version.
        settings.insert(QStringLiteral("zeta"), 2);
        QVERIFY2(ProfileSettings::save(path, settings, error), qPrintable(error));

        const QByteArray main = folder.readFile(QStringLiteral("settings.json"));
        QCOMPARE(main, folder.readFile(QStringLiteral("settings.json.bak")));
        QCOMPARE(main, json(settings));
        QVERIFY(main.startsWith("{\n    \"alpha\": {\n        \"a\": 1,"));
        QCOMPARE(folder.mode(QStringLiteral("settings.json")), 0600);
        QCOMPARE(folder.mode(QStringLiteral("settings.json.bak")), 0600);
        QCOMPARE(folder.files(), (QStringList{"settings.json", "settings.json.bak"}));
    }

    void saveRefusals_data()
    {
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<bool>("sameIdentity");
        QTest::addColumn<QString>("change"); // "id", "secret", "invalid" or empty
        QTest::addColumn<QString>("error");  // empty: the save succeeds

        // A fixed id and a secret of 72 characters, within the allowed 48 to 128, make the stored
        // file valid, so a refusal comes from what the row changes.
        const QByteArray storedSample = json(QJsonObject{{"nickname", "a"},
                                                         {"profileId", "2f1c5d0a-93a4-4c8e-9d1b-7c35f0e3a111"},
                                                         {"profileSecret", QString(72, QLatin1Char('s'))}});
        // Says that the saved profile has changed and that the client should be restarted. Writing
        // over another id or secret would wipe out a profile that was put there in the meantime.
        const QString changed = QStringLiteral("Сохранённый профиль изменился. Перезапустите клиент");
        QTest::newRow("same identity") << storedSample << true << "" << "";
        QTest::newRow("other id") << storedSample << true << "id" << changed;
        QTest::newRow("other secret") << storedSample << true << "secret" << changed;
        // The stored file has no identity that could be lost, so a save may replace it.
        QTest::newRow("stored id missing") << QByteArray(R"({"nickname": "a"})") << false << "" << "";
        // A damaged main file is not overwritten by a save; the text sends the user to a restart,
        // where load restores the backup.
        QTest::newRow("stored file damaged") << QByteArray("{") << false << ""
                                             << "Файл профиля повреждён. Перезапустите клиент для восстановления резервной копии";
        QTest::newRow("invalid object") << storedSample << true << "invalid" << "Не удалось сохранить профиль и настройки";
    }

    void saveRefusals()
    {
        QFETCH(QByteArray, stored);
        QFETCH(bool, sameIdentity);
        QFETCH(QString, change);
        QFETCH(QString, error);
        TemporaryFolder folder;
        QVERIFY(folder.writeFile(QStringLiteral("settings.json"), stored));

        QJsonObject settings = sampleSettings(QStringLiteral("b"));
        // Takes over the stored id and secret, so that only the change made below can set the two
        // profiles apart. It has to run before that change, or it would undo it.
        if (sameIdentity) {
            const QJsonObject old = QJsonDocument::fromJson(stored).object();
            settings.insert(QStringLiteral("profileId"), old.value(QStringLiteral("profileId")));
            settings.insert(QStringLiteral("profileSecret"), old.value(QStringLiteral("profileSecret")));
        }
        if (change == QLatin1String("id"))
            settings.insert(QStringLiteral("profileId"), QUuid::createUuid().toString(QUuid::WithoutBraces));
        else if (change == QLatin1String("secret"))
            settings.insert(QStringLiteral("profileSecret"), sampleSecret());
        else if (change == QLatin1String("invalid"))
            settings.remove(QStringLiteral("nickname"));

        QString actual;
        const bool saved = ProfileSettings::save(folder.filePath(QStringLiteral("settings.json")), settings, actual);
        QCOMPARE(saved, error.isEmpty());
        QCOMPARE(actual, error);
        // After a refusal the old bytes are still there exactly, and the next check shows that a
        // backup appears only together with a successful save.
        QCOMPARE(folder.readFile(QStringLiteral("settings.json")), saved ? json(settings) : stored);
        QCOMPARE(QFileInfo::exists(folder.filePath(QStringLiteral("settings.json.bak"))), saved);
    }

    // A file the next load would refuse is never written: not by a save, not by a restore from a
    // compact backup whose indented form is over the limit.
    void objectOverTheSizeLimitIsNotWritten()
    {
        TemporaryFolder folder;
        const QString path = folder.filePath(QStringLiteral("settings.json"));
        const QJsonObject stored = sampleSettings();
        QVERIFY(folder.writeFile(QStringLiteral("settings.json"), json(stored)));
        QJsonObject large = stored;
        // The text alone has as many characters as the limit has bytes, so with anything around it
        // the file is too large.
        large.insert(QStringLiteral("downloadLocations"), QJsonObject{{"a", QString(ProfileSettings::MaxFileSize, QLatin1Char('x'))}});
        QString error;
        QVERIFY(!ProfileSettings::save(path, large, error));
        QCOMPARE(error, QStringLiteral("Не удалось сохранить настройки и резервную копию профиля"));
        // The size is refused before anything is written: no backup and no temporary file appear.
        QCOMPARE(folder.files(), QStringList{"settings.json"});
        QCOMPARE(folder.readFile(QStringLiteral("settings.json")), json(stored));

        // 300000 numbers: 2 bytes each written compactly, 15 once indented three levels deep.
        QJsonObject wide = sampleSettings();
        QJsonArray rows;
        // Compact, "0," is 2 bytes, about 600000 in all. Indented, 12 blanks, the digit, the comma
        // and the line break make 15, about 4500000 in all.
        for (int i = 0; i < 300000; ++i)
            rows.append(0);
        wide.insert(QStringLiteral("overlayProfiles"), QJsonObject{{"rows", rows}});
        const QByteArray compact = QJsonDocument(wide).toJson(QJsonDocument::Compact);
        // Makes sure that the limit lies between the two sizes; if MaxFileSize changes, these
        // checks fail first and the number of rows has to be adapted.
        QVERIFY(compact.size() <= ProfileSettings::MaxFileSize);
        QVERIFY(QJsonDocument(wide).toJson(QJsonDocument::Indented).size() > ProfileSettings::MaxFileSize);
        QVERIFY(folder.writeFile(QStringLiteral("settings.json"), "{"));
        QVERIFY(folder.writeFile(QStringLiteral("settings.json.bak"), compact));
        QJsonObject settings;
        // The backup can be read, but the main file restored from it would be refused by the next
        // load, so load fails and leaves the damaged main file in place.
        QVERIFY(!ProfileSettings::load(path, {}, settings, error));
        QCOMPARE(error, QStringLiteral("Не удалось восстановить профиль из резервной копии"));
        QCOMPARE(folder.readFile(QStringLiteral("settings.json")), QByteArray("{"));
    }

    void failedWriteKeepsThePreviousFile()
    {
        TemporaryFolder folder;
        const QJsonObject stored{{"nickname", "kept"}};
        QVERIFY(folder.writeFile(QStringLiteral("settings.json"), json(stored)));
        // A folder in place of the backup: the backup write fails after the main file was replaced.
        QVERIFY(QDir(folder.path()).mkdir(QStringLiteral("settings.json.bak")));
        QString error;
        const QJsonObject next{{"nickname", "next"}};
        QVERIFY(!ProfileSettings::save(folder.filePath(QStringLiteral("settings.json")), next, error));
        QCOMPARE(error, QStringLiteral("Не удалось сохранить настройки и резервную копию профиля"));
        // The two files are not replaced as one step: save reports failure although the main file
        // already has the new settings. A caller must not take false to mean that nothing changed.
        QCOMPARE(folder.readFile(QStringLiteral("settings.json")), json(next));

        // A folder in place of the main file: nothing is written at all.
        QVERIFY(!ProfileSettings::write(folder.filePath(QStringLiteral("settings.json.bak")), next));
        QVERIFY(QFileInfo(folder.filePath(QStringLiteral("settings.json.bak"))).isDir());
        // The folder survived, and the listing shows that the failed write left no temporary file
        // beside it.
        QCOMPARE(folder.files(), QStringList{"settings.json"});
    }
};

QUORLANE_GUILESS_TEST_MAIN(TestProfileSettings)
#include "tst_profile_settings.moc"
