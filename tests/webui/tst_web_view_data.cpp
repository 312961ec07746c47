#include "webui/web_view_data.h"

#include "tests/support/temp_folders.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QtTest/QtTest>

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

private:
    testsupport::TemporarySettingsFolder settings;
};

QTEST_GUILESS_MAIN(TestWebViewData)
#include "tst_web_view_data.moc"
