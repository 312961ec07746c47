#pragma once

#include "platform/web_host.h"

#include <QString>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <memory>

class QLabel;
class QVBoxLayout;

namespace platform {

// One embedded browser in a widget, with a status line shown in its place until the owner has the
// page up. Every host of pages builds on it, and it refuses what its owner does not allow:
// - no permission is ever granted;
// - a page's request for a new window is swallowed (nothing opens) unless the owner takes it;
// - a navigation, of the top document or of a frame, goes ahead only when the owner's rule says
//   so, and before there is a rule nothing loads;
// - only a folder the owner names is served, and of it only its visible files;
// - messages reach the owner's handler only; without one they are dropped.
// Each pane is one browser with callbacks of its own; panes on one data folder share the profile
// (storage and served folders). Callbacks run on the GUI thread, only while the browser lives.
class WebPane : public QWidget
{
public:
    using NavigationRule = std::function<bool(const QUrl& address, bool mainFrame)>;

    // What became of a start request.
    struct Start
    {
        bool folderUsable = false; // false: nothing started; the owner names the folder to the user
        quint32 code = 0;          // with a usable folder: 0 when the browser is coming, else the layer's refusal
    };

    explicit WebPane(QWidget* parent = nullptr);
    ~WebPane() override;

    // The status line, until the page is up or in place of a page that never comes.
    void showStatus(const QString& text);
    void hideStatus();
    // The status line's text while it is shown, else empty.
    QString statusText() const;

    // Starts a browser whose profile lives in `dataFolder`, once the folder passes
    // prepareDataFolder. `started` runs later with 0, the browser in place and refusing all the
    // owner has not allowed, or with the failure code (no browser); never once the browser is
    // closed or the pane gone, and a browser that arrives then is closed at once. One browser per
    // pane: with one there already, or after closeBrowser, the start fails (WebResultFailed).
    Start start(const QString& dataFolder, std::function<void(quint32 result)> started);
    // Gives a page's new-window request this pane's browser, in the requester's profile. The
    // owner configures the pane first: the document loads once the request's handler returns.
    // False when the request could not be opened here.
    bool open(WebNewWindowRequest& request);
    // Ends the browser for good: no callback runs from now on. Owners call it first thing in their
    // destructor, so that nothing reaches a half-destroyed owner; never from inside a callback.
    void closeBrowser();

    // The owner's choices; each may be set at any time and holds from then on.
    void setNavigationRule(NavigationRule rule);
    void setNewWindowHandler(std::function<void(WebNewWindowRequest& request)> handler);
    void setMessageHandler(std::function<void(const WebMessage& message)> handler);
    void setWindowCloseHandler(std::function<void()> handler);
    // Told when a load of the top document ends (WebBrowser::loadFinished).
    void setLoadHandler(std::function<void(const QUrl& address, bool failed)> handler);

    // Serves `folder` under the fixed origin named by `host`; the origin's root, or an invalid
    // address when there is no browser or the folder cannot be served.
    QUrl serveFolder(const QString& host, const QString& folder);
    // Loads `address`, if the rule allows it; nothing without a browser.
    void navigate(const QUrl& address);
    // The browser for what the owner does with its page (messages, scripts, buffers, sound);
    // null before it has started and after it was closed. Its callbacks are the pane's.
    WebBrowser* browser() const;

    // The folder "web" next to the executable, where the client's page files live.
    static QString webFolder();
    // A browser profile may live in `folder` only when it is a non-empty absolute path that
    // exists (or can be made) and takes a new file.
    static bool prepareDataFolder(const QString& folder);

private:
    void install(std::unique_ptr<WebBrowser> made);

    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    QVBoxLayout* layout = nullptr;
    QLabel* status = nullptr;
    std::unique_ptr<WebBrowser> web;
    NavigationRule navigationRule;
    std::function<void(WebNewWindowRequest&)> newWindowHandler;
    std::function<void(const WebMessage&)> messageHandler;
    std::function<void()> windowCloseHandler;
    std::function<void(const QUrl&, bool)> loadHandler;
};

} // namespace platform
