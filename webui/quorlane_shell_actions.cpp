// Page actions: the one place where what the page asks becomes native calls. Every field is read
// through PageAction (webui/page_action.h); nothing answers the page directly except "notice",
// "startup" and the messages named by the family of each action.
#include "ui/quorlane_shell.h"

#include "app/logger.h"
#include "chat/chat_view.h"
#include "chat/media_proxy.h"
#include "music/music_controller.h"
#include "music/music_service.h"
#include "platform/window_drag.h"
#include "platform/window_iconify.h"
#include "session/pellwick_controller.h"
#include "ui/mainwindow.h"
#include "webui/file_player.h"
#include "webui/page_action.h"
#include "webui/quorlane_web_view.h"
#include "webui/reveal_file.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QHash>
#include <QTextBrowser>
#include <QUrl>
#include <QUuid>
#include <QWindow>

#include <iterator>
#include <limits>

namespace {

// The dispatch table in its order of tests; row 7 is every name beginning "music".
constexpr const char* ActionNames[] = {
    "chooseSound", "resetSound", "mediaFullscreen", "mediaPopout", "captureSources", "capturePreview", "music",
    "filePlayer", "downloadFile", "cancelTransfer", "retryTransfer", "hideTransfer", "ready", "startupSound",
    "checkUpdates", "installUpdate", "minimize", "maximize", "close", "exit", "tray", "copy", "drag", "resize", "mic",
    "deafen", "disconnect", "previewChannel", "pingUser", "channelHistory", "channel", "editChannel", "deleteChannel",
    "createChannel", "send", "attach", "pasteFiles", "older", "newer", "chatLatest", "unread", "chatViewport",
    "deleteMessage", "chatRead", "memberAlias", "memberMute", "memberVolume", "moveUser", "userMenu", "file", "reveal",
    "link", "watch", "unwatch", "displayFps", "fullscreen", "leaveFullscreen", "popout", "volume", "stopStream",
    "updateStream", "startStream", "editAvatar", "beginProfile", "resetAvatar", "saveProfile", "downloads",
    "voiceTest", "startVoiceMonitor", "stopVoiceTest", "stopVoiceMonitor", "updateVoiceMonitor", "previewSound",
    "previewGains", "beginVoice", "cancelVoice", "overlayGames", "saveOverlay", "saveVoice"};
constexpr int MusicRow = 7;
constexpr int FilePlayerRow = 8;

const QHash<QString, int>& rowsByName()
{
    static const QHash<QString, int> rows = [] {
        QHash<QString, int> made;
        int row = 0;
        for (const char* name : ActionNames) {
            ++row;
            if (row != MusicRow)
                made.insert(QString::fromLatin1(name), row);
        }
        return made;
    }();
    return rows;
}

// An attachment id must be a UUID and nothing more (fromString also takes a UUID with text after it).
bool isUuidText(const QString& id)
{
    const QUuid uuid = QUuid::fromString(id);
    return !uuid.isNull() && (id.size() == 36 || id.size() == 38);
}

QString text(const char* source)
{
    return QCoreApplication::translate("QuorlaneShell", source);
}

} // namespace

int QuorlaneShell::actionRow(const QString& name)
{
    if (name.startsWith(QLatin1String("music")))
        return MusicRow;
    return rowsByName().value(name, 0);
}

QString QuorlaneShell::actionName(int row)
{
    return row >= 1 && row <= int(std::size(ActionNames)) ? QString::fromLatin1(ActionNames[row - 1]) : QString();
}

void QuorlaneShell::webAction(const QJsonObject& action)
{
    const QString name = PageAction::text(action, QLatin1String("action"));
    // Chat actions of this call all work on the chat shown now, the preview's while one is open.
    ChatView* chat = displayedChat();
    int row = actionRow(name);
    if ((row == MusicRow && !music) || (row == FilePlayerRow && !filePlayer))
        row = 0;
    lastActionRow = row;
    switch (row) {
    case MusicRow:
        music->action(action);
        return;
    case FilePlayerRow:
        filePlayer->action(action);
        return;
    case 13: // ready
    case 14: // startupSound
    case 15: // checkUpdates
    case 16: // installUpdate
    case 17: // minimize
    case 18: // maximize
    case 19: // close
    case 20: // exit
    case 21: // tray
    case 23: // drag
    case 24: // resize
        windowAction(name, action, chat);
        return;
    case 22: // copy
    case 50: // file
    case 51: // reveal
    case 52: // link
    case 67: // downloads
        messageAction(name, action, chat);
        return;
    case 3:  // mediaFullscreen
    case 4:  // mediaPopout
    case 5:  // captureSources
    case 6:  // capturePreview
    case 53: // watch
    case 54: // unwatch
    case 55: // displayFps
    case 56: // fullscreen
    case 57: // leaveFullscreen
    case 58: // popout
    case 59: // volume
    case 60: // stopStream
    case 61: // updateStream
    case 62: // startStream
        streamAction(name, action);
        return;
    case 28: // previewChannel
        previewChannel(PageAction::text(action, QLatin1String("id")));
        return;
    default:
        // The families: each takes its own names. Unknown names (row 0) fall through all of them.
        if (row != 0 && !chatAction(name, action, chat) && !voiceAction(name, action))
            profileAction(name, action);
        return;
    }
}

void QuorlaneShell::windowAction(const QString& name, const QJsonObject& action, ChatView*)
{
    MainWindow* w = mainWindow;
    if (name == QLatin1String("ready")) {
        lastState.clear();
        sentAvatars.clear();
        sentMedia.clear();
        if (mediaProxy && webView)
            mediaProxy->setPageOrigin(webView->pageOrigin());
        publishWebState();
        if (!startupSent && webView) {
            startupSent = true;
            logMethodLine(QStringLiteral("void QuorlaneShell::windowAction(const QString&, const QJsonObject&, ChatView*)"),
                          QStringLiteral("The page is ready"), LogInfo);
            webView->send(QJsonObject{{QStringLiteral("type"), QStringLiteral("startup")}});
        }
        // On every load of the page: a reload must not lose it.
        if (!w->settingsProblem.isEmpty())
            pushNotice(w->settingsProblem, QStringLiteral("settings"), true);
    } else if (name == QLatin1String("startupSound")) {
        if (startupSent)
            w->playStartupSound();
    } else if (name == QLatin1String("checkUpdates")) {
        w->checkForUpdates();
    } else if (name == QLatin1String("installUpdate")) {
        w->installAvailableUpdate();
    } else if (name == QLatin1String("minimize")) {
        if (!platform::iconifyThroughWindowManager(w->windowHandle()))
            w->showMinimized();
    } else if (name == QLatin1String("maximize")) {
        if (w->isMaximized())
            w->showNormal();
        else
            w->showMaximized();
    } else if (name == QLatin1String("close")) {
        // The window's own close: hidden to a shown tray icon, otherwise saved, disconnected and
        // quit after the exit sound. Without a tray a close that did nothing left no way out.
        w->close();
    } else if (name == QLatin1String("exit")) {
        w->exitRequested = true;
        w->close();
    } else if (name == QLatin1String("tray")) {
        w->minimizeToTray();
    } else if (name == QLatin1String("drag")) {
        startResponsiveWindowDrag(w);
    } else if (name == QLatin1String("resize")) {
        const int edge = PageAction::integer(action, QLatin1String("edge"), 0, std::numeric_limits<int>::min(),
                                             std::numeric_limits<int>::max());
        if (edge < 1 || edge > 15)
            return;
        if (QWindow* handle = w->windowHandle())
            handle->startSystemResize(Qt::Edges(edge));
    }
}

void QuorlaneShell::messageAction(const QString& name, const QJsonObject& action, ChatView* chat)
{
    if (!chat)
        return;
    if (name == QLatin1String("downloads")) {
        const QString chosen = chooseFolder(mainWindow, text("Папка загрузок"), chat->downloadsDir);
        if (chosen.isEmpty())
            return;
        chat->downloadsDir = chosen;
        mainWindow->SaveSettings();
        return;
    }
    if (name == QLatin1String("link")) {
        const QUrl url(PageAction::text(action, QLatin1String("url")), QUrl::TolerantMode);
        const QString scheme = url.scheme();
        if (music && scheme == QLatin1String("https") && url.host(QUrl::FullyDecoded) == MusicService::current().host) {
            music->action(QJsonObject{{QStringLiteral("action"), QStringLiteral("musicOpen")},
                                      {QStringLiteral("url"), url.toString()}});
            return;
        }
        if (scheme == QLatin1String("https") || scheme == QLatin1String("http"))
            emit chat->messageView->anchorClicked(url);
        return;
    }

    const qint64 id = PageAction::idNumberOrText(action, QLatin1String("id"));
    const QJsonObject message = chat->store.value(id);
    if (name == QLatin1String("copy")) {
        if (!message.isEmpty())
            QGuiApplication::clipboard()->setText(message.value(QLatin1String("body")).toString(), QClipboard::Clipboard);
        return;
    }
    const QJsonObject attachment = message.value(QLatin1String("attachment")).toObject();
    const QString attachmentId = attachment.value(QLatin1String("id")).toString();
    if (!isUuidText(attachmentId))
        return;
    if (name == QLatin1String("file")) {
        emit chat->messageView->anchorClicked(QUrl(QStringLiteral("filechat:") + QString::number(id)));
    } else if (name == QLatin1String("reveal")) {
        const QString path = chat->downloadLocations.value(attachmentId, chat->attachmentPath(attachment));
        if (!revealDownloadedFile(path) && webView)
            webView->send(QJsonObject{{QStringLiteral("type"), QStringLiteral("notice")},
                                      {QStringLiteral("text"), text("Сначала скачайте файл")}});
    }
}
