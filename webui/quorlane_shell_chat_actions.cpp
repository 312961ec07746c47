// Page actions of the chat panel, the room rail and the member list: thin, checked hand-overs to
// the chat view, the chat connection or the main window. Rights (who may delete a message, edit a
// room, move a member) are the server's to check; its refusals come back as chat errors.
#include "ui/quorlane_shell.h"

#include "chat/chat_client.h"
#include "chat/chat_view.h"
#include "session/pellwick_controller.h"
#include "ui/mainwindow.h"
#include "ui/native_dialogs.h"
#include "ui/profile_rules.h"
#include "ui/user_list_widget.h"
#include "webui/page_action.h"
#include "ui_mainwindow.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPushButton>

#include <limits>

namespace {

constexpr qsizetype MaxSendUnits = 4000;
constexpr qsizetype MaxRoomTitleUnits = 32;
constexpr qsizetype MaxAliasUnits = 32;
constexpr int DefaultVoiceBitrate = 32;

// Looks in the room's members, then in the directory, comparing the name exactly, case included.
// The comparison is between JSON values, so an entry whose nickname is missing or not a string
// does not match even an empty name.
bool knownMember(const MainWindow& window, const QString& name)
{
    if (window.members.contains(name))
        return true;
    for (const QJsonValue& entry : window.directory)
        if (entry.toObject().value(QLatin1String("nickname")) == QJsonValue(name))
            return true;
    return false;
}

} // namespace

// Returns true when the name belongs to this family, even if a check then dropped the request;
// false lets webAction go on to voiceAction and profileAction. `chat` is the displayed chat,
// possibly the preview's, while pings, room edits and channel history go to mainClient, the main
// chat's connection.
bool QuorlaneShell::chatAction(const QString& name, const QJsonObject& action, ChatView* chat)
{
    MainWindow* window = mainWindow;
    ChatClient* mainClient = window->chatView->chatClient;
    const QString user = PageAction::text(action, QLatin1String("name"));

    if (name == QLatin1String("downloadFile")) {
        chat->requestFile(PageAction::idText(action, QLatin1String("id")), false);
    } else if (name == QLatin1String("cancelTransfer")) {
        chat->cancelFile();
    } else if (name == QLatin1String("retryTransfer")) {
        chat->retryFile();
    } else if (name == QLatin1String("hideTransfer")) {
        chat->hideTransfer();
    } else if (name == QLatin1String("pingUser")) {
        mainClient->pingUser(user);
    } else if (name == QLatin1String("channelHistory")) {
        mainClient->channelHistory(PageAction::text(action, QLatin1String("id")), PageAction::idText(action, QLatin1String("before")));
    } else if (name == QLatin1String("channel")) {
        joinRoomFromPage(PageAction::text(action, QLatin1String("id")));
    } else if (name == QLatin1String("editChannel") || name == QLatin1String("deleteChannel")) {
        // Edit and delete share one call, told apart by the fourth argument. The bounds are the
        // full int range, so nothing is clamped: a missing or fractional bitrate gives 32, another
        // whole int goes on as sent.
        mainClient->editRoom(PageAction::text(action, QLatin1String("id")), PageAction::text(action, QLatin1String("title")),
                             PageAction::text(action, QLatin1String("description")), name == QLatin1String("deleteChannel"),
                             PageAction::integer(action, QLatin1String("voiceBitrate"), DefaultVoiceBitrate, std::numeric_limits<int>::min(),
                                                 std::numeric_limits<int>::max()));
    } else if (name == QLatin1String("createChannel")) {
        // Trimmed first, so a title of spaces counts as empty. One over 32 UTF-16 units is
        // dropped, not cut.
        const QString title = PageAction::text(action, QLatin1String("title")).trimmed();
        if (!title.isEmpty() && title.size() <= MaxRoomTitleUnits)
            mainClient->createRoom(title);
    } else if (name == QLatin1String("send")) {
        // Cut on a character boundary: half a surrogate pair would reach the server as a
        // replacement character.
        chat->chatClient->sendMessage(leftUtf16(PageAction::text(action, QLatin1String("text")), MaxSendUnits),
                                      PageAction::idText(action, QLatin1String("replyTo")));
    } else if (name == QLatin1String("attach")) {
        // The button's own handler runs; its file chooser is the dialog stand-in's.
        chat->chooseAttachment = [](QWidget* parent) {
            return nativeDialogs().chooseFile(parent, QStringLiteral("Прикрепить файл"), QCoreApplication::applicationDirPath(),
                                              QString());
        };
        // click() emits at once, so the chooser above has to be in place first; on a disabled
        // button it does nothing.
        chat->attachButton->click();
    } else if (name == QLatin1String("pasteFiles")) {
        // The page names the room it means to paste into. If the displayed chat changed meanwhile,
        // that name no longer matches, and the clipboard's files do not land in another room.
        const QString expected = chat == window->chatView ? window->roomId : previewRoom;
        if (chat->chatClient->ready && !chat->chatClient->observing && PageAction::text(action, QLatin1String("room")) == expected)
            chat->pasteFiles(QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard));
    } else if (name == QLatin1String("older")) {
        chat->loadOlder();
    } else if (name == QLatin1String("newer")) {
        chat->loadNewer();
    } else if (name == QLatin1String("chatLatest")) {
        chat->jumpToLatest();
    } else if (name == QLatin1String("unread")) {
        chat->openUnread();
    } else if (name == QLatin1String("chatViewport")) {
        chat->setReadingAnchor(PageAction::idText(action, QLatin1String("id")));
    } else if (name == QLatin1String("deleteMessage")) {
        const qint64 id = PageAction::idText(action, QLatin1String("id"));
        if (chat->store.contains(id))
            chat->chatClient->deleteMessage(id);
    } else if (name == QLatin1String("chatRead")) {
        chat->markChatRead(PageAction::idText(action, QLatin1String("through")));
    } else if (name == QLatin1String("memberAlias") || name == QLatin1String("memberMute") || name == QLatin1String("memberVolume")
               || name == QLatin1String("moveUser")) {
        memberAction(name, user, action);
    } else if (name == QLatin1String("userMenu")) {
        // The menu also opens for names outside the current room, provided sentAvatars has an
        // entry for them.
        if (window->members.contains(user) || sentAvatars.contains(user))
            nativeDialogs().userMenu(*window, user, streamCards.contains(user), QCursor::pos());
    } else {
        return false;
    }
    return true;
}

// Joins only a room that has a button in roomButtons; another id does nothing. An open preview is
// closed first. A live or starting connection then switches rooms, and with no connection the room
// is selected and the connection started.
void QuorlaneShell::joinRoomFromPage(const QString& id)
{
    MainWindow* window = mainWindow;
    const QString objectName = QStringLiteral("room_") + id;
    QPushButton* button = nullptr;
    for (QPushButton* candidate : std::as_const(window->roomButtons)) {
        if (candidate->objectName() == objectName) {
            button = candidate;
            break;
        }
    }
    if (!button)
        return;
    // Drops the five characters of the prefix: "room_lobby" gives "lobby".
    const QString roomId = button->objectName().mid(5);
    if (!previewRoom.isEmpty())
        previewRoom.clear();
    if (previewView) {
        previewView->chatClient->close();
        previewView->previewClient->close();
    }
    const bool same = roomId == window->roomId;
    if (window->connected || window->connecting) {
        // Choosing the current room while connected or connecting does no more than close the
        // preview.
        if (!same)
            window->switchRoom(roomId, button->toolTip());
        return;
    }
    if (!same)
        window->switchRoom(roomId, button->toolTip());
    // Runs for the same room too, so choosing the current room while offline connects to it.
    window->connectToServer();
}

// Drops unknown names. Alias, mute and volume change the listener's own settings, then save and
// republish them so the page sees the result; a move is just handed to the chat connection.
void QuorlaneShell::memberAction(const QString& name, const QString& user, const QJsonObject& action)
{
    MainWindow* window = mainWindow;
    if (!knownMember(*window, user))
        return;
    const QString own = window->controller->nickname;
    if (name == QLatin1String("moveUser")) {
        window->chatView->chatClient->moveUser(user, PageAction::text(action, QLatin1String("room")));
        return;
    }
    if (name == QLatin1String("memberAlias")) {
        // The form's nickname field holds the own name as typed, before any connection; the
        // form is the classic one, out of the window while the shell is its face.
        if (user == own || user == window->ui->nickNameEdit->text())
            return;
        // Stored under the identity if the name has one, else under the name itself. buildState
        // looks aliases up by the same rule, so the two must change together.
        const QString key = window->identities.value(user, user);
        const QString alias = leftUtf16(PageAction::text(action, QLatin1String("alias")).trimmed(), MaxAliasUnits);
        if (alias.isEmpty())
            window->userAliases.remove(key);
        else
            window->userAliases.insert(key, alias);
        window->syncAliases();
        window->SaveSettings();
        publishWebState();
        return;
    }
    if (user == own)
        return;
    if (name == QLatin1String("memberMute")) {
        const bool muted = PageAction::flag(action, QLatin1String("muted"), false);
        if (muted)
            window->mutedUsers.insert(user);
        else
            window->mutedUsers.remove(user);
        window->userList->Set_Muted(user, muted);
        // Unmuting brings back the saved volume: 80 gives a gain of 0.8, and with none saved 100
        // gives 1.0. Muting sends 0 without changing userVolumes here.
        const float gain = muted ? 0.0f : window->userVolumes.value(user, 100) / 100.0f;
        emit window->sendUserVolume(user, gain);
        window->saveUserPreference(user);
    } else {
        // The name left over is memberVolume. A missing or fractional value counts as 0, which is
        // silence; 250 is clamped to 200, a gain of 2.0.
        const int value = PageAction::integer(action, QLatin1String("value"), 0, 0, 200);
        window->userList->Set_User_Volume_Percent(user, value);
        window->onUserVolumeChanged(user, value / 100.0f);
    }
    window->SaveSettings();
    publishWebState();
}
