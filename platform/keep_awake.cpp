/*
 * Keeps the display awake through one of two routes: the screen saver service on the session bus,
 * or the X server's screen saver suspension when the bus route fails. The route that granted the
 * request is remembered, so the release goes back the same way. One object holds at most one
 * request.
 */
#include "platform/keep_awake.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

namespace platform {

namespace {

const QString screenSaverService = QStringLiteral("org.freedesktop.ScreenSaver");
const QString screenSaverPath = QStringLiteral("/org/freedesktop/ScreenSaver");
// A desktop that hangs must not freeze the window that asks.
constexpr int busTimeoutMs = 2000;

class SystemKeepAwake : public KeepAwake
{
public:
    explicit SystemKeepAwake(QString applicationName) : applicationName(std::move(applicationName)) {}

    ~SystemKeepAwake() override
    {
        // The request goes back while the display is still open; for the X route, release() needs
        // that connection.
        if (held != Held::Nothing)
            release();
        if (display)
            XCloseDisplay(display);
    }

    bool acquire() override
    {
        // A repeated call succeeds without a second request, so one release() is enough to undo
        // it.
        if (held != Held::Nothing)
            return true;
        if (inhibitOnBus()) {
            held = Held::Bus;
            return true;
        }
        if (suspendScreenSaver(true)) {
            held = Held::XServer;
            return true;
        }
        return false;
    }

    bool release() override
    {
        switch (held) {
        case Held::Nothing:
            return true;
        case Held::Bus:
            // Returning before held changes keeps the request on record, so the caller can try
            // again.
            if (!uninhibitOnBus())
                return false;
            break;
        case Held::XServer:
            if (!suspendScreenSaver(false))
                return false;
            break;
        }
        held = Held::Nothing;
        return true;
    }

private:
    enum class Held
    {
        Nothing,
        Bus,
        XServer,
    };

    static QDBusMessage screenSaverCall(const QString& method)
    {
        return QDBusMessage::createMethodCall(screenSaverService, screenSaverPath, screenSaverService, method);
    }

    static bool busOffersScreenSaver()
    {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected() || !bus.interface())
            return false;
        const QDBusReply<bool> registered = bus.interface()->isServiceRegistered(screenSaverService);
        return registered.isValid() && registered.value();
    }

    bool inhibitOnBus()
    {
        if (!busOffersScreenSaver())
            return false;
        QDBusMessage call = screenSaverCall(QStringLiteral("Inhibit"));
        call << applicationName << QStringLiteral("Трансляция");
        const QDBusReply<uint> reply = QDBusConnection::sessionBus().call(call, QDBus::Block, busTimeoutMs);
        if (!reply.isValid())
            return false;
        // The service identifies the request by this number, and UnInhibit must hand the same one
        // back.
        cookie = reply.value();
        return true;
    }

    bool uninhibitOnBus()
    {
        QDBusMessage call = screenSaverCall(QStringLiteral("UnInhibit"));
        call << cookie;
        const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, busTimeoutMs);
        // UnInhibit returns no value, so the message type alone tells success; an error or a
        // timeout gives false.
        return reply.type() == QDBusMessage::ReplyMessage;
    }

    // The suspension belongs to the connection that asked for it, so the connection stays open
    // while it is held (closing it would end the suspension too).
    bool suspendScreenSaver(bool suspend)
    {
        // Opened on first need and reused, so the release reaches the server on the connection
        // that made the suspension.
        if (!display)
            display = XOpenDisplay(nullptr);
        if (!display)
            return false;
        int eventBase = 0;
        int errorBase = 0;
        int major = 0;
        int minor = 0;
        // XScreenSaverSuspend came with version 1.1 of the extension: 1.0 is turned down here, 1.1
        // and 2.0 pass.
        if (!XScreenSaverQueryExtension(display, &eventBase, &errorBase) ||
            !XScreenSaverQueryVersion(display, &major, &minor) || major < 1 || (major == 1 && minor < 1))
            return false;
        // The server counts suspensions per connection, so each True needs one False. The held
        // checks in acquire() and release() keep them paired.
        XScreenSaverSuspend(display, suspend ? True : False);
        // Xlib buffers requests and no event loop serves this connection, so without the sync the
        // request could stay unsent.
        XSync(display, False);
        return true;
    }

    QString applicationName;
    Held held = Held::Nothing;
    uint cookie = 0;
    Display* display = nullptr;
};

} // namespace

std::unique_ptr<KeepAwake> createKeepAwake(const QString& applicationName)
{
    return std::make_unique<SystemKeepAwake>(applicationName);
}

} // namespace platform
