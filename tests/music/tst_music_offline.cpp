// The player's page as a member meets it without the music service: the real browser engine
// loads the service's address, nothing answers there (a loopback address where nothing listens),
// and the view shows a notice in Russian in the page's place instead of the engine's own English
// error page, and tells its owner.
#include "music/music_service.h"
#include "music/music_view.h"

#include "tests/support/web_test_main.h"

#include <QSignalSpy>
#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineView>

class TestMusicOffline : public QObject
{
    Q_OBJECT

    MusicService saved;

private slots:
    void initTestCase()
    {
        saved = MusicService::current();
        MusicService::current().host = QStringLiteral("127.0.0.1"); // https on port 443: refused
    }

    void cleanupTestCase() { MusicService::current() = saved; }

    void unreachableServiceShowsARussianNotice()
    {
        QVERIFY2(platform::webHost().available(), qPrintable(platform::webHost().unavailableReason()));
        MusicView view(QStringLiteral("3f2504e0-4f89-11d3-9a0c-0305e82c3301"));
        QSignalSpy failed(&view, &MusicPage::failed);
        view.resize(800, 500);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        view.start();
        const QString notice = MusicService::current().displayName +
                               " недоступна: нет связи с сервисом. Проверьте подключение к интернету и откройте плеер снова.";
        QTRY_COMPARE_WITH_TIMEOUT(view.statusText(), notice, 60000);
        QCOMPARE(failed.size(), 1);
        QCOMPARE(failed.first().first().toString(), notice);

        // The engine's page is out of sight, and holds no error text of its own.
        auto* browser = view.findChild<QWebEngineView*>();
        QVERIFY(browser);
        QVERIFY(!browser->isVisible());
        QString text = QStringLiteral("unread");
        browser->page()->toPlainText([&text](const QString& shown) { text = shown; });
        QTRY_VERIFY(text != QStringLiteral("unread"));
        QVERIFY2(!text.contains(QStringLiteral("ERR_")), qPrintable(text));
        QVERIFY2(text.trimmed().isEmpty(), qPrintable(text));
    }
};

QUORLANE_WEB_TEST_MAIN(TestMusicOffline)
#include "tst_music_offline.moc"
