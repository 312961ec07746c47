#pragma once

#include <QImage>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <memory>

class QWidget;

namespace platform {

// One message that a document posted to the native side.
struct WebMessage
{
    QUrl source;  // address of the document that posted it
    QString json; // the message as JSON text, exactly as posted
    // Objects that came with the message (the files of a drop): the local path of each file, or
    // an empty text for an object that is not a local file.
    QStringList objects;
    bool hasObjects = false;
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

// One embedded browser showing documents of one profile. Closing it (destroying the object)
// ends every callback. All calls and callbacks run on the GUI thread.
class WebBrowser
{
public:
    virtual ~WebBrowser() = default;

    // The browser's view, already a child of the widget given at creation; null when the browser
    // draws nowhere (the test double).
    virtual QWidget* widget() = 0;
    // Serves `folder` under a fixed origin named by `host` to this browser's documents only; the
    // result is the origin's root address, invalid when the folder cannot be served.
    virtual QUrl mapFolder(const QString& host, const QString& folder) = 0;
    virtual void navigate(const QUrl& address) = 0;
    // One message (compact JSON of an object) to the document; the page's listener receives the
    // object itself. Lost while no document listens.
    virtual void postJson(const QByteArray& json) = 0;
    // A buffer of `size` bytes; null when it cannot be made.
    virtual std::unique_ptr<WebSharedBuffer> createSharedBuffer(qsizetype size) = 0;
    // Hands the buffer to the document, read-only, with a JSON object the document receives as
    // an ordinary message telling it what the buffer is (the backend adds how to read it). False
    // when the buffer cannot be handed over.
    virtual bool postSharedBuffer(WebSharedBuffer& buffer, const QByteArray& additionalJson) = 0;
    // Runs a script in the current document; the result is not reported.
    virtual void runScript(const QString& script) = 0;
    // A picture of what the browser shows now; null when there is none.
    virtual QImage grab() = 0;

    // Set by the owner right after creation. A navigation (of the top document or of any frame)
    // goes ahead only when navigationStarting says so.
    std::function<bool(const QUrl& address)> navigationStarting;
    // True grants a permission (microphone, camera, notifications, ...); anything unset denies.
    std::function<bool(const QUrl& origin, const QString& permission)> permissionRequested;
    // The page asked for a new window; no window ever opens. True: the request was dealt with.
    std::function<bool(const QUrl& address)> newWindowRequested;
    std::function<void(const WebMessage& message)> messageReceived;
};

// Creates browsers. One process-wide host; tests put a scripted one in its place.
class WebHost
{
public:
    using Completion = std::function<void(quint32 result, std::unique_ptr<WebBrowser> browser)>;

    virtual ~WebHost() = default;
    // Starts a browser whose profile lives in `dataFolder`, its view a child of `parent`. 0:
    // started, and `done` runs later, on a later turn of the event loop, with 0 and the browser,
    // or with a failure code and null. A non-zero result: nothing started, `done` never runs.
    // A browser delivered to a `done` that has no use for it any more is simply dropped.
    virtual quint32 createBrowser(QWidget* parent, const QString& dataFolder, Completion done) = 0;
};

// Failure codes of the browser layer, as the windows show them.
inline constexpr quint32 WebResultNoInterface = 0x80004002u;
inline constexpr quint32 WebResultFailed = 0x80004005u;

// The host in use: the one installed last, else the system's.
WebHost& webHost();
// Installs `host` (not owned; null restores the system's).
void setWebHost(WebHost* host);

// What the system's browser needs before the application object exists: the page scheme and the
// context sharing. Called first thing by every main that may show a browser.
void prepareWebBrowsers();

} // namespace platform
