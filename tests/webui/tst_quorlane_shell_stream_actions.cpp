// The page's stream actions against a scripted browser: viewer placement, the viewer and popout
// dispatchers, inline fullscreen and its saved placement, and the own stream's checks.
#include "tests/support/fake_web_host.h"
#include "tests/support/fake_window_catalog.h"
#include "tests/ui/shell_rig.h"

#include "session/pellwick_controller.h"
#include "ui/mainwindow.h"
#include "ui/quorlane_shell_cards.h"
#include "ui/user_list_widget.h"
#include "webui/quorlane_web_view.h"
#include "webui/stream_viewer_window.h"

#include "tests/support/gui_test_main.h"

#include <QGuiApplication>
#include <QScreen>
#include <QTest>

using testsupport::FakeWebBrowser;
using testsupport::FakeWebHost;
using testsupport::FakeWindowCatalog;

class TestQuorlaneShellStreamActions : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<FakeWebHost> host;
    std::unique_ptr<testsupport::ShellRig> rig;
    FakeWebBrowser* page = nullptr;
    QuorlaneShell* shell = nullptr;

    // Connected as "ann", with "bob" (and "cat") streaming and watched.
    bool openWatching(const QStringList& streamers)
    {
        host = std::make_unique<FakeWebHost>();
        rig = std::make_unique<testsupport::ShellRig>();
        rig->widgetFace = false;
        if (!rig->start())
            return false;
        shell = rig->shell;
        rig->window->quitApplication = [] {};
        if (!shell->webView || !QTest::qWaitFor([this] { return host->last() && shell->webView->ready(); }, 5000))
            return false;
        page = host->last();
        if (!rig->connectAs(QStringLiteral("ann")))
            return false;
        for (const QString& name : streamers) {
            rig->udp->addScriptedMember(testsupport::scripted(name));
            rig->udp->startScriptedStream(name, QStringLiteral("s-") + name);
        }
        if (!QTest::qWaitFor([&] {
                shell->refresh();
                for (const QString& name : streamers)
                    if (!shell->streamCards.contains(name))
                        return false;
                return true;
            }, 10000))
            return false;
        for (const QString& name : streamers)
            act({{"action", "watch"}, {"name", name}});
        for (const QString& name : streamers)
            if (!rig->controller->streamWindows.contains(name))
                return false;
        page->pageSends({{"action", "ready"}});
        page->posted.clear();
        return true;
    }

    void act(const QJsonObject& action) { page->pageSends(action); }

    FakeWebBrowser* viewerPage(const QString& name)
    {
        QuorlaneWebView* viewer = shell->viewers.value(name);
        if (!viewer || !QTest::qWaitFor([&] { return viewer->ready(); }, 5000))
            return nullptr;
        return host->last();
    }

private slots:
    void cleanup()
    {
        rig.reset();
        host.reset();
        page = nullptr;
        shell = nullptr;
    }

    void placement_data()
    {
        QTest::addColumn<QRect>("available");
        QTest::addColumn<QRect>("placed");
        QTest::newRow("1920x1040") << QRect(0, 0, 1920, 1040) << QRect(409, 179, 1100, 680);
        QTest::newRow("1280x720") << QRect(0, 0, 1280, 720) << QRect(89, 19, 1100, 680);
        QTest::newRow("400x240 keeps the minimum") << QRect(0, 0, 400, 240) << QRect(-11, -11, 420, 260);
        QTest::newRow("second screen") << QRect(1920, 40, 1920, 1040) << QRect(2329, 219, 1100, 680);
    }

    void placement()
    {
        QFETCH(QRect, available);
        QFETCH(QRect, placed);
        QCOMPARE(StreamViewer::placement(available), placed);
    }

    // "popout" opens a viewer; its page gets "playerMode" and the state, reports its own rate,
    // and a second "popout" (here from the viewer itself) closes it; a third opens a fresh one.
    void viewerWindow()
    {
        QVERIFY(openWatching({QStringLiteral("bob")}));
        act({{"action", "popout"}, {"name", "nobody"}});
        QVERIFY(shell->viewers.isEmpty());
        act({{"action", "popout"}, {"name", "bob"}});
        QPointer<QuorlaneWebView> viewer = shell->viewers.value(QStringLiteral("bob"));
        QVERIFY(viewer);
        QVERIFY(viewer->isWindow());
        QVERIFY(viewer->windowFlags() & Qt::FramelessWindowHint);
        QCOMPARE(viewer->minimumSize(), QSize(420, 260));
        QCOMPARE(viewer->geometry(), StreamViewer::placement(rig->window->screen()->availableGeometry()));
        FakeWebBrowser* viewerBrowser = viewerPage(QStringLiteral("bob"));
        QVERIFY(viewerBrowser && viewerBrowser != page);

        viewerBrowser->pageSends({{"action", "ready"}});
        QCOMPARE(viewerBrowser->posted.size(), 2);
        QCOMPARE(viewerBrowser->posted.at(0), (QJsonObject{{"type", "playerMode"}, {"name", "bob"}}));
        QCOMPARE(viewerBrowser->posted.at(1), QJsonDocument::fromJson(shell->lastState).object());

        struct Fps
        {
            QJsonValue sent;
            double stored;
        };
        for (const Fps& row : {Fps{300, 240}, Fps{-5, 0}, Fps{QJsonValue(), 0}, Fps{"30", 0}, Fps{29.5, 29.5}}) {
            QJsonObject action{{"action", "displayFps"}, {"name", "someone else"}};
            if (!row.sent.isUndefined())
                action.insert("fps", row.sent);
            viewerBrowser->pageSends(action);
            QCOMPARE(shell->pageFps.value(QStringLiteral("bob"), -1), row.stored);
        }
        // The main page's rate for a stream with a viewer is not taken.
        act({{"action", "displayFps"}, {"name", "bob"}, {"fps", 12}});
        QCOMPARE(shell->pageFps.value(QStringLiteral("bob")), 29.5);

        // Its own window actions; an edge while maximised starts nothing (and breaks nothing).
        viewerBrowser->pageSends({{"action", "maximize"}});
        QTRY_VERIFY(viewer->isMaximized());
        viewerBrowser->pageSends({{"action", "resize"}, {"edge", 4}});
        viewerBrowser->pageSends({{"action", "maximize"}});
        QTRY_VERIFY(!viewer->isMaximized());
        for (const QJsonValue& edge : {QJsonValue(0), QJsonValue(16), QJsonValue(-1), QJsonValue("4"), QJsonValue(2.5)})
            viewerBrowser->pageSends({{"action", "resize"}, {"edge", edge}});
        viewerBrowser->pageSends({{"action", "fullscreen"}});
        QTRY_VERIFY(viewer->isFullScreen());
        viewerBrowser->pageSends({{"action", "leaveFullscreen"}});
        QTRY_VERIFY(!viewer->isFullScreen());

        // Anything else is the main page's action: "popout" of its own name closes it.
        viewerBrowser->pageSends({{"action", "popout"}, {"name", "bob"}});
        QTRY_VERIFY(!viewer);
        QVERIFY(!shell->viewers.value(QStringLiteral("bob")));
        QVERIFY(!shell->pageFps.contains(QStringLiteral("bob")));
        QVERIFY(rig->controller->streamWindows.contains(QStringLiteral("bob"))); // still watched

        act({{"action", "popout"}, {"name", "bob"}});
        QPointer<QuorlaneWebView> fresh = shell->viewers.value(QStringLiteral("bob"));
        QVERIFY(fresh);
        // "unwatch" closes it and forgets the rate.
        act({{"action", "unwatch"}, {"name", "bob"}});
        QTRY_VERIFY(!fresh);
        QVERIFY(!rig->controller->streamWindows.contains(QStringLiteral("bob")));
    }

    // A → B → leave restores the maximised window and its normal geometry from before A; the
    // stream ending leaves inline fullscreen within one refresh.
    void inlineFullscreen()
    {
        QVERIFY(openWatching({QStringLiteral("bob"), QStringLiteral("cat")}));
        MainWindow* w = rig->window.get();
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w));
        w->setGeometry(QRect(100, 120, 1000, 700));
        QTRY_COMPARE(w->geometry(), QRect(100, 120, 1000, 700));
        const QRect normal = w->geometry();
        w->showMaximized();
        QTRY_VERIFY(w->isMaximized());

        act({{"action", "fullscreen"}, {"name", "nobody"}});
        QVERIFY(shell->inlineStream.isEmpty());
        act({{"action", "fullscreen"}, {"name", "bob"}});
        QCOMPARE(shell->inlineStream, QStringLiteral("bob"));
        QCOMPARE(page->postedOfType("playerMode").last(), (QJsonObject{{"type", "playerMode"}, {"name", "bob"}, {"inline", true}}));
        QTRY_VERIFY(w->isFullScreen());
        act({{"action", "fullscreen"}, {"name", "cat"}});
        QCOMPARE(shell->inlineStream, QStringLiteral("cat"));
        // While one stream fills the window the main page gets only that stream's frames.
        const auto framesFor = [&](const QString& name) {
            qsizetype count = 0;
            for (const QJsonObject& message : page->postedOfType("videoFrame"))
                count += message.value("name").toString() == name;
            return count;
        };
        QImage picture(64, 36, QImage::Format_RGB32);
        picture.fill(Qt::darkCyan);
        const qsizetype bobBefore = framesFor(QStringLiteral("bob")), catBefore = framesFor(QStringLiteral("cat"));
        shell->publishFrame(QStringLiteral("bob"), picture);
        shell->publishFrame(QStringLiteral("cat"), picture);
        QCOMPARE(framesFor(QStringLiteral("bob")), bobBefore);
        QCOMPARE(framesFor(QStringLiteral("cat")), catBefore + 1);
        QCOMPARE(shell->savedGeometry, normal);
        QVERIFY(shell->savedMaximized);

        act({{"action", "leaveFullscreen"}});
        QVERIFY(shell->inlineStream.isEmpty());
        QCOMPARE(page->postedOfType("playerMode").last(), (QJsonObject{{"type", "playerMode"}, {"name", ""}, {"inline", true}}));
        QTRY_VERIFY(w->isMaximized() && !w->isFullScreen());
        QCOMPARE(w->normalGeometry(), normal);
        QCOMPARE(w->placementGeometry, normal);
        QVERIFY(w->placementMaximized);
        QVERIFY(!w->placementRestoring);
        QCOMPARE(w->placementScreen, w->screen()->name());

        // Leaving twice does nothing more.
        const qsizetype modes = page->postedOfType("playerMode").size();
        act({{"action", "leaveFullscreen"}});
        QCOMPARE(page->postedOfType("playerMode").size(), modes);

        // The watched stream goes away: the next refresh leaves.
        act({{"action", "fullscreen"}, {"name", "bob"}});
        QTRY_VERIFY(w->isFullScreen());
        act({{"action", "unwatch"}, {"name", "bob"}});
        shell->refresh();
        QVERIFY(shell->inlineStream.isEmpty());
        QCOMPARE(page->postedOfType("playerMode").last(), (QJsonObject{{"type", "playerMode"}, {"name", ""}, {"inline", true}}));
    }

    // The own stream's preview reaches the page at most once in each quarter of a second of the
    // wall clock, however fast the capture runs; the own card keeps every picture.
    void ownPreviewRate()
    {
        QVERIFY(openWatching({}));
        rig->controller->localStreaming = true;
        rig->window->userList->Set_Streaming(QStringLiteral("ann"), true);
        shell->refresh();
        QuorlaneStreamCard* card = shell->streamCards.value(QStringLiteral("ann"));
        QVERIFY(card);
        QImage picture(64, 36, QImage::Format_RGB32);
        picture.fill(Qt::darkCyan);
        // Offers `count` pictures `stepMs` apart; the page answers each frame it is sent.
        const auto offer = [&](int count, qint64 stepMs) {
            int sent = 0;
            for (int i = 0; i < count; ++i) {
                rig->wallMs += stepMs;
                const qsizetype before = page->postedOfType("videoFrame").size();
                emit rig->controller->PreviewFrame(picture, i);
                const QList<QJsonObject> frames = page->postedOfType("videoFrame");
                if (frames.size() == before)
                    continue;
                ++sent;
                const QJsonObject m = frames.last();
                act({{"action", "frameConsumed"}, {"name", m.value("name")}, {"buffer", m.value("buffer")}, {"sequence", m.value("sequence")}});
            }
            return sent;
        };
        rig->wallMs -= rig->wallMs % 1000; // the offers start on a whole second
        const int revision = card->view->property("frameRevision").toInt();
        QCOMPARE(offer(30, 33), 4);   // a second at 30 per second
        QCOMPARE(offer(10, 300), 10); // slower than the limit: every one
        QCOMPARE(offer(50, 10), 2);   // half a second at 100 per second
        QCOMPARE(card->view->property("frameRevision").toInt(), revision + 90);
        QCOMPARE(page->postedOfType("videoFrame").last().value("name").toString(), QStringLiteral("ann"));
        rig->controller->localStreaming = false;
    }

    // The own stream's checks before anything starts; "updateStream" only while streaming.
    void ownStreamChecks()
    {
        QVERIFY(openWatching({}));
        FakeWindowCatalog catalog;
        platform::WindowCatalog::setForTesting(&catalog);
        MainWindow* w = rig->window.get();
        w->streamFps = 30;

        act({{"action", "updateStream"}, {"options", QJsonObject{{"fps", 10}}}});
        QCOMPARE(w->streamFps, 30);

        // Values are stored before the encoder check; an encoder in upper case starts nothing.
        act({{"action", "startStream"},
             {"options", QJsonObject{{"fps", 200}, {"bitrate", 25}, {"quality", 9}, {"encoder", "LIBX264"}, {"screen", "x"}}}});
        QCOMPARE(w->streamFps, 144);
        QCOMPARE(w->streamBitrate, 20000);
        QCOMPARE(w->streamQuality, 4);
        QVERIFY(!rig->controller->localStreaming);
        QVERIFY(page->postedOfType("notice").isEmpty());

        act({{"action", "startStream"}, {"options", QJsonObject{{"fps", 0}, {"bitrate", 0.0004}, {"encoder", "libx264"},
                                                                {"screen", "window:77"}}}});
        QCOMPARE(w->streamFps, 60);
        QCOMPARE(w->streamBitrate, 0);
        QCOMPARE(w->streamQuality, 2);
        QCOMPARE(page->postedOfType("notice").last().value("text").toString(),
                 QStringLiteral("Источник закрыт или недоступен. Выберите его снова."));
        act({{"action", "startStream"}, {"options", QJsonObject{{"encoder", "libx264"}, {"screen", "no such screen"}}}});
        QCOMPARE(page->postedOfType("notice").size(), 2);
        QVERIFY(!rig->controller->localStreaming);
        platform::WindowCatalog::setForTesting(nullptr);
    }

    // "mediaPopout" with an id that is a number, unknown or has no attachment opens nothing.
    void mediaPopoutRefusals()
    {
        QVERIFY(openWatching({}));
        const qsizetype browsers = host->browsers.size();
        for (const QJsonValue& id : {QJsonValue(5), QJsonValue("5"), QJsonValue("abc"), QJsonValue()})
            act({{"action", "mediaPopout"}, {"id", id}, {"position", 3}});
        QCoreApplication::processEvents();
        QCOMPARE(host->browsers.size(), browsers);
    }
};

QUORLANE_GUI_TEST_MAIN(TestQuorlaneShellStreamActions)
#include "tst_quorlane_shell_stream_actions.moc"
