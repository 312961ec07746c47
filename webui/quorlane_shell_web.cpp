// The shell's web half: the page in the widget shell's place, the objects only the page uses,
// the event pushes, the frame routing and the preview of another room's chat.
#include "ui/quorlane_shell.h"

#include "app/logger.h"
#include "audio/voice_monitor.h"
#include "chat/chat_client.h"
#include "chat/chat_view.h"
#include "chat/media_proxy.h"
#include "chat/youtube_hook.h"
#include "music/music_controller.h"
#include "platform/web_host.h"
#include "session/pellwick_controller.h"
#include "ui/game_overlay.h"
#include "ui/mainwindow.h"
#include "webui/capture_sources.h"
#include "webui/file_player.h"
#include "webui/quorlane_web_view.h"
#include "webui/youtube_player.h"

#include <QFileInfo>
#include <QJsonObject>
#include <QLabel>
#include <QStatusBar>

#include <utility>

namespace {

const QString FileFrame = QStringLiteral("__file__");
constexpr qsizetype MaxRememberedNotices = 64;

QJsonObject pageMessage(const QString& type, std::initializer_list<std::pair<QString, QJsonValue>> keys)
{
    QJsonObject message{{QStringLiteral("type"), type}};
    for (const auto& [key, value] : keys)
        message.insert(key, value);
    return message;
}

void installYoutubePlayer()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    setYoutubeHook({[](const QUrl& url) { return YoutubePlayer::videoId(url); },
                    [](const QUrl& url, QWidget* parent) -> QWidget* { return new YoutubePlayer(url, parent); },
                    [](QWidget* player, bool muted) {
                        if (auto* youtube = dynamic_cast<YoutubePlayer*>(player))
                            youtube->setMuted(muted);
                    }});
}

// A downloaded file's name starts with its attachment's id, so that two files of one name stay
// apart; the player shows the name the file was sent under (empty: the file's own name).
QString sentName(const ChatView* chat, const QString& path)
{
    const QString file = QFileInfo(path).fileName();
    for (const QJsonObject& message : chat->store) {
        const QJsonObject attachment = message.value(QLatin1String("attachment")).toObject();
        const QString id = attachment.value(QLatin1String("id")).toString();
        if (id.isEmpty() || (!file.startsWith(id + QLatin1Char('-')) && chat->downloadLocations.value(id) != path))
            continue;
        const QString name = attachment.value(QLatin1String("name")).toString();
        return name.mid(name.lastIndexOf(QLatin1Char('/')) + 1);
    }
    return QString();
}

} // namespace

void QuorlaneShell::pushNotice(const QString& text, const QString& slot, bool stays)
{
    if (!webView)
        return;
    QJsonObject message = pageMessage(QStringLiteral("notice"), {{QStringLiteral("text"), text}});
    if (!slot.isEmpty())
        message.insert(QStringLiteral("slot"), slot);
    if (stays)
        message.insert(QStringLiteral("stays"), true);
    webView->send(message);
}

void QuorlaneShell::pushStatusNotice(const QString& text)
{
    if (text.isEmpty())
        return;
    if (voiceOutage && statusShown.contains(text))
        return;
    // A handful of texts make an outage; a server's own words could make more.
    if (statusShown.size() >= MaxRememberedNotices)
        statusShown.clear();
    statusShown.insert(text);
    pushNotice(text, QStringLiteral("status"));
}

void QuorlaneShell::pushChatNotice(const QString& reported, const ChatClient* client)
{
    const QString text = chatErrorText(reported);
    if (client && !client->ready && chatDownShown.contains(text))
        return;
    if (chatDownShown.size() >= MaxRememberedNotices)
        chatDownShown.clear();
    chatDownShown.insert(text);
    pushNotice(text, QStringLiteral("chat"));
}

void QuorlaneShell::enableWebInterface()
{
    // Without a browser (the engine's helper program missing, or an engine that would end the
    // process) the widget shell stays the face, and the log says why.
    if (webView)
        return;
    if (!platform::webHost().available()) {
        const QString reason = platform::webHost().unavailableReason();
        logMethodLine(QStringLiteral("void QuorlaneShell::enableWebInterface()"),
                      QStringLiteral("The widget shell stays the face: ") +
                          (reason.isEmpty() ? QStringLiteral("no browser can be made here") : reason),
                      LogInfo);
        // A refusal the user can change (root without a sandbox choice) is said in the window too,
        // above everything, for as long as the window lives.
        const QString notice = platform::webHost().unavailableNotice();
        if (!notice.isEmpty() && !mainWindow->findChild<QLabel*>(QStringLiteral("orvFaceNotice"))) {
            auto* banner = new QLabel(QStringLiteral("Интерфейс показан в упрощённом виде. ") + notice);
            banner->setObjectName(QStringLiteral("orvFaceNotice"));
            banner->setWordWrap(true);
            banner->setTextInteractionFlags(Qt::TextSelectableByMouse);
            banner->setContentsMargins(16, 10, 16, 10);
            banner->setStyleSheet(QStringLiteral("background:#5c4a1c;color:#f4e7c5;font-size:13px;"));
            mainWindow->setMenuWidget(banner);
        }
        return;
    }
    installYoutubePlayer();
    ChatView* chat = mainWindow->chatView;
    ChatClient* client = chat ? chat->chatClient : nullptr;
    Pellwick_Controller* controller = mainWindow->controller;

    // The widget shell stays alive, hidden, and the refresh goes on updating it.
    if (QWidget* shellContent = mainWindow->takeCentralWidget()) {
        shellContent->setParent(mainWindow);
        shellContent->hide();
    }
    webView = new QuorlaneWebView(mainWindow);
    mainWindow->setCentralWidget(webView);
    const bool shown = mainWindow->isVisible();
    mainWindow->setWindowFlag(Qt::FramelessWindowHint, true);
    // From the window's first frame on, the page's colour: never black or white before it paints.
    platform::fillNativeBackground(mainWindow, QuorlaneWebView::pageBackground());
    if (shown)
        mainWindow->show();

    music = new MusicController(client, mainWindow->profileId, mainWindow);
    connect(mainWindow, &MainWindow::userPingNotified, this, [this](const QString& sender) {
        if (webView)
            webView->send(pageMessage(QStringLiteral("userPing"), {{QStringLiteral("sender"), sender}}));
    });
    if (client) {
        connect(client, &ChatClient::channelHistoryReceived, this, [this](QJsonObject result) {
            result.insert(QStringLiteral("type"), QStringLiteral("channelHistory"));
            if (webView)
                webView->send(result);
        });
        connect(client, &ChatClient::readyChanged, this, [this](bool) { reopenPreview(); });
    }
    music->restorePreferences(mainWindow->musicPreferences);
    connect(music, &MusicController::preferencesChanged, this, [this] {
        mainWindow->musicPreferences = music->preferences();
        mainWindow->SaveSettings();
    });
    QuorlaneWebView* page = webView;
    captureSources = new CaptureSources(page, [page](const QJsonObject& message) { page->send(message); }, this);
    playsFiles = true; // the player itself comes with the first file (openFile)
    mediaProxy = new MediaProxy(this);
    if (chat)
        chat->autoPreviews = false;
    overlay = new GameOverlay(mainWindow);
    overlay->configure(mainWindow->overlayProfiles);
    connect(controller, &Pellwick_Controller::Speaking, overlay, &GameOverlay::speaking);
    if (chat) {
        connect(chat, &ChatView::mediaRequested, this,
                [this, chat](const QString& path) { openFile(path, sentName(chat, path)); });
        connect(chat, &ChatView::transferStateChanged, this, [this] { publishWebState(); });
    }
    connect(music, &MusicController::changed, this, [this] { publishWebState(); });
    connect(music, &MusicController::notice, this, [this](const QString& text) { pushNotice(text); });

    webView->message = [this](const QJsonObject& action) { webAction(action); };
    webView->droppedFiles = [this](const QStringList& paths) {
        ChatView* target = displayedChat();
        if (target && target->chatClient && target->chatClient->ready && !target->chatClient->observing)
            target->sendFiles(paths);
    };

    if (client) {
        connect(client, &ChatClient::error, webView, [this, client](const QString& text) { pushChatNotice(text, client); });
        connect(client, &ChatClient::readyChanged, this, [this](bool ready) {
            if (ready)
                chatDownShown.clear();
        });
    }
    // An outage runs from the automatic reconnect's first notice to the session's return, or to
    // the user's own disconnect, cancel or room switch.
    connect(controller, &Pellwick_Controller::Reconnecting, this, [this] { voiceOutage = true; });
    connect(controller, &Pellwick_Controller::ConnectionApproved, this, [this] {
        voiceOutage = false;
        statusShown.clear();
    });
    connect(mainWindow, &MainWindow::sendDisconnectRequest, this, [this] {
        voiceOutage = false;
        statusShown.clear();
    });
    connect(controller, &Pellwick_Controller::MicrophoneLevel, webView,
            [this](double db, double threshold, bool transmitting) {
                if (voiceMonitor)
                    return; // the running check reports its own levels
                webView->send(pageMessage(QStringLiteral("microphoneLevel"), {{QStringLiteral("db"), db},
                                                                              {QStringLiteral("threshold"), threshold},
                                                                              {QStringLiteral("transmitting"), transmitting}}));
            });
    connect(controller, &Pellwick_Controller::Speaking, webView, [this](const QString& name) {
        const QString speaker = name.isEmpty() ? mainWindow->controller->nickname : name;
        webView->send(pageMessage(QStringLiteral("speaking"), {{QStringLiteral("name"), speaker}}));
    });
    connect(mainWindow->statusBar(), &QStatusBar::messageChanged, webView, [this](const QString& text) { pushStatusNotice(text); });
}

// Qt 6.4's GStreamer backend starts a device monitor with its first media player, and that
// monitor releases every audio device that goes away once too often (a GLib critical per device
// on each removal). The player is therefore made for the first file, not with the page, so a
// client that plays no file never starts the monitor.
void QuorlaneShell::openFile(const QString& path, const QString& title)
{
    if (!playsFiles || !QFileInfo::exists(path))
        return; // FilePlayer::open ignores a missing file too
    if (!filePlayer) {
        filePlayer = new FilePlayer(mainWindow);
        connect(filePlayer, &FilePlayer::state, this, [this](const QJsonObject& message) {
            if (!webView)
                return;
            webView->send(message);
            if (!message.value(QLatin1String("open")).toBool(false))
                webView->forgetFrames(FileFrame);
        });
        connect(filePlayer, &FilePlayer::frame, this, [this](const QImage& image) {
            if (webView)
                webView->sendFrame(FileFrame, image);
        });
        filePlayer->setOutput(mainWindow->controller->deafened, mainWindow->outputDeviceId);
    }
    filePlayer->open(path, title);
}

void QuorlaneShell::publishFrame(const QString& name, const QImage& image)
{
    if (!webView)
        return;
    // While one stream fills the window the main page shows nothing else: the others' frames
    // would only cost their conversion and transfer.
    if (webView->ready() && (inlineStream.isEmpty() || inlineStream == name))
        webView->sendFrame(name, image);
    if (QuorlaneWebView* viewer = viewers.value(name); viewer && viewer->ready())
        viewer->sendFrame(name, image);
}

void QuorlaneShell::forgetPageFrames(const QString& name)
{
    if (!webView)
        return;
    webView->forgetFrames(name);
    if (QuorlaneWebView* viewer = viewers.value(name))
        viewer->forgetFrames(name);
}

void QuorlaneShell::watch(const QString& name, bool on)
{
    if (!mainWindow->connected) {
        statusLabel->setText(QStringLiteral("Сначала подключитесь к голосовому каналу"));
        statusLabel->show();
        return;
    }
    const QString own = mainWindow->controller->nickname;
    if (name == own) {
        statusLabel->setText(QStringLiteral("Вы транслируете этот экран"));
        statusLabel->show();
        return;
    }
    if (on) {
        emit mainWindow->sendShowStreamRequest(name, own);
    } else {
        forgetPageFrames(name);
        pageFps.remove(name);
        emit mainWindow->sendUnshowStreamRequest(name, own);
    }
    refresh();
}

bool QuorlaneShell::requestClose()
{
    if (!mainWindow->trayShown())
        return false;
    mainWindow->hide();
    return true;
}


ChatView* QuorlaneShell::displayedChat() const
{
    if (!previewView || previewRoom.isEmpty())
        return mainWindow->chatView;
    return previewRoom != mainWindow->roomId ? previewView : mainWindow->chatView;
}

void QuorlaneShell::previewChannel(const QString& id)
{
    QJsonObject entry;
    bool found = false;
    for (const QJsonValue& room : std::as_const(mainWindow->rooms)) {
        const QJsonObject candidate = room.toObject();
        if (candidate.value(QLatin1String("id")).toVariant().toString() == id) {
            entry = candidate;
            found = true;
            break;
        }
    }
    if (!found || id == previewRoom)
        return;
    previewRoom = id;
    previewRoomName = entry.value(QLatin1String("name")).toVariant().toString();
    ChatView* main = mainWindow->chatView;

    if (id == mainWindow->roomId) {
        if (previewView) {
            previewView->chatClient->close();
            previewView->previewClient->close();
        }
    } else if (main) {
        if (!previewView) {
            previewView = new ChatView(mainWindow);
            previewView->hide();
            previewView->autoPreviews = false;
            if (playsFiles)
                connect(previewView, &ChatView::mediaRequested, this,
                        [this, view = previewView](const QString& path) { openFile(path, sentName(view, path)); });
            if (webView)
                connect(previewView->chatClient, &ChatClient::error, webView,
                        [this, client = previewView->chatClient](const QString& text) { pushChatNotice(text, client); });
            connect(previewView, &ChatView::downloadLocationsChanged, this, [this] { mergePreviewDownloads(); });
        }
        previewView->setRoom(id, previewRoomName);
        previewView->downloadsDir = main->downloadsDir;
        QJsonObject known;
        for (auto it = main->downloadLocations.cbegin(); it != main->downloadLocations.cend(); ++it)
            known.insert(it.key(), it.value());
        previewView->setDownloadLocations(known);
        if (previewView->chatClient->openChannelFrom(*main->chatClient, id))
            previewView->previewClient->openChannelFrom(*main->chatClient, id);
        else
            previewView->observe(mainWindow->controller->serverAddress.toString(), mainWindow->controller->serverPort);
    }
    lastState.clear();
    publishWebState();
}

void QuorlaneShell::mergePreviewDownloads()
{
    if (!previewView || !mainWindow->chatView)
        return;
    for (auto it = previewView->downloadLocations.cbegin(); it != previewView->downloadLocations.cend(); ++it)
        mainWindow->chatView->downloadLocations.insert(it.key(), it.value());
    mainWindow->SaveSettings();
}

void QuorlaneShell::reopenPreview()
{
    if (!previewView || previewRoom.isEmpty() || previewRoom == mainWindow->roomId)
        return;
    previewChannel(std::exchange(previewRoom, QString()));
}
