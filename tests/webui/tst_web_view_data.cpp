#include "webui/web_view_data.h"

#include "tests/support/temp_folders.h"
#include "tests/support/test_main.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QTest>

class TestWebViewData : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { settings.applyToThisProcess(); }

    // The key is the hash of the executable's folder as cleaned and case-folded text, so the same
    // folder written in other letters gives the same key and another folder a new one.
    void installationKeyIsTheHashOfTheCleanedFolder()
    {
        const QString key = WebViewData::installationKey();
        QCOMPARE(key.size(), 64);
        QCOMPARE(key, key.toLower());
        const QString folder = QDir::cleanPath(QCoreApplication::applicationDirPath()).toCaseFolded();
        QCOMPARE(key, QString::fromLatin1(QCryptographicHash::hash(folder.toUtf8(), QCryptographicHash::Sha256).toHex()));
    }

    void folderPerKindBelowTheDataLocation_data()
    {
        QTest::addColumn<QStringList>("legacyKinds");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("expectedRoot");
        QTest::newRow("fresh") << QStringList{} << "shell" << "Quorlane";
        QTest::newRow("legacy folder of the same kind") << QStringList{"shell"} << "shell" << "Ostrevan";
        QTest::newRow("legacy folder of another kind only") << QStringList{"youtube"} << "shell" << "Quorlane";
        QTest::newRow("both legacy, youtube") << QStringList{"shell", "youtube"} << "youtube" << "Ostrevan";
    }
    void folderPerKindBelowTheDataLocation()
    {
        QFETCH(QStringList, legacyKinds);
        QFETCH(QString, kind);
        QFETCH(QString, expectedRoot);
        const QString key = WebViewData::installationKey();
        const QDir data(settings.dataPath());
        QDir(data.filePath(QStringLiteral("Ostrevan"))).removeRecursively();
        for (const QString& legacy : legacyKinds)
            QVERIFY(data.mkpath(QStringLiteral("Ostrevan/webview/%1/%2").arg(key, legacy)));

        const QString folder = WebViewData::directory(kind);
        QCOMPARE(folder, data.filePath(QStringLiteral("%1/webview/%2/%3").arg(expectedRoot, key, kind)));
        // Asking does not create anything.
        if (expectedRoot == QLatin1String("Quorlane"))
            QVERIFY(!QFileInfo::exists(folder));
    }

    // A settings folder chosen on the command line gets browser data of its own below the
    // installation's, keyed by the folder's absolute path however it was written; the default
    // one keeps the installation's folder. Two clients side by side never share a profile.
    void folderPerSettingsFolder_data()
    {
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        QTest::addColumn<bool>("same");
        const QString root = QDir(settings.path()).filePath(QStringLiteral("profiles"));
        QTest::newRow("two folders") << root + "/ann" << root + "/bob" << false;
        QTest::newRow("one folder written two ways") << root + "/ann" << root + "/bob/../ann/" << true;
        QTest::newRow("relative and absolute") << QDir::current().relativeFilePath(root + "/ann") << root + "/ann" << true;
        QTest::newRow("chosen and default") << root + "/ann" << QString() << false;
    }
    void folderPerSettingsFolder()
    {
        QFETCH(QString, first);
        QFETCH(QString, second);
        QFETCH(bool, same);
        QDir(QDir(settings.dataPath()).filePath(QStringLiteral("Ostrevan"))).removeRecursively();
        WebViewData::setSettingsFolder(first);
        const QString firstShell = WebViewData::directory(QStringLiteral("shell"));
        const QString firstPlayer = WebViewData::directory(QStringLiteral("youtube"));
        WebViewData::setSettingsFolder(second);
        const QString secondShell = WebViewData::directory(QStringLiteral("shell"));
        WebViewData::setSettingsFolder(QString());

        QCOMPARE(firstShell == secondShell, same);
        QCOMPARE(QFileInfo(firstPlayer).path(), QFileInfo(firstShell).path());
        const QString installation =
            QDir(settings.dataPath()).filePath(QStringLiteral("Quorlane/webview/") + WebViewData::installationKey());
        const QString key = QString::fromLatin1(
            QCryptographicHash::hash(QDir::cleanPath(QDir(first).absolutePath()).toUtf8(), QCryptographicHash::Sha256).toHex());
        QCOMPARE(firstShell, installation + QStringLiteral("/settings/%1/shell").arg(key));
        if (second.isEmpty())
            QCOMPARE(secondShell, installation + QStringLiteral("/shell"));
    }

    // The folder kept under the program's earlier name belongs to the default settings: a chosen
    // settings folder never takes it over.
    void legacyFolderOnlyForTheDefaultSettings()
    {
        const QDir data(settings.dataPath());
        const QString key = WebViewData::installationKey();
        QVERIFY(data.mkpath(QStringLiteral("Ostrevan/webview/%1/shell").arg(key)));
        WebViewData::setSettingsFolder(QDir(settings.path()).filePath(QStringLiteral("ann")));
        const QString chosen = WebViewData::directory(QStringLiteral("shell"));
        WebViewData::setSettingsFolder(QString());
        QDir(data.filePath(QStringLiteral("Ostrevan"))).removeRecursively();
        QVERIFY(chosen.startsWith(data.filePath(QStringLiteral("Quorlane/webview/%1/settings/").arg(key))));
    }

private:
    testsupport::TemporarySettingsFolder settings;
};

QUORLANE_GUILESS_TEST_MAIN(TestWebViewData)
#include "tst_web_view_data.moc"
