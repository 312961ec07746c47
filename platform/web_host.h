#pragma once

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

class QWidget;

namespace platform {

// One message that a document posted to the native side.
struct WebMessage
{
    QUrl source;  // address of the top-level document that posted it
    QString json; // the message as JSON text, exactly as posted
    // Objects that came with the message (the files of a drop): the local path of each file, or
    // an empty text for an object that is not a local file.
    QStringList objects;
    bool hasObjects = false;
};

// An answer served from memory in place of the network's.
struct WebResponse
{
    QByteArray contentType = QByteArrayLiteral("application/octet-stream");
    QByteArray body;
};

// Memory written natively and read by one page: the page fetches the whole buffer whenever it
// is told that new content is there. The address stays valid for the buffer's life.
class WebSharedBuffer
{
public:
    virtual ~WebSharedBuffer() = default;
    virtual uchar* data() = 0;
    virtual qsizetype size() const = 0;
};

class WebBrowser;

// A page's request for a new window (window.open, a link with a target). Valid only while the
// owner's newWindowRequested runs; a request nobody opens is swallowed, nothing opens.
class WebNewWindowRequest
{
public:
    virtual ~WebNewWindowRequest() = default;
    virtual QUrl address() const = 0;
    // Opens what the page asked for in a new browser of the same profile, its view a child of
    // `parent`. The document loads once newWindowRequested returns, so the owner sets the new
    // browser's callbacks first. Null when the request was opened already or cannot be.
    virtual std::unique_ptr<WebBrowser> openIn(QWidget* parent) = 0;
};

// One embedded browser showing documents of one profile. Closing it (destroying the object)
// ends every callback. All calls and callbacks run on the GUI thread.
//
// The page's side, in every top-level document: window.quorlaneHost.postMessage(value) posts
// the value as JSON; window.quorlaneHost.addEventListener("message", listener) hears each
// posted object as event.data.
class WebBrowser
{
public:
    virtual ~WebBrowser() = default;

    // The browser's view, already a child of the widget given at creation; null when the browser
    // draws nowhere (the test double).
    virtual QWidget* widget() = 0;
    // Serves `folder` under a fixed origin named by `host` to this profile's documents; the
    // result is the origin's root address, invalid when the folder cannot be served.
    virtual QUrl mapFolder(const QString& host, const QString& folder) = 0;
    virtual void navigate(const QUrl& address) = 0;
    // One message (compact JSON of an object) to the document; the page's listener receives the
    // object itself. Lost while no document listens.
    virtual void postJson(const QByteArray& json) = 0;
    // A buffer of `size` bytes; null when it cannot be made.
    virtual std::unique_ptr<WebSharedBuffer> createSharedBuffer(qsizetype size) = 0;
    // Hands the buffer to the document, read-only, with a JSON object the document receives as
    // an ordinary message telling it what the buffer is (the backend adds "url", where the page
    // reads the bytes with XMLHttpRequest). False when the buffer cannot be handed over.
    virtual bool postSharedBuffer(WebSharedBuffer& buffer, const QByteArray& additionalJson) = 0;
    // Runs a script in the current document; the result is not reported.
    virtual void runScript(const QString& script) = 0;
    // Runs `script` in every top-level document loaded from now on, before the page's own
    // scripts. False when it cannot be added.
    virtual bool addScriptOnDocumentCreated(const QString& script) = 0;
    // Every request of this browser's documents for exactly `address` (any kind of resource)
    // asks `responder`; an answer it gives is served instead of the network's, none leaves the
    // request alone. False when it cannot be added.
    virtual bool addResourceResponder(const QUrl& address,
                                      std::function<std::optional<WebResponse>(const QUrl& address)> responder) = 0;
    // Silences the page's sound (or lets it play again).
    virtual void setMuted(bool muted) = 0;
    virtual void setZoomFactor(double factor) = 0;
    // What the view shows where the document has not painted yet (before its first frame);
    // white unless set.
    virtual void setBackgroundColor(const QColor& colour) { Q_UNUSED(colour); }
    // A picture of what the browser shows now; null when there is none.
    virtual QImage grab() = 0;

    // Set by the owner right after creation. A navigation goes ahead only when
    // navigationStarting says so; it is asked for the top document and for every frame.
    std::function<bool(const QUrl& address, bool mainFrame)> navigationStarting;
    // True grants a permission (microphone, camera, notifications, ...); anything unset denies.
    std::function<bool(const QUrl& origin, const QString& permission)> permissionRequested;
    std::function<void(WebNewWindowRequest& request)> newWindowRequested;
    // The page called window.close(); the browser itself stays until its owner closes it.
    std::function<void()> windowCloseRequested;
    std::function<void(const WebMessage& message)> messageReceived;
    // A load of the top document ended: `failed` when it could not be loaded (no network, no
    // such host, refused), not when it was merely replaced or stopped. The browser shows no page
    // of its own for a failure; the owner says what went wrong.
    std::function<void(const QUrl& address, bool failed)> loadFinished;
};

// Creates browsers. One process-wide host; tests put a scripted one in its place.
class WebHost
{
public:
    using Completion = std::function<void(quint32 result, std::unique_ptr<WebBrowser> browser)>;

    virtual ~WebHost() = default;
    // Starts a browser whose profile lives in `dataFolder` (browsers of one folder share the
    // profile), its view a child of `parent`. 0: started, and `done` runs later, on a later turn
    // of the event loop, with 0 and the browser, or with a failure code and null. A non-zero
    // result: nothing started, `done` never runs. A browser delivered to a `done` that has no use
    // for it any more is simply dropped, which closes it.
    virtual quint32 createBrowser(QWidget* parent, const QString& dataFolder, Completion done) = 0;
    // Whether browsers can be made at all here (the engine and its helper program are installed).
    virtual bool available() { return true; }
    // Why no browser can be made here, for the log; empty while one can.
    virtual QString unavailableReason() { return {}; }
    // What the user is told where a browser would be, when the refusal is his to change (root
    // without a sandbox choice); empty otherwise.
    virtual QString unavailableNotice() { return {}; }
};

// Failure codes of the browser layer, as the windows show them.
inline constexpr quint32 WebResultNoInterface = 0x80004002u;
inline constexpr quint32 WebResultFailed = 0x80004005u;

// A failure code as the windows show it: eight lower-case hexadecimal digits.
inline QString webResultCode(quint32 code)
{
    return QStringLiteral("%1").arg(code, 8, 16, QLatin1Char('0'));
}

// A browser callback that runs only while its owner lives. It keeps a weak reference to the
// owner and, when given, the owner's alive flag (false from the start of the owner's
// destruction); once either is gone a call does nothing and gives the result type's default.
// Arguments it does not pass on are dropped with the call, so a browser that arrives for a gone
// owner is closed at once. Copies share nothing but the owner; the function's captures live as
// long as the last copy.
template <typename Owner, typename Function>
class Handler
{
public:
    Handler(Owner* owner, std::weak_ptr<bool> alive, Function function)
        : owner(owner), alive(std::move(alive)), tracksAlive(true), function(std::move(function))
    {
    }
    Handler(Owner* owner, Function function) : owner(owner), function(std::move(function)) {}

    template <typename... Args>
    auto operator()(Args&&... args) const -> std::invoke_result_t<const Function&, Owner&, Args&&...>
    {
        using Result = std::invoke_result_t<const Function&, Owner&, Args&&...>;
        if (!live()) {
            if constexpr (std::is_void_v<Result>)
                return;
            else
                return Result{};
        }
        return function(*owner, std::forward<Args>(args)...);
    }

    bool live() const
    {
        if (!owner)
            return false;
        if (!tracksAlive)
            return true;
        const std::shared_ptr<bool> flag = alive.lock();
        return flag && *flag;
    }

private:
    QPointer<Owner> owner;
    std::weak_ptr<bool> alive;
    bool tracksAlive = false;
    Function function;
};

// The host in use: the one installed last, else the system's.
WebHost& webHost();
// Installs `host` (not owned; null restores the system's) and gives back the one installed
// before it (null for the system's), so a test's host can put the previous one back.
WebHost* setWebHost(WebHost* host);

// What the system's browser needs before the application object exists: the page scheme and the
// context sharing. Called first thing by every main that may show a browser.
void prepareWebBrowsers();

// Gives the top-level `window` (its native window made now if need be) the background the
// display fills it with before the toolkit's first paint: that colour instead of black.
void fillNativeBackground(QWidget* window, const QColor& colour);

// As root the engine's sandbox cannot work, and a renderer without it (the one that decodes other
// members' pictures and the remote pages of the music and video players) runs as root with nothing
// to contain a fault. So, as the engine's own convention has it, no browser starts for root unless
// the user chose to run it without the sandbox: QTWEBENGINE_DISABLE_SANDBOX=1 (any value but empty
// or "0"), or --no-sandbox among the flags of QTWEBENGINE_CHROMIUM_FLAGS. `disableSandbox` is the
// variable's value, null when it is not set.
bool engineRefusedForRoot(bool root, const QByteArray* disableSandbox, const QByteArray& flags);
// The same for this process as it is set now.
bool engineRefusedForRoot();
// Root who chose the engine without its sandbox: browsers start, and the log says so once.
bool engineSandboxOffByChoice();
// What the user is told where a browser would be when it is refused for root: why, how to allow
// it and what that risks.
QString rootRefusalNotice();

// The engine's flags (`flags`, as QTWEBENGINE_CHROMIUM_FLAGS holds them) for a display whose GL
// driver names itself `renderer` (GL_RENDERER). The engine keeps WebGL off on a software
// rasteriser and, lacking a rasteriser of its own here, leaves the page to convert every video
// frame in script, which is several times slower than WebGL on that same rasteriser: there it
// may use it (where the views are not painted in software, see below). Any other driver, and
// flags that already decide about the GPU, stay as they are.
QByteArray webEngineFlagsForGl(const QByteArray& flags, const QByteArray& renderer);

// Whether the browser's views are painted by the software scene graph rather than through GL:
// on a software rasteriser (`renderer`, as for webEngineFlagsForGl), unless the engine's flags or
// `quickBackend` (QT_QUICK_BACKEND) already decide. Through GL every page frame costs several
// passes over the whole window, each drawn by the processor (the engine's compositor, the scene
// graph's copy of its texture, the window's composition of that), and binding each window's
// context in turn makes the driver rebuild the window's buffers; painted in software the page
// costs a fraction of that and keeps a faster frame rate, though without WebGL.
bool webViewsPaintedInSoftware(const QByteArray& flags, const QByteArray& renderer, const QByteArray& quickBackend);

} // namespace platform
