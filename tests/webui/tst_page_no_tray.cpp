// The page's window buttons on a desktop without a tray host (Xvfb and openbox: Debian's default
// desktop shows no tray icons either), clicked through XTest on the real window with the page on
// the real engine. "Свернуть в трей" leaves the window minimised, the taskbar brings it back and it
// paints again; × saves, disconnects, plays the exit sound and quits once the sound is over.
// Every step leaves a picture of the display under the build tree.
#include "platform/web_host.h"
#include "session/pellwick_controller.h"
#include "ui/mainwindow.h"
#include "ui/quorlane_shell.h"
#include "webui/quorlane_web_view.h"

#include "tests/support/page_harness.h"
#include "tests/support/screenshots.h"
#include "tests/support/web_window_test_main.h"
#include "tests/support/xtest_keys.h"
#include "tests/ui/shell_rig.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QScreen>
#include <QSoundEffect>
#include <QSystemTrayIcon>

#include <cstdlib>
#include <cstring>
#include <xcb/xcb.h>

using namespace testsupport;

namespace {

QImage displayShot(const QString& name)
{
    return testsupport::displayShot(QStringLiteral("page_no_tray"), name);
}

xcb_atom_t atomOf(xcb_connection_t* c, const char* name)
{
    auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return atom;
}

// What the window manager says of the window: iconic (ICCCM WM_STATE).
bool iconic(quint32 window)
{
    xcb_connection_t* c = xcb_connect(privateDisplay()->name().toLatin1().constData(), nullptr);
    const xcb_atom_t wmState = atomOf(c, "WM_STATE");
    bool result = false;
    if (auto* reply = xcb_get_property_reply(c, xcb_get_property(c, 0, window, wmState, wmState, 0, 2), nullptr)) {
        result = reply->format == 32 && xcb_get_property_value_length(reply) >= 4 &&
                 static_cast<const quint32*>(xcb_get_property_value(reply))[0] == 3; // IconicState
        std::free(reply);
    }
    xcb_disconnect(c);
    return result;
}

// Asks the window manager to bring a window back, as a taskbar entry's click does.
void activateAsATaskbarWould(quint32 window)
{
    xcb_connection_t* c = xcb_connect(privateDisplay()->name().toLatin1().constData(), nullptr);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = atomOf(c, "_NET_ACTIVE_WINDOW");
    event.data.data32[0] = 2; // a pager or taskbar asks
    xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
}

QJsonObject settingsOf(const ShellRig& rig)
{
    return QJsonDocument::fromJson(rig.settings.readFile(QStringLiteral("settings.json"))).object();
}

} // namespace

class TestPageNoTray : public QObject
{
    Q_OBJECT

    std::unique_ptr<ShellRig> rig;
    std::unique_ptr<PageHarness> page;

    // A member who has used the client before (no greeting covers the title bar), with the page
    // as the face, shown on the display and the page loaded.
    bool open()
    {
        rig = std::make_unique<ShellRig>();
        rig->widgetFace = false;
        if (!rig->settings.writeFile(QStringLiteral("settings.json"), R"({"nickname": "ann"})") || !rig->start())
            return false;
        runsAsForAUser(*rig);
        rig->window->show();
        if (!QTest::qWaitForWindowExposed(rig->window.get(), 10000) || !rig->shell->webView)
            return false;
        page = std::make_unique<PageHarness>();
        return page->attach(*rig->shell->webView) && page->waitFor(QStringLiteral("!!document.querySelector('.titlebar')"), 20000);
    }

    // A click through XTest on the middle of an element of the page, where the display shows it.
    bool clickOnDisplay(const QString& selector)
    {
        if (!page->waitFor(QStringLiteral("!!window.__find(%1)").arg(jsString(selector))))
            return false;
        page->settle();
        const QRect box = page->rectOf(selector);
        if (box.isEmpty())
            return false;
        const QPoint at = page->input()->mapToGlobal(box.center());
        xtestClick(privateDisplay()->name(), at.x(), at.y());
        return true;
    }

    // The display shows the page in the window's place, waiting for it to be drawn.
    bool showsThePage(const QString& step)
    {
        MainWindow* window = rig->window.get();
        const bool painted = QTest::qWaitFor([&] {
            return windowPainted(QGuiApplication::primaryScreen()->grabWindow(0).toImage(), window->frameGeometry());
        }, 15000);
        const QImage picture = displayShot(step);
        return painted && windowPainted(picture, window->frameGeometry());
    }

private slots:
    void initTestCase()
    {
        if (!privateDisplay())
            QSKIP("no private display");
        QVERIFY2(platform::webHost().available(), "the engine's helper program is missing");
        QVERIFY(!QSystemTrayIcon::isSystemTrayAvailable());
    }

    void cleanup()
    {
        if (rig && rig->window)
            rig->window->quitApplication = [] {};
        page.reset();
        rig.reset();
    }

    // "Свернуть в трей" with no tray: minimised, not hidden; the taskbar brings it back, painted.
    void minimiseToTheTaskbarAndBack()
    {
        QVERIFY(open());
        MainWindow* window = rig->window.get();
        QVERIFY(!window->trayIcon);
        QVERIFY(showsThePage(QStringLiteral("1-shown")));
        const quint32 id = quint32(window->winId());

        QVERIFY(clickOnDisplay(QStringLiteral(".titlebar [aria-label='Меню']")));
        QVERIFY(page->waitFor(QStringLiteral("!!document.querySelector('.titlebar .menu')")));
        QVERIFY(clickOnDisplay(QStringLiteral(".titlebar .menu text=Свернуть в трей")));
        QTRY_VERIFY_WITH_TIMEOUT(iconic(id), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(window->isMinimized(), 10000);
        QVERIFY(window->isVisible()); // on the taskbar, not hidden away
        displayShot(QStringLiteral("2-minimised"));

        activateAsATaskbarWould(id);
        QTRY_VERIFY_WITH_TIMEOUT(!iconic(id) && !window->isMinimized(), 15000);
        QVERIFY(showsThePage(QStringLiteral("3-restored")));
        // Still the live page: it answers a click.
        QVERIFY(clickOnDisplay(QStringLiteral(".titlebar [aria-label='Меню']")));
        QVERIFY(page->waitFor(QStringLiteral("!!document.querySelector('.titlebar .menu')")));
        QVERIFY(clickOnDisplay(QStringLiteral(".titlebar [aria-label='Меню']")));
        QVERIFY(page->waitFor(QStringLiteral("!document.querySelector('.titlebar .menu')")));

        QVERIFY(page->pageErrors().isEmpty());
    }

    // × while connected: the settings are saved, the session ends, the exit sound plays, and the
    // client quits once it is over (within 1.5 s of its end).
    void closeQuitsAfterTheExitSound()
    {
        QVERIFY(open());
        MainWindow* window = rig->window.get();
        QVERIFY(rig->connectAs(QStringLiteral("ann")));
        QVERIFY(page->waitFor(QStringLiteral("!!document.querySelector('.member[data-name=ann]')"), 15000));
        window->leaveNotifications = true;
        window->notificationVolume = 60;
        window->outputVolume = 37; // changed, not yet saved
        QTRY_COMPARE_WITH_TIMEOUT(window->leaveEffect->status(), QSoundEffect::Ready, 15000);

        QElapsedTimer clock;
        clock.start();
        qint64 soundStarted = -1;
        qint64 soundEnded = -1;
        qint64 quitAt = -1;
        QObject watching;
        connect(window->leaveEffect, &QSoundEffect::playingChanged, &watching, [&] {
            if (window->leaveEffect->isPlaying() && soundStarted < 0)
                soundStarted = clock.elapsed();
            else if (!window->leaveEffect->isPlaying() && soundStarted >= 0 && soundEnded < 0)
                soundEnded = clock.elapsed();
        });
        window->quitApplication = [&quitAt, &clock] {
            if (quitAt < 0)
                quitAt = clock.elapsed();
        };
        QVERIFY(showsThePage(QStringLiteral("5-before-close")));
        QVERIFY(clickOnDisplay(QStringLiteral(".titlebar [aria-label='Закрыть']")));
        QTRY_VERIFY_WITH_TIMEOUT(window->closing, 10000);
        QVERIFY(!window->isEnabled());
        QCOMPARE(settingsOf(*rig).value("outputVolume").toInt(), 37);
        QVERIFY(rig->udpServer().waitForCount(QStringLiteral("disconnect"), 1, 10000));
        QTRY_VERIFY_WITH_TIMEOUT(quitAt >= 0, 15000);
        window->quitApplication = [] {};
        disconnect(window->leaveEffect, nullptr, &watching, nullptr);

        QVERIFY2(soundStarted >= 0 && soundEnded >= soundStarted, "the exit sound did not play");
        qInfo("exit sound %lld ms long; quit %lld ms after its end", soundEnded - soundStarted, quitAt - soundEnded);
        QVERIFY(quitAt >= soundEnded);
        QVERIFY2(quitAt - soundEnded <= 1500, qPrintable(QString::number(quitAt - soundEnded)));
        QVERIFY(soundEnded - soundStarted <= 1500);
        QVERIFY(window->readyToQuit);
    }
};

QUORLANE_WEB_WINDOW_TEST_MAIN(TestPageNoTray)

#include "tst_page_no_tray.moc"
