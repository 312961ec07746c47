// The overlay over a real X11 "game" on a display of its own with openbox: placed 16 px inside
// the game's top right, above it, clicks passing through to the game, the hotkey hiding and
// showing it through the X server (a held combination once), the grab released when another window comes to the front,
// and a combination held by another client reported as taken.
#include "platform/desktop_probe.h"
#include "ui/game_overlay.h"

#include "tests/support/log_capture.h"
#include "tests/support/private_display_main.h"
#include "tests/support/xtest_keys.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QProcess>
#include <QWidget>
#include <QWindow>

#include <X11/keysym.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <cstdlib>
#include <cstring>
#include <memory>

using namespace testsupport;

namespace {

// A client of the test's own on the display: asks the window manager to activate windows and
// tries grabs, as another program would.
class OtherClient
{
public:
    OtherClient()
        : c(xcb_connect(privateDisplay()->name().toLatin1().constData(), nullptr))
    {
        root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(c);
        xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols, XK_o);
        keycode = codes ? codes[0] : 0;
        std::free(codes);
        xcb_key_symbols_free(symbols);
    }
    ~OtherClient() { xcb_disconnect(c); }

    void activate(quint32 window)
    {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = atom("_NET_ACTIVE_WINDOW");
        event.data.data32[0] = 2; // a pager asks: the window manager obeys
        xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&event));
        xcb_flush(c);
    }

    // Ctrl + Shift + O on the root; true when the server granted it.
    bool grab()
    {
        const auto cookie = xcb_grab_key_checked(c, 1, root, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT, keycode,
                                                 XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
        xcb_generic_error_t* error = xcb_request_check(c, cookie);
        std::free(error);
        return error == nullptr;
    }

    void ungrab()
    {
        xcb_ungrab_key(c, keycode, root, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT);
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    }

private:
    xcb_atom_t atom(const char* name)
    {
        auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return value;
    }

    xcb_connection_t* c;
    xcb_window_t root = 0;
    xcb_keycode_t keycode = 0;
};

void pressHotkey()
{
    const QString display = privateDisplay()->name();
    XTestKey control(display, XK_Control_L);
    XTestKey shift(display, XK_Shift_L);
    XTestKey o(display, XK_o);
    control.set(true);
    shift.set(true);
    o.set(true);
    o.set(false);
    shift.set(false);
    control.set(false);
}

// Keeps a copy of the first key press the application is sent.
class FirstKeyPress : public QAbstractNativeEventFilter
{
public:
    FirstKeyPress() { QCoreApplication::instance()->installNativeEventFilter(this); }
    ~FirstKeyPress() override { QCoreApplication::instance()->removeNativeEventFilter(this); }

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override
    {
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if (!seen && eventType == "xcb_generic_event_t" && (event->response_type & 0x7f) == XCB_KEY_PRESS) {
            std::memcpy(&press, message, sizeof press);
            seen = true;
        }
        return false;
    }

    bool seen = false;
    xcb_key_press_event_t press{};
};

QJsonArray threeMembers()
{
    QJsonArray users;
    for (const char* name : {"ann", "bob", "carol"})
        users.append(QJsonObject{{"name", name}, {"room", "lobby"}});
    return users;
}

} // namespace

class TestGameOverlayX11 : public QObject
{
    Q_OBJECT

    QProcess game;
    quint32 gameWindow = 0;
    std::unique_ptr<platform::DesktopProbe> probe = platform::createDesktopProbe();

    QRect gameGeometry()
    {
        for (const platform::DesktopWindow& w : probe->topLevelWindows())
            if (w.handle == gameWindow)
                return w.geometry;
        return {};
    }

    // Position among the root's children, bottom first; a managed window counts as its frame.
    static int stackIndex(quint64 window)
    {
        xcb_connection_t* c = xcb_connect(privateDisplay()->name().toLatin1().constData(), nullptr);
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        xcb_window_t top = xcb_window_t(window);
        for (int depth = 0; depth < 8; ++depth) {
            auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, top), nullptr);
            const xcb_window_t parent = tree ? tree->parent : root;
            std::free(tree);
            if (parent == root)
                break;
            top = parent;
        }
        int index = -1;
        if (auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr)) {
            const xcb_window_t* children = xcb_query_tree_children(tree);
            for (int i = 0; i < xcb_query_tree_children_length(tree); ++i)
                if (children[i] == top)
                    index = i;
            std::free(tree);
        }
        xcb_disconnect(c);
        return index;
    }

    // Asks until the window manager has the game managed and active.
    bool gameInFront()
    {
        OtherClient pager;
        return QTest::qWaitFor([&] {
            pager.activate(gameWindow);
            QTest::qWait(100);
            return probe->activeWindow() == gameWindow;
        }, 10000);
    }

private slots:
    void initTestCase()
    {
        if (!privateDisplay())
            QSKIP("no private display");
        game.start(QStringLiteral(QUORLANE_TEST_GAME), {});
        QVERIFY(game.waitForStarted(5000));
        QVERIFY(QTest::qWaitFor([this] { return game.canReadLine() || (game.waitForReadyRead(50) && game.canReadLine()); }, 10000));
        gameWindow = QString::fromLatin1(game.readLine()).section(QLatin1Char(' '), 1).trimmed().toUInt();
        QVERIFY(gameWindow != 0);
        QVERIFY(gameInFront());
    }

    void cleanupTestCase()
    {
        game.closeWriteChannel();
        if (!game.waitForFinished(5000))
            game.kill();
    }

    void overTheGameAndClickThrough()
    {
        QVERIFY(gameInFront());
        GameOverlay overlay(nullptr);
        overlay.roster(threeMembers(), QStringLiteral("lobby"), QStringLiteral("Wendtrop"), true);
        const QString exe = QStringLiteral(QUORLANE_TEST_GAME).toLower();
        overlay.configure(QJsonObject{{exe, QJsonObject{{"enabled", true}, {"hotkey", "Ctrl + Shift + O"}}}});
        QTRY_VERIFY_WITH_TIMEOUT(overlay.isVisible(), 5000);
        QVERIFY(QTest::qWaitForWindowExposed(&overlay, 5000));
        const QRect gameRect = gameGeometry();
        QTRY_COMPARE_WITH_TIMEOUT(overlay.frameGeometry().topRight(), gameRect.topRight() + QPoint(-16, 16), 5000);
        QCOMPARE(overlay.size(), QSize(230, 36 * 3 + 32));
        // Above the game among the root's children (the game inside its frame).
        QTRY_VERIFY_WITH_TIMEOUT(stackIndex(overlay.winId()) > stackIndex(gameWindow), 5000);

        game.readAll();
        const QPoint target = overlay.frameGeometry().center();
        xtestClick(privateDisplay()->name(), target.x(), target.y());
        QVERIFY(QTest::qWaitFor([this] { return game.canReadLine(); }, 5000));
        QCOMPARE(QString::fromLatin1(game.readLine()).trimmed(), QStringLiteral("click %1 %2").arg(target.x()).arg(target.y()));

        // The hotkey, pressed on the keyboard, hides and shows it.
        pressHotkey();
        QTRY_VERIFY_WITH_TIMEOUT(!overlay.isVisible(), 5000);
        QVERIFY(overlay.hidden);
        pressHotkey();
        QTRY_VERIFY_WITH_TIMEOUT(overlay.isVisible(), 5000);

        // Another window in front: the combination is free for anyone again.
        QWidget other;
        other.setWindowTitle(QStringLiteral("notes"));
        other.resize(300, 200);
        other.show();
        QVERIFY(QTest::qWaitForWindowExposed(&other, 5000));
        OtherClient().activate(quint32(other.winId()));
        QTRY_VERIFY_WITH_TIMEOUT(!overlay.isVisible(), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(overlay.appliedExecutable.isEmpty(), 5000);
        OtherClient rival;
        QVERIFY(rival.grab());
        rival.ungrab();
    }

    // While the combination stays down the server repeats it as release and press pairs: the
    // overlay toggles once, and again only after the key was really let go.
    void aHeldCombinationTogglesOnce()
    {
        QVERIFY(gameInFront());
        GameOverlay overlay(nullptr);
        overlay.roster(threeMembers(), QStringLiteral("lobby"), QStringLiteral("Wendtrop"), true);
        const QString exe = QStringLiteral(QUORLANE_TEST_GAME).toLower();
        overlay.configure(QJsonObject{{exe, QJsonObject{{"enabled", true}, {"hotkey", "Ctrl + Shift + O"}}}});
        QTRY_VERIFY_WITH_TIMEOUT(overlay.isVisible(), 5000);

        FirstKeyPress first;
        const QString display = privateDisplay()->name();
        {
            XTestKey control(display, XK_Control_L);
            XTestKey shift(display, XK_Shift_L);
            XTestKey o(display, XK_o);
            control.set(true);
            shift.set(true);
            o.set(true);
            QTRY_VERIFY_WITH_TIMEOUT(overlay.hidden, 5000);
            QVERIFY(first.seen);
            // The repeats, as the server sends them while the keys are down (its own repeat
            // starts only after a delay; these come at once).
            for (int i = 0; i < 5; ++i) {
                xcb_key_press_event_t release = first.press;
                release.response_type = XCB_KEY_RELEASE;
                xcb_key_press_event_t press = first.press;
                QVERIFY(!overlay.nativeEventFilter("xcb_generic_event_t", &release, nullptr));
                QVERIFY(!overlay.nativeEventFilter("xcb_generic_event_t", &press, nullptr));
            }
            QVERIFY(overlay.hidden);
            QVERIFY(!overlay.isVisible());
        } // all three let go
        QTest::qWait(100);
        QVERIFY(overlay.hidden);
        pressHotkey();
        QTRY_VERIFY_WITH_TIMEOUT(!overlay.hidden, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(overlay.isVisible(), 5000);
    }

    void aTakenCombinationIsLoggedAndDoesNothing()
    {
        OtherClient holder;
        QVERIFY(holder.grab());
        LogCapture log;
        QVERIFY(gameInFront());
        GameOverlay overlay(nullptr);
        overlay.roster(threeMembers(), QStringLiteral("lobby"), QStringLiteral("Wendtrop"), true);
        const QString exe = QStringLiteral(QUORLANE_TEST_GAME).toLower();
        overlay.configure(QJsonObject{{exe, QJsonObject{{"enabled", true}, {"hotkey", "Ctrl + Shift + O"}}}});
        QTRY_VERIFY_WITH_TIMEOUT(overlay.isVisible(), 5000);
        QVERIFY(log.contains(QStringLiteral("Overlay hotkey \"Ctrl + Shift + O\" not registered: another program holds it")));
        pressHotkey();
        QTest::qWait(300);
        QVERIFY(overlay.isVisible());
        QVERIFY(!overlay.hidden);
        holder.ungrab();
    }
};

QUORLANE_PRIVATE_DISPLAY_TEST_MAIN(TestGameOverlayX11, false)
#include "tst_game_overlay_x11.moc"
