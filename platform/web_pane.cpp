/*
 * Keeps one embedded browser in a widget and stands between its callbacks and the owner. A browser
 * comes in through start, which waits for the host, or through open, which takes it from a page's
 * request at once; both end in install, which adds the view to the layout and wires the callbacks.
 * Apart from the fixed refusal of permissions, these look up the owner's handler when they fire,
 * so a handler may be set before or after the browser arrives. The shared flag `alive` goes false
 * in closeBrowser and is not raised again, so a closed pane takes no further browser.
 */
#include "platform/web_pane.h"

#include <QCoreApplication>
#include <QDir>
#include <QLabel>
#include <QTemporaryFile>
#include <QVBoxLayout>

namespace platform {

WebPane::WebPane(QWidget* parent) : QWidget(parent)
{
    layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    status = new QLabel(this);
    status->setWordWrap(true);
    status->hide();
    layout->addWidget(status);
}

// Members are destroyed in reverse order, so without this call the handlers would go before the
// browser that may still call them.
WebPane::~WebPane()
{
    closeBrowser();
}

void WebPane::showStatus(const QString& text)
{
    status->setText(text);
    status->show();
}

void WebPane::hideStatus()
{
    status->hide();
}

QString WebPane::statusText() const
{
    // isHidden, not isVisible: a label shown inside a pane that is not on screen yet still counts
    // as shown.
    return status->isHidden() ? QString() : status->text();
}

bool WebPane::prepareDataFolder(const QString& folder)
{
    if (folder.isEmpty() || QDir::isRelativePath(folder))
        return false;
    if (!QDir().mkpath(folder))
        return false;
    // Making a real file is the test, since a folder can exist and still refuse new files.
    QTemporaryFile probe(QDir(folder).filePath(QStringLiteral("write-check-XXXXXX")));
    return probe.open(); // removed again when it goes out of scope
}

QString WebPane::webFolder()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/web");
}

WebPane::Start WebPane::start(const QString& dataFolder, std::function<void(quint32 result)> started)
{
    if (!*alive || web)
        return {true, WebResultFailed};
    if (!prepareDataFolder(dataFolder))
        return {};
    // The handler drops a browser that arrives for a closed or gone pane, which closes it.
    const quint32 code = webHost().createBrowser(
        this, QDir::toNativeSeparators(dataFolder),
        Handler(this, alive, [started = std::move(started)](WebPane& pane, quint32 result, std::unique_ptr<WebBrowser> made) {
            // A success code without a browser is turned into a failure, so `started` hears 0 only
            // after install has put a browser in place.
            if (result == 0 && !made)
                result = WebResultFailed;
            if (result == 0)
                pane.install(std::move(made));
            if (started)
                started(result);
        }));
    return {true, code};
}

bool WebPane::open(WebNewWindowRequest& request)
{
    if (!*alive || web)
        return false;
    std::unique_ptr<WebBrowser> made = request.openIn(this);
    if (!made)
        return false;
    install(std::move(made));
    return true;
}

void WebPane::install(std::unique_ptr<WebBrowser> made)
{
    web = std::move(made);
    if (QWidget* view = web->widget())
        layout->addWidget(view, 1);
    web->permissionRequested = [](const QUrl&, const QString&) { return false; };
    web->navigationStarting = Handler(this, alive, [](WebPane& pane, const QUrl& address, bool mainFrame) {
        // An empty rule gives false here, so clearing the rule blocks navigation again.
        return pane.navigationRule && pane.navigationRule(address, mainFrame);
    });
    web->newWindowRequested = Handler(this, alive, [](WebPane& pane, WebNewWindowRequest& request) {
        if (pane.newWindowHandler)
            pane.newWindowHandler(request);
    });
    web->messageReceived = Handler(this, alive, [](WebPane& pane, const WebMessage& message) {
        if (pane.messageHandler)
            pane.messageHandler(message);
    });
    web->windowCloseRequested = Handler(this, alive, [](WebPane& pane) {
        if (pane.windowCloseHandler)
            pane.windowCloseHandler();
    });
    web->loadFinished = Handler(this, alive, [](WebPane& pane, const QUrl& address, bool failed) {
        if (pane.loadHandler)
            pane.loadHandler(address, failed);
    });
}

void WebPane::closeBrowser()
{
    *alive = false;
    // The flag is already false here, so a callback fired while the browser is being destroyed
    // does nothing. The handlers are cleared afterwards, which frees whatever they captured;
    // calling this twice is harmless.
    web.reset();
    navigationRule = nullptr;
    newWindowHandler = nullptr;
    messageHandler = nullptr;
    windowCloseHandler = nullptr;
    loadHandler = nullptr;
}

void WebPane::setNavigationRule(NavigationRule rule)
{
    navigationRule = std::move(rule);
}

void WebPane::setNewWindowHandler(std::function<void(WebNewWindowRequest&)> handler)
{
    newWindowHandler = std::move(handler);
}

void WebPane::setMessageHandler(std::function<void(const WebMessage&)> handler)
{
    messageHandler = std::move(handler);
}

void WebPane::setWindowCloseHandler(std::function<void()> handler)
{
    windowCloseHandler = std::move(handler);
}

void WebPane::setLoadHandler(std::function<void(const QUrl&, bool)> handler)
{
    loadHandler = std::move(handler);
}

QUrl WebPane::serveFolder(const QString& host, const QString& folder)
{
    if (!web)
        return {};
    return web->mapFolder(host, QDir::toNativeSeparators(folder));
}

void WebPane::navigate(const QUrl& address)
{
    if (web)
        web->navigate(address);
}

WebBrowser* WebPane::browser() const
{
    return web.get();
}

} // namespace platform
