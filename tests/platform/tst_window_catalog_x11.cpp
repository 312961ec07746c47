// The window catalog on a real X server with a window manager: which windows are offered, and a
// preview read from the window's own off-screen content.
#include "platform/window_catalog.h"

#include "tests/support/event_wait.h"
#include "tests/support/h264_reference.h"
#include "tests/support/pattern_window_process.h"
#include "tests/support/private_display_main.h"
#include "tests/support/test_devices.h"
#include "tests/support/video_pattern.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <QTest>

#include <xcb/xcb.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Windows made by the test on a connection of its own, each claiming a process (the helper's)
// other than this one.
class RawWindows
{
public:
    RawWindows() : c(xcb_connect(nullptr, nullptr))
    {
        screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    }
    ~RawWindows() { xcb_disconnect(c); }

    xcb_atom_t atom(const char* name)
    {
        auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return value;
    }

    xcb_window_t make(const QByteArray& title, quint32 pid, QPoint at)
    {
        const xcb_window_t window = xcb_generate_id(c);
        const uint32_t values[] = {screen->white_pixel};
        xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, int16_t(at.x()), int16_t(at.y()), 300, 200, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL, values);
        if (!title.isEmpty())
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8,
                                uint32_t(title.size()), title.constData());
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
        return window;
    }

    void setWindowProperty(xcb_window_t window, xcb_atom_t name, xcb_atom_t type, quint32 value)
    {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, name, type, 32, 1, &value);
    }

    void map(xcb_window_t window) { xcb_map_window(c, window); }

    // A request to the window manager, as pagers and taskbars send them.
    void ask(xcb_window_t window, const char* request, quint32 argument)
    {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = atom(request);
        event.data.data32[0] = argument;
        event.data.data32[1] = 2;
        xcb_send_event(c, 0, screen->root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&event));
    }

    void sync() { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

    xcb_connection_t* c;
    xcb_screen_t* screen = nullptr;
};

bool onPrivateDisplay()
{
    return testsupport::privateDisplay() && QGuiApplication::platformName() == QLatin1String("xcb");
}

} // namespace

class TestWindowCatalogX11 : public QObject
{
    Q_OBJECT

private slots:
    void init() { QUORLANE_REQUIRE_DEVICE(onPrivateDisplay(), QStringLiteral("private X display with openbox")); }

    // Of a normal, a transient, a utility, a minimised, an other-desktop, an untitled and an own
    // window only the normal one is offered; its preview is the helper's picture.
    void onlyTheNormalWindowIsOffered()
    {
        const QSize size(640, 360);
        testsupport::PatternWindowProcess helper(size, QPoint(60, 60));
        QVERIFY(helper.start());
        const quint32 foreign = quint32(helper.pid());

        RawWindows raw;
        const xcb_window_t transient = raw.make("Диалог", foreign, {100, 500});
        raw.setWindowProperty(transient, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, quint32(helper.window()));
        const xcb_window_t utility = raw.make("Палитра", foreign, {450, 500});
        raw.setWindowProperty(utility, raw.atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM,
                              raw.atom("_NET_WM_WINDOW_TYPE_UTILITY"));
        const xcb_window_t minimised = raw.make("Свёрнутое", foreign, {800, 500});
        const xcb_window_t elsewhere = raw.make("На другом столе", foreign, {800, 100});
        const xcb_window_t untitled = raw.make({}, foreign, {1000, 300});
        for (const xcb_window_t w : {transient, utility, minimised, elsewhere, untitled})
            raw.map(w);
        raw.sync();

        QWidget own;
        own.setWindowTitle(QStringLiteral("Своё окно"));
        own.setGeometry(700, 200, 200, 150);
        own.show();
        QVERIFY(QTest::qWaitForWindowExposed(&own));

        platform::WindowCatalog& catalog = platform::WindowCatalog::system();
        // The window manager takes them on: all listed, the desktop numbers set.
        auto listed = [&](quint64 handle) {
            for (const platform::CatalogWindow& w : catalog.windows())
                if (w.handle == handle)
                    return w.answered && w.viewable;
            return false;
        };
        QVERIFY(testsupport::waitUntil([&] {
            for (const quint64 h : {quint64(transient), quint64(utility), quint64(minimised), quint64(elsewhere),
                                    quint64(untitled), quint64(own.winId()), quint64(helper.window())})
                if (!listed(h))
                    return false;
            return true;
        }, 15000));
        raw.ask(minimised, "WM_CHANGE_STATE", 3); // IconicState
        raw.ask(elsewhere, "_NET_WM_DESKTOP", 1);
        raw.sync();
        QVERIFY(testsupport::waitUntil([&] {
            const platform::CatalogWindow m = catalog.window(minimised);
            const platform::CatalogWindow e = catalog.window(elsewhere);
            return m.minimised && e.otherDesktop;
        }, 15000));

        QList<quint64> offered;
        for (const platform::CatalogWindow& w : catalog.sources())
            offered << w.handle;
        QCOMPARE(offered, QList<quint64>{quint64(helper.window())});
        const platform::CatalogWindow normal = catalog.sources().first();
        QCOMPARE(normal.pid, helper.pid());
        QCOMPARE(normal.rect.size(), size);
        QVERIFY(!normal.title.isEmpty());

        QVERIFY(catalog.valid(helper.window()));
        QVERIFY(catalog.valid(transient)); // capturable, only not offered
        QVERIFY(!catalog.valid(minimised));
        QVERIFY(!catalog.valid(elsewhere));
        QVERIFY(!catalog.valid(own.winId()));
        QVERIFY(!catalog.valid(0x1fffff3)); // no such window

        // The preview is a whole frame of the pattern, as the helper drew it.
        const QImage preview = catalog.preview(helper.window());
        QCOMPARE(preview.size(), size);
        const std::optional<quint32> n = testsupport::readPatternNumber(preview);
        QVERIFY(n);
        QVERIFY(std::isinf(testsupport::rgbPsnr(preview, testsupport::renderPattern(size, *n))));
        QVERIFY(catalog.preview(minimised).isNull());
    }

    // The screen's pixel size comes from the display's mode, by the name Qt gives the screen.
    void screenPixelsFromTheMode()
    {
        QScreen* screen = QGuiApplication::primaryScreen();
        const QSize pixels = platform::WindowCatalog::system().screenPixels(screen->name());
        QCOMPARE(pixels, testsupport::privateDisplay()->screenSize);
        QCOMPARE(platform::WindowCatalog::system().screenPixels(QStringLiteral("no such output")), QSize());
    }
};

QUORLANE_PRIVATE_DISPLAY_TEST_MAIN(TestWindowCatalogX11, false)
#include "tst_window_catalog_x11.moc"
