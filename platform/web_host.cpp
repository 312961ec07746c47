// The browser layer on Linux: Qt WebEngine. Pages come from a custom secure scheme whose handler
// serves one folder per host name; messages travel over a web channel with one object, whose page
// half a script injected into every top-level document wraps as window.quorlaneHost; shared
// buffers are memory the page fetches through the same scheme, and answers of resource responders
// are held there for the one request that is redirected to them.
#include "platform/web_host.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLibraryInfo>
#include <QMimeData>
#include <QMimeDatabase>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QPalette>
#include <QPointer>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QTimer>
#include <QUuid>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineFileSystemAccessRequest>
#include <QWebEngineFullScreenRequest>
#include <QWebEngineLoadingInfo>
#include <QWebEngineNewWindowRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineRegisterProtocolHandlerRequest>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

#include <new>
#include <utility>

#include <unistd.h>
#include <xcb/xcb.h>

namespace platform {

namespace {

// The same name is registered with the engine, given to each profile's handler and written into
// the addresses built here; a mismatch would leave those addresses without a handler.
const QByteArray SchemeName = QByteArrayLiteral("quorlane");
// Below the served folder's root, a path no file of the folder can take: "." names are refused.
const QString BufferPrefix = QStringLiteral("/.buffers/");
// Answers of resource responders wait under this host, each for one request.
const QString ResponseHost = QStringLiteral("responses.quorlane.invalid");
// serveFile reads a file whole into memory, so larger ones fail; one of exactly 67108864 bytes is
// still served.
constexpr qint64 MaxServedFile = 64LL * 1024 * 1024;
constexpr int MaxHeldResponses = 64;
const QString BridgeScriptName = QStringLiteral("quorlane-host-bridge");

// Not owned. While it is null, webHost() falls back to the Qt host.
WebHost* installed = nullptr;

// Shared by a QtSharedBuffer and the replies that read it, so a reply under way keeps the bytes
// when the buffer is destroyed.
struct BufferMemory
{
    std::unique_ptr<uchar[]> bytes;
    qsizetype size = 0;
};

// Buffer tokens are random and known only to the page that was handed the buffer.
QHash<QString, std::weak_ptr<BufferMemory>>& bufferRegistry()
{
    // Weak entries keep no memory alive: the registry only finds buffers that somebody else still
    // holds.
    static QHash<QString, std::weak_ptr<BufferMemory>> registry;
    return registry;
}

class QtSharedBuffer final : public WebSharedBuffer
{
public:
    explicit QtSharedBuffer(std::shared_ptr<BufferMemory> memory)
        : memory(std::move(memory)), token(QUuid::createUuid().toString(QUuid::Id128))
    {
        // The parameter hides the member and has already been moved from, hence this->memory: the
        // plain name would register an empty pointer.
        bufferRegistry().insert(token, this->memory);
    }
    // Taking the token out ends new requests at once; replies already started hold the memory
    // themselves.
    ~QtSharedBuffer() override { bufferRegistry().remove(token); }
    uchar* data() override { return memory->bytes.get(); }
    qsizetype size() const override { return memory->size; }

    std::shared_ptr<BufferMemory> memory;
    const QString token;
};

// A reply over buffer memory without a copy; the memory lives until the reply is done with it.
class MemoryReply final : public QBuffer
{
public:
    explicit MemoryReply(std::shared_ptr<BufferMemory> memory) : memory(std::move(memory))
    {
        // QBuffer takes no new data while open, so the data is set first. fromRawData only points
        // at the bytes: a write through data() during the reply can show up in what the page
        // reads.
        setData(QByteArray::fromRawData(reinterpret_cast<const char*>(this->memory->bytes.get()), this->memory->size));
        open(QIODevice::ReadOnly);
    }

private:
    std::shared_ptr<BufferMemory> memory;
};

// Serves the mapped folders and the shared buffers of one profile to documents of its origins.
class SchemeHandler final : public QWebEngineUrlSchemeHandler
{
public:
    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;

    // Mapping a host again replaces its folder. serveFile compares canonical paths with this text,
    // so the folder must come in canonical form, as mapFolder passes it.
    void map(const QString& host, const QString& folder) { folders.insert(host, folder); }
    bool serves(const QString& host) const { return folders.contains(host); }

    // The address at which `response` is served once.
    QUrl hold(const WebResponse& response)
    {
        const QString token = QUuid::createUuid().toString(QUuid::Id128);
        held.insert(token, response);
        heldOrder << token;
        // With 64 answers waiting, a 65th drops the oldest, whose request then ends as not found.
        // Without this, answers whose redirected request never arrives would pile up.
        while (heldOrder.size() > MaxHeldResponses)
            held.remove(heldOrder.takeFirst());
        QUrl url;
        url.setScheme(QString::fromLatin1(SchemeName));
        url.setHost(ResponseHost);
        url.setPath(QLatin1Char('/') + token);
        return url;
    }

    void requestStarted(QWebEngineUrlRequestJob* job) override
    {
        const QUrl url = job->requestUrl();
        const QString host = url.host();
        // Taken before the folder lookup, which would reject this host: mapFolder refuses to map
        // it.
        if (host == ResponseHost) {
            serveHeld(job, url.path().mid(1));
            return;
        }
        const auto folder = folders.constFind(host);
        if (folder == folders.constEnd()) {
            job->fail(QWebEngineUrlRequestJob::UrlNotFound);
            return;
        }
        // Subresources only for documents of the same origin; a top-level load has no initiator.
        const QUrl initiator = job->initiator();
        // Scheme, host and port must all agree: a page of one mapped host that asks for a file of
        // another is denied, although both folders are served.
        if (!initiator.isEmpty()
            && (initiator.scheme() != QLatin1String(SchemeName) || initiator.host() != host || initiator.port() != url.port())) {
            job->fail(QWebEngineUrlRequestJob::RequestDenied);
            return;
        }
        // Decoded here, so serveFile tests the characters themselves: an encoded %5C arrives as a
        // backslash and is refused.
        const QString path = url.path(QUrl::FullyDecoded);
        // Tested before the files, because serveFile refuses the leading dot of .buffers. From
        // /.buffers/ab12 the ten characters of the prefix go, and ab12 is looked up as the token.
        if (path.startsWith(BufferPrefix)) {
            serveBuffer(job, path.mid(BufferPrefix.size()));
            return;
        }
        serveFile(job, *folder, path);
    }

private:
    void serveHeld(QWebEngineUrlRequestJob* job, const QString& token)
    {
        const auto found = held.find(token);
        if (found == held.end()) {
            job->fail(QWebEngineUrlRequestJob::UrlNotFound);
            return;
        }
        // Copied before the erase, which would leave a reference into the hash dangling. With the
        // entry gone, a second request for the token is not found.
        const WebResponse response = *found;
        held.erase(found);
        // The list must lose the token too, or the limit in hold() would count answers already
        // given and push out waiting ones too early.
        heldOrder.removeOne(token);
        auto* reply = new QBuffer;
        reply->setData(response.body);
        reply->open(QIODevice::ReadOnly);
        // reply() does not take the device over, and the engine reads from it while the job lives,
        // so its deletion is tied to the end of the job.
        QObject::connect(job, &QObject::destroyed, reply, &QObject::deleteLater);
        job->reply(response.contentType, reply);
    }

    static void serveBuffer(QWebEngineUrlRequestJob* job, const QString& token)
    {
        // value() gives an empty weak pointer for an unknown token, so unknown and expired tokens
        // meet in the same null test. The strong pointer then carries the memory into the reply.
        const std::shared_ptr<BufferMemory> memory = bufferRegistry().value(token).lock();
        if (!memory) {
            job->fail(QWebEngineUrlRequestJob::UrlNotFound);
            return;
        }
        auto* reply = new MemoryReply(memory);
        QObject::connect(job, &QObject::destroyed, reply, &QObject::deleteLater);
        job->reply(QByteArrayLiteral("application/octet-stream"), reply);
    }

    static void serveFile(QWebEngineUrlRequestJob* job, const QString& folder, const QString& path)
    {
        // Empty parts fall away: //a//b.js names a/b.js, and a bare / leaves nothing and ends as
        // not found, since no default document is looked for.
        const QStringList parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
        for (const QString& part : parts) {
            // The leading dot covers "." and ".." as well as hidden names, so css/../x.js is
            // refused at its second part, before the disk is touched.
            if (part.startsWith(QLatin1Char('.')) || part.contains(QChar(0)) || part.contains(QLatin1Char('\\'))) {
                job->fail(QWebEngineUrlRequestJob::UrlNotFound);
                return;
            }
        }
        const QString relative = parts.join(QLatin1Char('/'));
        QByteArray content;
        QString typeName;
        const QFileInfo file(QDir(folder).filePath(relative));
        const QString canonical = file.canonicalFilePath();
        // The test of the names cannot see links: the canonical path has them resolved and must
        // still lie below the folder. The added slash keeps a folder /srv/app from matching
        // /srv/app2/x.js. A missing file has an empty canonical path and fails as well.
        if (!relative.isEmpty() && file.isFile() && canonical.startsWith(folder + QLatin1Char('/'))) {
            QFile source(canonical);
            // The size is asked first, so an oversized file is not even opened. Both cases report
            // RequestFailed, which sets them apart from a file that is not there.
            if (source.size() > MaxServedFile || !source.open(QIODevice::ReadOnly)) {
                job->fail(QWebEngineUrlRequestJob::RequestFailed);
                return;
            }
            content = source.readAll();
            // MatchExtension goes by the name alone and does not look into the content; an
            // extension the database does not know gives application/octet-stream.
            typeName = QMimeDatabase().mimeTypeForFile(canonical, QMimeDatabase::MatchExtension).name();
        } else {
            job->fail(QWebEngineUrlRequestJob::UrlNotFound);
            return;
        }
        // Whichever of the two names the database uses for scripts, the page gets text/javascript.
        if (typeName == QLatin1String("application/javascript"))
            typeName = QStringLiteral("text/javascript");
        auto* reply = new QBuffer;
        reply->setData(content);
        reply->open(QIODevice::ReadOnly);
        QObject::connect(job, &QObject::destroyed, reply, &QObject::deleteLater);
        job->reply(typeName.toUtf8(), reply);
    }

    // Host name to canonical folder, valid for every browser of the profile, since they share this
    // handler.
    QHash<QString, QString> folders;
    QHash<QString, WebResponse> held;
    // The tokens of held, oldest first; the hash itself keeps no order.
    QStringList heldOrder;
};

// Plain pointers that may be copied freely: the application object owns the profile, and the
// profile owns its handler.
struct ProfileEntry
{
    QWebEngineProfile* profile = nullptr;
    SchemeHandler* handler = nullptr;
};

// The flags already say what the engine does with the GPU.
bool flagsDecideGpu(const QByteArray& flags)
{
    // simplified() turns runs of white space into single spaces, so whole flags are compared:
    // --disable-gpu-compositing does not count as --disable-gpu.
    const QList<QByteArray> given = flags.simplified().split(' ');
    return given.contains("--disable-gpu") || given.contains("--ignore-gpu-blocklist");
}

bool softwareRasteriser(const QByteArray& renderer)
{
    // Mesa's software drivers name themselves this way, with details after the name, so only the
    // start is compared. The empty name glRenderer gives without GL counts as no software driver.
    return renderer.startsWith("llvmpipe") || renderer.startsWith("softpipe");
}

// The display's GL driver as it names itself; empty when there is no GL.
QByteArray glRenderer()
{
    QOpenGLContext context;
    QOffscreenSurface surface;
    if (!context.create())
        return {};
    // The surface takes the format the context really got, as the two must be compatible for
    // makeCurrent. An offscreen surface spares a window just for the question.
    surface.setFormat(context.format());
    surface.create();
    if (!surface.isValid() || !context.makeCurrent(&surface))
        return {};
    const auto* name = reinterpret_cast<const char*>(context.functions()->glGetString(GL_RENDERER));
    // glGetString may return null, and its text belongs to the driver, so it is copied while the
    // context is still current.
    const QByteArray renderer(name ? name : "");
    context.doneCurrent();
    return renderer;
}

// Before the engine starts (with the first profile), which is when it reads its flags.
void fitEngineFlagsToGl()
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return;
    const QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    if (flagsDecideGpu(flags))
        return; // nothing to learn from the driver
    const QByteArray renderer = glRenderer();
    // The engine follows the scene graph: painted in software, it composites without the GPU.
    if (webViewsPaintedInSoftware(flags, renderer, qgetenv("QT_QUICK_BACKEND")) && QQuickWindow::sceneGraphBackend().isEmpty()) {
        // This takes effect only before the first Quick window exists; createBrowser gets its
        // profile, and so comes through here, before it builds the view.
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        return;
    }
    // Reached with a software driver when a Quick backend is already chosen: the flag is then
    // appended. For other drivers the flags come back unchanged and the environment is left alone.
    const QByteArray fitted = webEngineFlagsForGl(flags, renderer);
    if (fitted != flags)
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", fitted);
}

// One profile per data folder for the whole process: browsers of one kind share it, and a
// persistent profile may not be opened twice.
ProfileEntry profileFor(const QString& dataFolder)
{
    static QHash<QString, ProfileEntry> profiles;
    // A local static runs its initialiser once, on the first call for whatever folder, so the
    // flags are settled before the first profile is made below.
    static const bool fitted = (fitEngineFlagsToGl(), true);
    Q_UNUSED(fitted);
    // The text of the folder is the key as it stands, so callers must always spell one folder the
    // same way to share its profile.
    const auto found = profiles.constFind(dataFolder);
    if (found != profiles.constEnd())
        return *found;
    // The name depends on the folder alone: different folders get different names, and one folder
    // gets the same name at each start. left(16) keeps the first 8 bytes of the hash as hex
    // digits.
    const QString storage = QStringLiteral("quorlane-")
                            + QString::fromLatin1(
                                QCryptographicHash::hash(dataFolder.toUtf8(), QCryptographicHash::Sha256).toHex().left(16));
    ProfileEntry entry;
    // A profile made with a name keeps its data on disk; one without would be off the record. The
    // application as parent lets it outlive the browsers that use it.
    entry.profile = new QWebEngineProfile(storage, QCoreApplication::instance());
    entry.profile->setPersistentStoragePath(dataFolder);
    entry.profile->setCachePath(QDir(dataFolder).filePath(QStringLiteral("cache")));
    entry.profile->setSpellCheckEnabled(false);
    entry.handler = new SchemeHandler(entry.profile);
    entry.profile->installUrlSchemeHandler(SchemeName, entry.handler);
    profiles.insert(dataFolder, entry);
    return entry;
}

// The object the page sees on its web channel: one slot in, one signal out.
class ChannelEndpoint final : public QObject
{
    Q_OBJECT

public:
    std::function<void(const QString&)> received;

public slots:
    // The web channel calls this slot by name from the page. The text goes on as it came; whether
    // it is valid JSON is for the receiver to check.
    void post(const QString& json)
    {
        if (received)
            received(json);
    }

signals:
    void message(const QString& json);
};

// The page half of the message channel, run in every top-level document before its own scripts:
// window.quorlaneHost posts values as JSON text and hands every native message to its "message"
// listeners. Messages posted before the channel is up wait for it (a bounded few).
const QString& bridgeScript()
{
    // Built once and shared by all pages. Qt's qwebchannel.js goes first, because the bridge uses
    // the QWebChannel it defines; if that resource cannot be read, connect() finds no such
    // function and posted messages never leave the page.
    static const QString script = [] {
        QFile channel(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
        QString source;
        if (channel.open(QIODevice::ReadOnly))
            source = QString::fromUtf8(channel.readAll());
        // postMessage makes the text at once, so later changes to the value are not sent;
        // undefined or a function gives no text and is ignored. Until the channel is up, 256 texts
        // wait and a 257th is dropped; the waiting ones then go out in order. connect() is tried
        // at once and, if the transport is not there yet, once more at DOMContentLoaded. An
        // incoming text that does not parse is dropped.
        source += QStringLiteral(R"js(
;(() => {
  if (window.quorlaneHost) return;
  const host = new EventTarget();
  const waiting = [];
  let endpoint = null;
  Object.defineProperty(host, 'postMessage', { value: value => {
    const text = JSON.stringify(value);
    if (text === undefined) return;
    if (endpoint) endpoint.post(text);
    else if (waiting.length < 256) waiting.push(text);
  } });
  Object.defineProperty(window, 'quorlaneHost', { value: Object.freeze(host) });
  const connect = () => {
    if (typeof QWebChannel !== 'function' || typeof qt === 'undefined' || !qt.webChannelTransport) return false;
    new QWebChannel(qt.webChannelTransport, channel => {
      endpoint = channel.objects.quorlaneHost;
      endpoint.message.connect(text => {
        let data;
        try { data = JSON.parse(text); } catch (e) { return; }
        host.dispatchEvent(new MessageEvent('message', { data }));
      });
      for (const text of waiting.splice(0)) endpoint.post(text);
    });
    return true;
  };
  if (!connect()) document.addEventListener('DOMContentLoaded', connect, { once: true });
})();
)js");
        return source;
    }();
    return script;
}

QWebEngineScript documentScript(const QString& name, const QString& source)
{
    QWebEngineScript script;
    script.setName(name);
    script.setSourceCode(source);
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    // The world of the page's own scripts: in an isolated one, window.quorlaneHost would be
    // invisible to them. The web channel is set up for the same world.
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    return script;
}

using Responder = std::function<std::optional<WebResponse>(const QUrl&)>;

// Sends the requests that a responder answers to the answer held in the profile's handler.
class ResponderInterceptor final : public QWebEngineUrlRequestInterceptor
{
public:
    ResponderInterceptor(SchemeHandler* handler, QObject* parent) : QWebEngineUrlRequestInterceptor(parent), handler(handler) {}

    void interceptRequest(QWebEngineUrlRequestInfo& info) override
    {
        const QUrl address = info.requestUrl();
        // Whole addresses are compared, so a query such as ?v=2 makes a different one. The first
        // entry that matches decides: if its responder gives nothing, the request goes on
        // unchanged and later entries for the same address are not asked.
        for (const auto& [exact, responder] : std::as_const(responders)) {
            if (exact != address)
                continue;
            if (const std::optional<WebResponse> response = responder(address))
                info.redirect(handler->hold(*response));
            return;
        }
    }

    QPointer<SchemeHandler> handler;
    QList<std::pair<QUrl, Responder>> responders;
};

// Page and NewWindow call into QtBrowser, which itself needs both complete; their bodies that use
// it therefore stand after it.
class QtBrowser;

class Page final : public QWebEnginePage
{
public:
    // The page gets no parent, since QtBrowser deletes it itself, after the view.
    Page(QWebEngineProfile* profile, QtBrowser* owner) : QWebEnginePage(profile, nullptr), owner(owner) {}

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame) override;
    // No window comes from here; new ones open through newWindowRequested and NewWindow.
    QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString&, int, const QString&) override {}

private:
    QtBrowser* owner;
};

// Gives the words by which permissionRequested decides. Capture of sound and picture together is
// one request with one text, "microphone camera", not two calls.
QString permissionName(QWebEnginePage::Feature feature)
{
    switch (feature) {
    case QWebEnginePage::Notifications: return QStringLiteral("notifications");
    case QWebEnginePage::Geolocation: return QStringLiteral("geolocation");
    case QWebEnginePage::MediaAudioCapture: return QStringLiteral("microphone");
    case QWebEnginePage::MediaVideoCapture: return QStringLiteral("camera");
    case QWebEnginePage::MediaAudioVideoCapture: return QStringLiteral("microphone camera");
    case QWebEnginePage::MouseLock: return QStringLiteral("pointer lock");
    case QWebEnginePage::DesktopVideoCapture: return QStringLiteral("screen");
    case QWebEnginePage::DesktopAudioVideoCapture: return QStringLiteral("screen audio");
    }
    return QStringLiteral("other");
}

// A new-window request while the owner's callback runs; the opened browser gets the document
// only after the callback, once its owner has set its callbacks.
class NewWindow final : public WebNewWindowRequest
{
public:
    // The request is kept by reference and belongs to the running signal, so this object must not
    // outlive the handler that builds it.
    NewWindow(const ProfileEntry& entry, QWebEngineNewWindowRequest& request) : entry(entry), request(request) {}

    QUrl address() const override { return request.requestedUrl(); }
    std::unique_ptr<WebBrowser> openIn(QWidget* parent) override;

    void finish()
    {
        // The owner may have dropped the new browser during its callback; the pointer is then null
        // and nothing is opened.
        if (opened)
            request.openIn(opened);
    }

private:
    ProfileEntry entry;
    QWebEngineNewWindowRequest& request;
    QPointer<QWebEnginePage> opened;
    bool used = false;
};

// One page with its view, its channel and the owner's callbacks. As a QObject it can filter the
// view's events, end the page's connections when it goes, and delete the endpoint as its child.
class QtBrowser final : public WebBrowser, public QObject
{
public:
    QtBrowser(QWidget* parent, const ProfileEntry& entry) : entry(entry)
    {
        view = new QWebEngineView(parent);
        view->setContextMenuPolicy(Qt::NoContextMenu);
        page = new Page(entry.profile, this);
        // Set on the page and not on the profile, which other browsers share.
        QWebEngineSettings* settings = page->settings();
        settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, true); // each request asks the owner
        settings->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, false);
        settings->setAttribute(QWebEngineSettings::JavascriptCanPaste, false);
        settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
        settings->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
        settings->setAttribute(QWebEngineSettings::AllowWindowActivationFromJavaScript, false);
        settings->setAttribute(QWebEngineSettings::ScreenCaptureEnabled, false);
        settings->setAttribute(QWebEngineSettings::PluginsEnabled, false);
        settings->setAttribute(QWebEngineSettings::PdfViewerEnabled, false);
        // The engine would otherwise load a dropped file in place of the page; drops are handled
        // in eventFilter.
        settings->setAttribute(QWebEngineSettings::NavigateOnDropEnabled, false);
        settings->setAttribute(QWebEngineSettings::DnsPrefetchEnabled, false);
        settings->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
        settings->setAttribute(QWebEngineSettings::WebRTCPublicInterfacesOnly, true);
        // The engine's own error pages are English; the owner shows its own words instead.
        settings->setAttribute(QWebEngineSettings::ErrorPageEnabled, false);

        QObject::connect(page, &QWebEnginePage::featurePermissionRequested, this,
                         [this](const QUrl& origin, QWebEnginePage::Feature feature) {
                             // The callback is looked up at each request, so it can be set after
                             // construction. Without one the permission is denied.
                             const bool grant = permissionRequested && permissionRequested(origin, permissionName(feature));
                             page->setFeaturePermission(origin, feature,
                                                        grant ? QWebEnginePage::PermissionGrantedByUser
                                                              : QWebEnginePage::PermissionDeniedByUser);
                         });
        QObject::connect(page, &QWebEnginePage::fileSystemAccessRequested, this,
                         [](QWebEngineFileSystemAccessRequest request) { request.reject(); });
        QObject::connect(page, &QWebEnginePage::registerProtocolHandlerRequested, this,
                         [](QWebEngineRegisterProtocolHandlerRequest request) { request.reject(); });
        QObject::connect(page, &QWebEnginePage::fullScreenRequested, this,
                         [](QWebEngineFullScreenRequest request) { request.reject(); });
        QObject::connect(page, &QWebEnginePage::newWindowRequested, this, [this](QWebEngineNewWindowRequest& request) {
            if (!newWindowRequested)
                return;
            NewWindow adapter(this->entry, request);
            newWindowRequested(adapter);
            adapter.finish();
        });
        QObject::connect(page, &QWebEnginePage::loadingChanged, this, [this](const QWebEngineLoadingInfo& info) {
            constexpr int Aborted = -3; // replaced by another navigation, or stopped
            const bool succeeded = info.status() == QWebEngineLoadingInfo::LoadSucceededStatus;
            const bool failed = info.status() == QWebEngineLoadingInfo::LoadFailedStatus && info.errorCode() != Aborted;
            // Starts, stops and aborted loads go unreported, so a navigation need not end in a
            // call. The second argument is true for a failed load.
            if ((succeeded || failed) && loadFinished)
                loadFinished(info.url(), failed);
        });
        QObject::connect(page, &QWebEnginePage::windowCloseRequested, this, [this] {
            if (windowCloseRequested)
                windowCloseRequested();
        });

        endpoint = new ChannelEndpoint;
        endpoint->setParent(this);
        // The final false marks text that came from the page; eventFilter passes true for a real
        // drop. The owner can thus tell the two apart even when a page posts the same dropFiles
        // text.
        endpoint->received = [this](const QString& json) {
            if (messageReceived)
                messageReceived(WebMessage{page->url(), json, {}, false});
        };
        auto* channel = new QWebChannel(page);
        // The name must be the one the bridge script reads from channel.objects.
        channel->registerObject(QStringLiteral("quorlaneHost"), endpoint);
        page->setWebChannel(channel, QWebEngineScript::MainWorld);
        page->scripts().insert(documentScript(BridgeScriptName, bridgeScript()));
        view->setPage(page);

        // Files dropped on the page reach the owner with their paths; the page itself never
        // sees local files.
        view->installEventFilter(this);
        // Drag events arrive at the widgets inside the view, and the engine may add those later:
        // present children get the filter here, later ones through ChildAdded.
        for (QObject* child : view->children())
            child->installEventFilter(this);
    }

    ~QtBrowser() override
    {
        // Taking down the view and the page can still emit signals; with the callbacks cleared,
        // none of them reaches an owner that may itself be going away.
        messageReceived = nullptr;
        loadFinished = nullptr;
        navigationStarting = nullptr;
        newWindowRequested = nullptr;
        windowCloseRequested = nullptr;
        permissionRequested = nullptr;
        // The view goes first: it may still hold the page.
        delete view.data();
        delete page;
    }

    QWidget* widget() override { return view; }
    QWebEnginePage* qtPage() const { return page; }

    QUrl mapFolder(const QString& host, const QString& folder) override
    {
        const QFileInfo info(folder);
        const QString canonical = info.canonicalFilePath();
        // An empty address reports failure. A folder that does not exist has no canonical path,
        // and the host of the held answers must stay free because requestStarted claims it first.
        if (host.isEmpty() || host == ResponseHost || !info.isDir() || canonical.isEmpty() || !entry.handler)
            return {};
        entry.handler->map(host, canonical);
        QUrl root;
        root.setScheme(QString::fromLatin1(SchemeName));
        root.setHost(host);
        root.setPath(QStringLiteral("/"));
        return root;
    }

    void navigate(const QUrl& address) override { page->load(address); }

    // The text must be valid JSON in UTF-8, or the page drops it. There is no waiting list in this
    // direction: a message emitted before the page's channel is up is not sent again later.
    void postJson(const QByteArray& json) override { emit endpoint->message(QString::fromUtf8(json)); }

    std::unique_ptr<WebSharedBuffer> createSharedBuffer(qsizetype size) override
    {
        if (size <= 0)
            return nullptr;
        auto memory = std::make_shared<BufferMemory>();
        // nothrow turns a lack of memory into the null result tested below. The bytes are not
        // cleared, so the caller has to fill them all before posting the buffer.
        memory->bytes.reset(new (std::nothrow) uchar[size_t(size)]);
        if (!memory->bytes)
            return nullptr;
        memory->size = size;
        return std::make_unique<QtSharedBuffer>(std::move(memory));
    }

    bool postSharedBuffer(WebSharedBuffer& buffer, const QByteArray& additionalJson) override
    {
        // The bytes are served on the document's own origin, which must be a mapped folder's.
        const QUrl document = page->url();
        if (document.scheme() != QLatin1String(SchemeName) || !entry.handler || !entry.handler->serves(document.host()))
            return false;
        // Keeps scheme and host and replaces the path: a document at /app/index.html gets a buffer
        // address under /.buffers/ on its own host, as the origin test in requestStarted demands.
        const QUrl root = document.resolved(QUrl(QStringLiteral("/")));
        auto* shared = dynamic_cast<QtSharedBuffer*>(&buffer);
        QJsonParseError error{};
        // Empty text is a parse error and makes the call fail, so a caller with nothing to add
        // passes {}. A valid array gives an empty object, and the message then carries only the
        // address.
        QJsonObject message = QJsonDocument::fromJson(additionalJson, &error).object();
        if (!shared || error.error != QJsonParseError::NoError)
            return false;
        // Replaces a "url" the caller's JSON may already have. Only the address is sent: the
        // caller must keep the buffer until the page has fetched it, because its destruction takes
        // the token away.
        message.insert(QStringLiteral("url"), root.resolved(QUrl(BufferPrefix.mid(1) + shared->token)).toString());
        postJson(QJsonDocument(message).toJson(QJsonDocument::Compact));
        return true;
    }

    void runScript(const QString& script) override { page->runJavaScript(script); }

    bool addScriptOnDocumentCreated(const QString& script) override
    {
        // The counter gives every script its own name, from quorlane-script-1 on. The script runs
        // in documents created from now on, not in the one already shown.
        page->scripts().insert(documentScript(QStringLiteral("quorlane-script-%1").arg(++scripts), script));
        return true;
    }

    bool addResourceResponder(const QUrl& address, Responder responder) override
    {
        if (!address.isValid() || !responder || !entry.handler)
            return false;
        // One interceptor per page, made with the first responder and deleted with the page, its
        // parent.
        if (!interceptor) {
            interceptor = new ResponderInterceptor(entry.handler, page);
            page->setUrlRequestInterceptor(interceptor);
        }
        interceptor->responders.append({address, std::move(responder)});
        return true;
    }

    void setMuted(bool muted) override { page->setAudioMuted(muted); }
    void setZoomFactor(double factor) override { page->setZoomFactor(factor); }
    void setBackgroundColor(const QColor& colour) override
    {
        page->setBackgroundColor(colour);
        // The page's colour shows only once the engine draws; the palette and the automatic fill
        // let the widget itself paint the colour before that.
        QPalette palette = view->palette();
        palette.setColor(QPalette::Window, colour);
        view->setPalette(palette);
        view->setAutoFillBackground(true);
    }

    QImage grab() override { return view->grab().toImage(); }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::ChildAdded:
            if (watched == view)
                static_cast<QChildEvent*>(event)->child()->installEventFilter(this);
            break;
        case QEvent::DragEnter:
        case QEvent::DragMove: {
            // The enter and move events both derive from QDropEvent, so one cast fits both.
            // Returning true keeps the event from the engine; drags without addresses, such as
            // plain text, go on to it.
            auto* drag = static_cast<QDropEvent*>(event);
            if (drag->mimeData()->hasUrls()) {
                drag->acceptProposedAction();
                return true;
            }
            break;
        }
        case QEvent::Drop: {
            auto* drop = static_cast<QDropEvent*>(event);
            if (!drop->mimeData()->hasUrls())
                break;
            WebMessage message{page->url(), QStringLiteral("{\"action\":\"dropFiles\"}"), {}, true};
            // Each address gives one entry, in the order of the drop; one that is no local file
            // leaves an empty string, so the positions still match.
            for (const QUrl& url : drop->mimeData()->urls())
                message.objects << (url.isLocalFile() ? url.toLocalFile() : QString());
            drop->acceptProposedAction();
            if (messageReceived)
                messageReceived(message);
            return true;
        }
        default:
            break;
        }
        return false;
    }

    // Page asks here for main and sub-frames alike. Without a callback the navigation is refused,
    // so the owner has to set navigationStarting before it loads anything.
    bool navigationAllowed(const QUrl& url, bool mainFrame) { return navigationStarting && navigationStarting(url, mainFrame); }

private:
    ProfileEntry entry;
    // Becomes null when the parent widget deletes the view first, so the destructor does not
    // delete it a second time.
    QPointer<QWebEngineView> view;
    Page* page = nullptr;
    ChannelEndpoint* endpoint = nullptr;
    ResponderInterceptor* interceptor = nullptr;
    int scripts = 0;
};

bool Page::acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame)
{
    return owner->navigationAllowed(url, isMainFrame);
}

std::unique_ptr<WebBrowser> NewWindow::openIn(QWidget* parent)
{
    // One request can fill one browser: a second call gets null, as does a call without a parent.
    if (used || !parent)
        return nullptr;
    used = true;
    // The new browser takes the opener's entry and so shares its storage and mapped folders.
    auto browser = std::make_unique<QtBrowser>(parent, entry);
    opened = browser->qtPage();
    return browser;
}

// The engine ends the process when its helper program is missing; without it the host offers
// no browser at all. Looked for once, where the engine looks for it.
bool engineHelperPresent()
{
    static const bool present = [] {
        const QString named = qEnvironmentVariable("QTWEBENGINEPROCESS_PATH");
        // A variable that is set decides alone: if it names no executable, the two usual places
        // are not tried.
        if (!named.isEmpty())
            return QFileInfo(named).isExecutable();
        const QString helper = QStringLiteral("/QtWebEngineProcess");
        return QFileInfo(QCoreApplication::applicationDirPath() + helper).isExecutable()
               || QFileInfo(QLibraryInfo::path(QLibraryInfo::LibraryExecutablesPath) + helper).isExecutable();
    }();
    return present;
}

class QtWebHost final : public WebHost
{
public:
    bool available() override { return unavailableReason().isEmpty(); }
    QString unavailableReason() override
    {
        if (!engineHelperPresent())
            return QStringLiteral("the browser engine's helper program is missing");
        if (engineRefusedForRoot())
            return QStringLiteral("running as root, and the browser engine's sandbox cannot work for root: no browser starts "
                                  "unless QTWEBENGINE_DISABLE_SANDBOX=1 (or --no-sandbox) allows it, at the risk that a fault "
                                  "in a renderer showing another member's picture or a remote page runs as root. ") +
                   rootRefusalNotice();
        return {};
    }
    // Covers the root case only: with a missing helper this is empty although unavailableReason()
    // is not.
    QString unavailableNotice() override { return engineRefusedForRoot() ? rootRefusalNotice() : QString(); }

    quint32 createBrowser(QWidget* parent, const QString& dataFolder, Completion done) override
    {
        // A refusal is told by the return value alone, and done is not called. After a return of 0
        // the outcome comes through done, from the event loop.
        if (!engineHelperPresent() || engineRefusedForRoot())
            return WebResultNoInterface;
        // The parent may be destroyed before that later turn. The timer hangs on the application
        // and not on the parent, so done still hears of the failure.
        QPointer<QWidget> guard(parent);
        // Delivered on a later turn, as the system's asynchronous start would be.
        QTimer::singleShot(0, QCoreApplication::instance(), [guard, dataFolder, done = std::move(done)] {
            if (!guard) {
                done(WebResultFailed, nullptr);
                return;
            }
            done(0, std::make_unique<QtBrowser>(guard, profileFor(dataFolder)));
        });
        return 0;
    }
};

} // namespace

WebHost& webHost()
{
    if (installed)
        return *installed;
    static QtWebHost system;
    return system;
}

WebHost* setWebHost(WebHost* host)
{
    // The previous host is returned so that the caller can put it back. Ownership does not change
    // hands: the host must live as long as it is installed.
    return std::exchange(installed, host);
}

void fillNativeBackground(QWidget* window, const QColor& colour)
{
    const auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!window || !window->isWindow() || !x11 || !x11->connection())
        return;
    // The server keeps the bits of the window's depth: an alpha byte only counts where it has one.
    const uint32_t pixel = 0xff000000u | (colour.rgb() & 0xffffffu);
    // winId() creates the native window if there is none yet. The server paints this colour into
    // exposed areas before the client draws; red 16, green 32 and blue 48 give 0xff102030. xcb
    // only queues the request, so the flush below sends it.
    xcb_change_window_attributes(x11->connection(), xcb_window_t(window->winId()), XCB_CW_BACK_PIXEL, &pixel);
    xcb_flush(x11->connection());
}

// Decides from its arguments alone; a null disableSandbox means the variable is not set. For root,
// "1" gives false at once, while null, "" and "0" leave the decision to the flags, where
// --no-sandbox as a whole word still allows the start.
bool engineRefusedForRoot(bool root, const QByteArray* disableSandbox, const QByteArray& flags)
{
    if (!root)
        return false;
    // The engine takes the variable's mere presence as "off"; an empty or "0" value is no choice
    // of the user's, so no browser starts at all rather than one without its sandbox.
    if (disableSandbox && !disableSandbox->trimmed().isEmpty() && disableSandbox->trimmed() != "0")
        return false;
    return !flags.simplified().split(' ').contains("--no-sandbox");
}

bool engineRefusedForRoot()
{
    // qgetenv returns the same empty value for an unset and an empty variable; the separate test
    // keeps them apart, and unset becomes the null pointer.
    const bool set = qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX");
    const QByteArray value = qgetenv("QTWEBENGINE_DISABLE_SANDBOX");
    return engineRefusedForRoot(geteuid() == 0, set ? &value : nullptr, qgetenv("QTWEBENGINE_CHROMIUM_FLAGS"));
}

bool engineSandboxOffByChoice()
{
    // Root and still not refused means that the variable or the flag allowed it. For other users
    // this is false even when either is set.
    return geteuid() == 0 && !engineRefusedForRoot();
}

QString rootRefusalNotice()
{
    return QCoreApplication::translate(
        "platform",
        "Quorlane запущен от имени root, а встроенный браузер от root работает только без песочницы. "
        "Разрешить это можно переменной окружения QTWEBENGINE_DISABLE_SANDBOX=1, но тогда ошибка браузера "
        "при показе чужой картинки или страницы даст доступ ко всей системе. "
        "Надёжнее запускать Quorlane от имени обычного пользователя.");
}

QByteArray webEngineFlagsForGl(const QByteArray& flags, const QByteArray& renderer)
{
    // With an llvmpipe driver, "--foo" becomes "--foo --ignore-gpu-blocklist" and empty flags
    // become the flag alone; flags that already hold --disable-gpu stay as they are.
    if (!softwareRasteriser(renderer) || flagsDecideGpu(flags))
        return flags;
    return flags.isEmpty() ? QByteArray("--ignore-gpu-blocklist") : flags + " --ignore-gpu-blocklist";
}

bool webViewsPaintedInSoftware(const QByteArray& flags, const QByteArray& renderer, const QByteArray& quickBackend)
{
    // The same test as in webEngineFlagsForGl, with one more condition: no Quick backend is named.
    // fitEngineFlagsToGl asks this first and turns to the flags only if software painting is not
    // chosen.
    return softwareRasteriser(renderer) && !flagsDecideGpu(flags) && quickBackend.isEmpty();
}

void prepareWebBrowsers()
{
    // Registration is done once for the process, so repeated calls return at once.
    static bool prepared = false;
    if (prepared)
        return;
    prepared = true;
    // The scheme must be known before the engine starts, and context sharing must be set before
    // the application object is built, so this has to run ahead of both.
    QWebEngineUrlScheme scheme(SchemeName);
    // Addresses of this kind carry a host but no port or user name; the host is what picks the
    // folder in requestStarted.
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
    QWebEngineUrlScheme::registerScheme(scheme);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
}

} // namespace platform

#include "web_host.moc"
