// The page state: one JSON object rebuilt whole on every pass and posted only when its text
// changed, with the avatar and chat-image messages that go with it.
#include "ui/quorlane_shell.h"

#include "chat/chat_client.h"
#include "chat/chat_view.h"
#include "chat/media_proxy.h"
#include "chat/picture_header.h"
#include "music/music_controller.h"
#include "session/pellwick_controller.h"
#include "ui/game_overlay.h"
#include "ui/mainwindow.h"
#include "ui/user_list_widget.h"
#include "video/stream_window.h"
#include "webui/file_player.h"
#include "webui/page_values.h"
#include "webui/quorlane_web_view.h"
#include "ui_mainwindow.h"

#include <QAudioDevice>
#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMediaDevices>
#include <QPushButton>
#include <QScreen>

#include <algorithm>

namespace {

constexpr qsizetype MaxSentAvatars = 512;
constexpr qsizetype MaxSentMedia = 100;
// 10 MiB, the largest file sent inline; as Base64 it grows by a third, to about 14 million
// characters.
constexpr qint64 MaxMediaBytes = 10485760;

// Names that differ only in case keep one fixed order between them.
bool caseInsensitiveLess(const QString& a, const QString& b)
{
    // std::sort does not keep equal elements in place, and the streamers come out of a hash set in
    // no fixed order. A tie here could therefore change the state text and cause a needless send.
    const int order = a.compare(b, Qt::CaseInsensitive);
    return order != 0 ? order < 0 : a < b;
}

// Keeps "not reported" apart from false: a missing key gives null, while a value that is not a
// boolean gives false.
QJsonValue boolOrNull(const QJsonObject& record, QLatin1String key)
{
    const auto found = record.constFind(key);
    return found == record.constEnd() ? QJsonValue(QJsonValue::Null) : QJsonValue(found.value().toBool());
}

QJsonArray deviceList(const QList<QAudioDevice>& devices)
{
    QJsonArray list;
    for (const QAudioDevice& device : devices)
        list.append(QJsonObject{{QStringLiteral("id"), deviceIdText(device.id())},
                                {QStringLiteral("name"), device.description()}});
    return list;
}

} // namespace

// Builds the whole page state, but is more than a getter: on the way it gives the music and file
// players their output settings, sends changed avatars and new chat images, and feeds the
// overlay's roster. Those messages are handed to webView during the build, ahead of the state that
// publishWebState sends afterwards. webView is used here without a check, so it must exist and be
// ready, as publishWebState makes certain.
QJsonObject QuorlaneShell::buildState()
{
    MainWindow* w = mainWindow;
    Pellwick_Controller* controller = w->controller;

    // Rooms, the streaming marks of the participant list, the own nickname.
    QJsonArray rooms;
    for (const QJsonValue& room : std::as_const(w->rooms)) {
        QJsonObject entry = room.toObject();
        // Each room is marked editable for the page; a refusal, if there is one, comes from the
        // server.
        entry.insert(QStringLiteral("canEdit"), true);
        rooms.append(entry);
    }
    QStringList members;
    members.reserve(qsizetype(w->members.size()));
    for (const QString& member : w->members)
        members.append(member);
    std::sort(members.begin(), members.end(), caseInsensitiveLess);
    // The list's own record of rows: a row being removed lingers among the children until deleted.
    QSet<QString> rowStreaming;
    if (w->userList)
        for (const UserVolumeRow* row : std::as_const(w->userList->rows))
            if (row->streaming)
                rowStreaming.insert(row->nickname);
    const QString own = ownName();

    // Repeated on each pass, so a change of name, deafening or output device reaches the players
    // with the next publish.
    if (music)
        music->setContext(own, controller->deafened, w->outputDeviceId);
    if (filePlayer)
        filePlayer->setOutput(controller->deafened, w->outputDeviceId);

    // Users: the room's members in name order, then the directory's other users.
    QJsonArray users;
    const QSet<QString> memberSet(members.cbegin(), members.cend());
    for (const QString& name : std::as_const(members)) {
        const QJsonObject audio = w->remoteAudio.value(name);
        users.append(QJsonObject{{QStringLiteral("name"), name},
                                 {QStringLiteral("label"), w->userLabel(name)},
                                 {QStringLiteral("micMuted"), boolOrNull(audio, QLatin1String("micMuted"))},
                                 {QStringLiteral("deafened"), boolOrNull(audio, QLatin1String("deafened"))},
                                 {QStringLiteral("room"), w->roomId},
                                 {QStringLiteral("streaming"), rowStreaming.contains(name)}});
    }
    for (const QJsonValue& value : std::as_const(w->directory)) {
        const QJsonObject entry = value.toObject();
        const QString name = entry.value(QLatin1String("nickname")).toString();
        if (memberSet.contains(name))
            continue;
        // The directory is a snapshot of the last poll: while the voice server tells who is in the
        // room, an entry of the room that is not a member is someone who left since (a rename's
        // old name among them), and the own profile is never listed from it.
        const QJsonValue listedRoom = entry.value(QLatin1String("room"));
        // An entry without a room string counts as being in "lobby", so while connected to a room
        // of that id it is skipped below.
        const QString room = listedRoom.isString() ? listedRoom.toString() : QStringLiteral("lobby");
        // While not connected the first test does not apply, and the directory's people in the
        // selected room are listed.
        if ((w->connected && room == w->roomId) ||
            (!w->profileId.isEmpty() && entry.value(QLatin1String("profile_id")).toString() == w->profileId))
            continue;
        QJsonObject user{{QStringLiteral("name"), name}, {QStringLiteral("label"), w->userLabel(name)}};
        if (entry.contains(QLatin1String("mic_muted")))
            user.insert(QStringLiteral("micMuted"), entry.value(QLatin1String("mic_muted")));
        if (entry.contains(QLatin1String("deafened")))
            user.insert(QStringLiteral("deafened"), entry.value(QLatin1String("deafened")));
        user.insert(QStringLiteral("room"), room);
        user.insert(QStringLiteral("streaming"), entry.value(QLatin1String("is_streaming")).toBool(false));
        users.append(user);
    }
    // A second pass over members and directory users alike adds the listener's own settings. at()
    // and toObject() give copies, so the changed object has to be put back with replace().
    for (qsizetype i = 0; i < users.size(); ++i) {
        QJsonObject user = users.at(i).toObject();
        const QString name = user.value(QLatin1String("name")).toString();
        const auto identity = w->identities.constFind(name);
        // The same key rule as in memberAction: the identity if the name has one, else the name. A
        // missing alias, or one that is not a string, becomes "".
        const QJsonValue alias = w->userAliases.value(identity != w->identities.constEnd() ? *identity : name);
        user.insert(QStringLiteral("localMuted"), w->mutedUsers.contains(name));
        user.insert(QStringLiteral("volume"), w->userVolumes.value(name, 100));
        user.insert(QStringLiteral("alias"), alias.isString() ? alias.toString() : QString());
        users.replace(i, user);
    }

    // Streams: the marked rows, plus the own stream while sharing.
    QSet<QString> streamingSet = rowStreaming;
    if (controller->localStreaming)
        streamingSet.insert(own);
    QStringList streamers(streamingSet.cbegin(), streamingSet.cend());
    std::sort(streamers.begin(), streamers.end(), caseInsensitiveLess);
    QJsonArray streams;
    for (const QString& name : std::as_const(streamers)) {
        const auto found = controller->streamWindows.find(name);
        const Stream_Window* window = found != controller->streamWindows.end() ? found->second : nullptr;
        const bool isOwn = name == own;
        QJsonObject metrics;
        // The figures have three sources. An open stream window gives its own metrics plus the
        // rate in pageFps, 0 until there is one; the own stream without a window gives the
        // configured rate as target; another stream gives its target from the controller's table,
        // or 0.
        if (window) {
            metrics = window->metrics;
            metrics.insert(QStringLiteral("fps"), pageFps.value(name, 0.0));
        } else if (isOwn) {
            metrics.insert(QStringLiteral("target"), w->streamFps);
        } else {
            metrics.insert(QStringLiteral("target"), controller->streamTargetFpsTable().value(name, 0));
        }
        // Copied only when present, so an unknown encoder stays absent; a present one replaces a
        // metric of the same name.
        const QJsonObject encoder = controller->streamEncoders.value(name);
        for (const QLatin1String key : {QLatin1String("encoder"), QLatin1String("encoderFallback")})
            if (encoder.contains(key))
                metrics.insert(key, encoder.value(key));
        streams.append(QJsonObject{{QStringLiteral("name"), name},
                                   {QStringLiteral("label"), w->userLabel(name)},
                                   {QStringLiteral("watching"), window != nullptr || isOwn},
                                   {QStringLiteral("own"), isOwn},
                                   {QStringLiteral("metrics"), metrics}});
    }

    // Avatars that changed since they were last sent; the own one always from the profile.
    QHash<QString, QByteArray> avatars = w->avatars;
    avatars.insert(own, w->profileAvatar);
    for (auto it = avatars.cbegin(); it != avatars.cend(); ++it) {
        const auto sent = sentAvatars.constFind(it.key());
        // Skips an empty avatar that was never sent and one whose bytes equal the last sent. An
        // avatar emptied after it was sent passes both tests and goes out with an empty image, so
        // a removal reaches the page too.
        if ((sent == sentAvatars.constEnd() && it->isEmpty()) || (sent != sentAvatars.constEnd() && *sent == *it))
            continue;
        sentAvatars.insert(it.key(), *it);
        webView->send(QJsonObject{{QStringLiteral("type"), QStringLiteral("avatar")},
                                  {QStringLiteral("name"), it.key()},
                                  {QStringLiteral("image"), avatarUrl(*it)}});
    }

    // Chat of the displayed room, with the images the page has not been sent yet.
    ChatView* chat = displayedChat();
    ChatView* mainChat = w->chatView;
    // Also true when both are null; the state then names the main room and carries no message
    // fields.
    const bool shownMain = chat == mainChat;
    const QString chatRoom = shownMain ? w->roomId : previewRoom;
    QJsonObject state;
    if (chat) {
        const ChatClient* client = chat->chatClient;
        QJsonArray messages;
        for (auto it = chat->store.cbegin(); it != chat->store.cend(); ++it) {
            // A copy: the label and addresses added below are for the page and do not enter the
            // store.
            QJsonObject message = *it;
            const QString nickname = message.value(QLatin1String("nickname")).toString();
            const QString alias = chat->aliases.value(nickname);
            // Nickname "sam" with the alias "Sammy" reads "sam (Sammy)".
            message.insert(QStringLiteral("label"),
                           alias.isEmpty() ? nickname : nickname + QStringLiteral(" (") + alias + QLatin1Char(')'));
            QJsonObject attachment = message.value(QLatin1String("attachment")).toObject();
            const QString id = attachment.value(QLatin1String("id")).toString();
            if (mediaProxy && !id.isEmpty()) {
                attachment.insert(QStringLiteral("url"), mediaProxy->url(chat->chatClient, attachment));
                attachment.insert(QStringLiteral("picture"), mediaProxy->pictureUrl(chat->chatClient, attachment));
                message.insert(QStringLiteral("attachment"), attachment);
            }
            // Added before the checks below, so a picture that fails one loses its inline image
            // but not its message.
            messages.append(message);
            if (id.isEmpty())
                continue;
            // An entry in downloadLocations wins over the path worked out from the attachment, as
            // for the "reveal" action.
            const QString path = chat->downloadLocations.value(id, chat->attachmentPath(attachment));
            // sentMedia keeps the path, not just the id, so a file that later resolves to another
            // path is sent again. A file that fails a check below leaves no entry and is tried
            // again on the next pass.
            if (!chat->previews.contains(id) || sentMedia.value(id) == path)
                continue;
            QFile file(path);
            if (path.isEmpty() || !file.open(QIODevice::ReadOnly) || file.size() > MaxMediaBytes)
                continue;
            // The file may have grown since its size was checked. Reading at most one byte past
            // the limit reveals that without loading the rest.
            const QByteArray bytes = file.read(MaxMediaBytes + 1);
            if (bytes.size() > MaxMediaBytes)
                continue;
            // Shown inline as it is, so held to the same header check as the media server's pictures.
            const PictureHeader header = readPictureHeader(bytes);
            if (!pictureFitsInline(header))
                continue;
            // The type comes from the picture's own bytes, not from the file name or the
            // attachment's fields.
            const QString type = QString::fromLatin1(header.mimeType());
            webView->send(QJsonObject{{QStringLiteral("type"), QStringLiteral("media")},
                                      {QStringLiteral("id"), id},
                                      {QStringLiteral("image"), QStringLiteral("data:") + type + QStringLiteral(";base64,") +
                                                                    QString::fromLatin1(bytes.toBase64())}});
            sentMedia.insert(id, path);
        }
        const bool ready = client->ready;
        // Ready but observing means the chat can be read but not written: sending, replying and
        // deleting depend on `session`, while historyReady needs only `ready`.
        const bool session = ready && !client->observing;
        state.insert(QStringLiteral("messages"), messages);
        state.insert(QStringLiteral("canSend"), session);
        state.insert(QStringLiteral("older"), chat->olderButton && chat->olderButton->isEnabled());
        state.insert(QStringLiteral("latest"), chat->latest);
        state.insert(QStringLiteral("canDeleteMessages"), session && client->caps.messageDelete && !client->media);
        state.insert(QStringLiteral("historyLoading"), !client->historyRequestId.isEmpty());
        state.insert(QStringLiteral("historyReady"), ready);
        state.insert(QStringLiteral("historyForward"), client->caps.historyForward);
        // The room is part of the value, so equal counters of two rooms still differ: "lobby:3" is
        // not "games:3".
        state.insert(QStringLiteral("chatEpoch"), chatRoom + QLatin1Char(':') + QString::number(chat->chatEpoch));
        // Sent as decimal text, the form PageAction::idText reads back; a JavaScript number is
        // exact only up to 2^53, less than a qint64 can hold.
        state.insert(QStringLiteral("firstUnread"), QString::number(chat->firstUnread));
        state.insert(QStringLiteral("lastLive"), QString::number(chat->lastLive));
        state.insert(QStringLiteral("scrollTarget"), QString::number(chat->scrollTarget));
        state.insert(QStringLiteral("scrollSerial"), QString::number(chat->scrollSerial));
        state.insert(QStringLiteral("canReply"), session && client->caps.messageReplies);
        state.insert(QStringLiteral("transfer"), chat->transferState);
    }
    state.insert(QStringLiteral("chatRoom"), chatRoom);
    state.insert(QStringLiteral("chatRoomName"), shownMain ? w->roomName : previewRoomName);
    const ChatClient* mainClient = mainChat ? mainChat->chatClient : nullptr;
    const bool mainSession = mainClient && mainClient->ready && !mainClient->observing;
    // These two describe the main connection even while a preview is shown, because chatAction
    // sends pings and channel history there.
    state.insert(QStringLiteral("canPing"), mainChat && mainChat->supportsUserPing());
    state.insert(QStringLiteral("channelHistoryAvailable"), mainSession && mainClient->caps.channelHistory);

    // Screens, devices, settings.
    QJsonArray screens;
    const QList<QScreen*> screenList = QGuiApplication::screens();
    // Labels count from 1: the array's size is still 0 when the first entry is made.
    for (const QScreen* screen : screenList)
        screens.append(QJsonObject{
            {QStringLiteral("id"), screen->name()},
            {QStringLiteral("label"),
             QCoreApplication::translate("QuorlaneShell", "Экран %1").arg(screens.size() + 1)},
            {QStringLiteral("width"), screen->size().width()},
            {QStringLiteral("height"), screen->size().height()}});
    // The bitrate goes out divided by 1000, so 6500 is sent as 6.5. The downloads folder is the
    // displayed chat's, the same one the "downloads" action changes.
    QJsonObject settings{
        {QStringLiteral("fps"), w->streamFps},
        {QStringLiteral("bitrate"), double(w->streamBitrate) / 1000.0},
        {QStringLiteral("quality"), w->streamQuality},
        {QStringLiteral("encoder"), w->streamEncoder},
        {QStringLiteral("screen"), w->streamScreen},
        {QStringLiteral("streamAudio"), w->streamAudio},
        {QStringLiteral("transmissionMode"), w->transmissionMode},
        {QStringLiteral("autoSensitivity"), w->autoSensitivity},
        {QStringLiteral("voiceThreshold"), w->voiceThreshold},
        {QStringLiteral("pttKey"), w->pttKey},
        {QStringLiteral("pttRelease"), w->pttRelease},
        {QStringLiteral("noise"), w->noiseMode},
        {QStringLiteral("noiseStrength"), w->noiseStrength},
        {QStringLiteral("agc"), w->agcEnabled},
        {QStringLiteral("echo"), w->echoEnabled},
        {QStringLiteral("limiter"), w->limiterEnabled},
        {QStringLiteral("notifyLeave"), w->leaveNotifications},
        {QStringLiteral("notifyStream"), w->streamNotifications},
        {QStringLiteral("notifications"), w->joinNotifications},
        {QStringLiteral("notificationVolume"), w->notificationVolume},
        {QStringLiteral("micGain"), w->micVolume},
        {QStringLiteral("outputGain"), w->outputVolume},
        {QStringLiteral("startupSound"), w->startupSound},
        {QStringLiteral("input"), deviceIdText(w->inputDeviceId)},
        {QStringLiteral("output"), deviceIdText(w->outputDeviceId)},
        {QStringLiteral("downloads"), chat ? chat->downloadsDir : QString()},
        {QStringLiteral("audioMode"), controller->streamAudioSystem() ? QStringLiteral("system") : QStringLiteral("application")}};
    if (overlay) {
        // The overlay gets the finished list, with local mutes, volumes and aliases already merged
        // in, so this has to stay after the second pass over the users.
        overlay->roster(users, w->roomId, w->roomName, w->connected);
        settings.insert(QStringLiteral("overlayProfiles"), w->overlayProfiles);
    }

    state.insert(QStringLiteral("type"), QStringLiteral("state"));
    state.insert(QStringLiteral("name"), own);
    state.insert(QStringLiteral("displayName"), w->ui->nickNameEdit->text());
    state.insert(QStringLiteral("about"), w->profileAbout);
    state.insert(QStringLiteral("room"), w->roomId);
    state.insert(QStringLiteral("roomName"), w->roomName);
    state.insert(QStringLiteral("connected"), w->connected);
    state.insert(QStringLiteral("connecting"), w->connecting);
    state.insert(QStringLiteral("reconnecting"), reconnecting());
    // True for any of three reasons, so clearing micMuted alone does not clear the mark while
    // deafened or while the voice monitor runs.
    state.insert(QStringLiteral("micMuted"), controller->micMuted || controller->deafened || controller->voiceMonitorActive);
    state.insert(QStringLiteral("deafened"), controller->deafened);
    state.insert(QStringLiteral("sharing"), controller->localStreaming);
    state.insert(QStringLiteral("maximized"), w->isMaximized());
    state.insert(QStringLiteral("rooms"), rooms);
    state.insert(QStringLiteral("users"), users);
    state.insert(QStringLiteral("streams"), streams);
    state.insert(QStringLiteral("screens"), screens);
    state.insert(QStringLiteral("inputs"), deviceList(QMediaDevices::audioInputs()));
    state.insert(QStringLiteral("outputs"), deviceList(QMediaDevices::audioOutputs()));
    state.insert(QStringLiteral("settings"), settings);
    state.insert(QStringLiteral("update"), w->updateStatus());
    // Tells only that there is a problem; windowAction sends its text as a notice when the page
    // reports "ready".
    state.insert(QStringLiteral("settingsProblem"), !w->settingsProblem.isEmpty());
    if (music) {
        // Whether the server offers music is known only while the connection it is asked on is up.
        QJsonObject musicState = music->state();
        ChatClient* musicClient = w->chatView ? w->chatView->chatClient : nullptr;
        musicState.insert(QStringLiteral("online"), musicClient && musicClient->ready && !musicClient->observing);
        state.insert(QStringLiteral("music"), musicState);
    }
    return state;
}

// Runs one pass: tidy up, build, compare, send. It can be called after any change, since an
// unchanged state costs a build but no state message. QJsonObject keeps its keys sorted, so equal
// states give equal text and comparing bytes is enough. The "ready" action empties lastState
// first, which makes a reloaded page get the full state again.
void QuorlaneShell::publishWebState()
{
    // Leaving before the build keeps sentAvatars, sentMedia and lastState from recording things
    // the page was not ready to receive.
    if (!webView || !webView->ready())
        return;
    // The table is bounded by forgetting it whole: at 513 names it is emptied, and the build below
    // sends the avatars that are not empty once more. sentMedia does the same from 101 ids.
    if (sentAvatars.size() > MaxSentAvatars)
        sentAvatars.clear();
    if (sentMedia.size() > MaxSentMedia)
        sentMedia.clear();
    // Inline fullscreen ends once its stream has no window left. This comes before the build, so
    // the state is read after whatever leaving it changes.
    if (!inlineStream.isEmpty() && !mainWindow->controller->streamWindows.contains(inlineStream))
        leaveInlineFullscreen();

    const QJsonObject state = buildState();
    QByteArray text = QJsonDocument(state).toJson(QJsonDocument::Compact);
    if (text == lastState)
        return;
    // The text just compared is the message itself: it is written once per pass.
    lastState = std::move(text);
    webView->sendText(lastState);
    // Viewers get the state text alone; the avatar and media messages of buildState go to webView.
    // An entry may be null or not yet ready, and is then passed over.
    for (auto it = viewers.cbegin(); it != viewers.cend(); ++it)
        if (QuorlaneWebView* viewer = it.value(); viewer && viewer->ready())
            viewer->sendText(lastState);
}
