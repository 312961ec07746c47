/*
 * Builds the JSON state message of a page from a few counts and flags. state() fills the user,
 * chat and stream lists through the three row builders, then sets them among fixed values for
 * everything else. Nothing depends on a clock or on chance, so equal fields give equal JSON.
 * Members are named by index, which is what ties a stream or a message's author to a user row.
 */
#include "tests/support/page_fixtures.h"

namespace testsupport {

QJsonObject pageUser(const QString& name, const QString& room, bool streaming)
{
    return {{"name", name}, {"label", name}, {"micMuted", false}, {"deafened", false}, {"room", room},
            {"streaming", streaming}, {"localMuted", false}, {"volume", 100}, {"alias", ""}};
}

// The id travels as a decimal string, because a JavaScript number holds integers exactly only up
// to 2^53; the time stays a number.
QJsonObject chatMessage(qint64 id, const QString& nickname, const QString& body, qint64 createdAt)
{
    return {{"id", QString::number(id)}, {"nickname", nickname}, {"label", nickname}, {"body", body}, {"created_at", createdAt}};
}

// Only a watched stream carries picture size, rates and loss; an unwatched one has just its
// target.
QJsonObject pageStream(const QString& name, bool watching, bool own)
{
    QJsonObject metrics = watching ? QJsonObject{{"width", 1920}, {"height", 1080}, {"bitrate", 6.0}, {"fps", 59.5}, {"target", 60},
                                                 {"decodedFps", 60}, {"loss", 0.2}, {"encoder", "libx264"}}
                                   : QJsonObject{{"target", 60}};
    return {{"name", name}, {"label", name}, {"watching", watching}, {"own", own}, {"metrics", metrics}};
}

QJsonObject PageFixture::state() const
{
    QJsonArray users;
    if (connected)
        users.append(pageUser("me", "lobby"));
    // Integer arithmetic puts the first three fifths in the lobby: of 50 members, member00 to
    // member29 are there and the other 20 in "games". The first `streams` members are marked as
    // streaming, matching the stream list below; with more streams than members, the extra streams
    // have no user row.
    for (int i = 0; i < members; ++i)
        users.append(pageUser(QStringLiteral("member%1").arg(i, 2, 10, QLatin1Char('0')), i < members * 3 / 5 ? "lobby" : "games",
                              i < streams));
    QJsonArray chat;
    // A message's content follows from its id alone, as a stored message does not change.
    for (int i = 0; i < messages; ++i) {
        const qint64 id = firstMessageId + i;
        // Counted from a fixed 1000, not from firstMessageId, so a window that starts later
        // repeats the same messages. Id 1100 gives n = 100: written by member02 (100 % 3 is 1, 100
        // % 7 is 2) and dated 100 steps of ten minutes after the base time.
        const qint64 n = id - 1000;
        const QString author = n % 3 == 0 ? QStringLiteral("me") : QStringLiteral("member%1").arg(n % 7, 2, 10, QLatin1Char('0'));
        chat.append(chatMessage(id, author, QStringLiteral("Сообщение номер %1").arg(n), 1700000000000 + n * 600000));
    }
    QJsonArray streamList;
    for (int i = 0; i < streams; ++i)
        streamList.append(pageStream(QStringLiteral("member%1").arg(i, 2, 10, QLatin1Char('0')), i == 0));
    const QJsonObject settings{
        {"fps", 60}, {"bitrate", 0.0}, {"quality", 2}, {"encoder", "auto"}, {"screen", ""}, {"streamAudio", false},
        {"audioMode", "application"}, {"transmissionMode", 0}, {"autoSensitivity", true}, {"voiceThreshold", -45},
        {"pttKey", "AltRight"}, {"pttRelease", 200}, {"noise", 2}, {"noiseStrength", 50}, {"agc", true}, {"echo", false},
        {"limiter", true}, {"notifyLeave", true}, {"notifyStream", true}, {"notifications", false}, {"notificationVolume", 20},
        {"micGain", 100}, {"outputGain", 100}, {"startupSound", true}, {"input", ""}, {"output", ""}, {"downloads", "/srv/me/Загрузки"},
        {"overlayProfiles", QJsonObject{}}};
    // `connected` also switches the sending, deleting, reply, ping and channel history flags;
    // rooms, other members and messages stay when it is false. lastLive is the id of the last
    // message, 1199 by default, or one below firstMessageId when there are none.
    QJsonObject state{
        {"type", "state"}, {"name", "me"}, {"displayName", "me"}, {"about", "привет"}, {"room", "lobby"}, {"roomName", "Лобби"},
        {"connected", connected}, {"connecting", false}, {"micMuted", false}, {"deafened", false}, {"sharing", false},
        {"maximized", false},
        {"rooms", QJsonArray{QJsonObject{{"id", "lobby"}, {"name", "Лобби"}, {"description", "Общая комната"}, {"voiceBitrate", 64}, {"canEdit", true}},
                             QJsonObject{{"id", "games"}, {"name", "Игры"}, {"description", ""}, {"voiceBitrate", 32}, {"canEdit", true}}}},
        {"users", users}, {"streams", streamList}, {"messages", chat}, {"canSend", connected}, {"older", true}, {"latest", true},
        {"canDeleteMessages", connected}, {"historyLoading", false}, {"historyReady", true}, {"historyForward", true},
        {"chatEpoch", "lobby:1"}, {"firstUnread", "0"}, {"lastLive", QString::number(firstMessageId + messages - 1)},
        {"scrollTarget", "0"}, {"scrollSerial", "0"}, {"chatRoom", "lobby"}, {"chatRoomName", "Лобби"}, {"canReply", connected},
        {"canPing", connected}, {"channelHistoryAvailable", connected},
        {"transfer", QJsonObject{{"visible", false}, {"name", ""}, {"direction", "download"}, {"status", ""}, {"done", 0}, {"total", 0}, {"error", ""}}},
        {"screens", QJsonArray{QJsonObject{{"id", "HDMI-1"}, {"label", "Экран 1"}, {"width", 1920}, {"height", 1080}}}},
        {"inputs", QJsonArray{QJsonObject{{"id", "dm1pYw=="}, {"name", "Микрофон гарнитуры"}}, QJsonObject{{"id", "YWJj"}, {"name", "Встроенный микрофон"}}}},
        {"outputs", QJsonArray{QJsonObject{{"id", "dnNpbms="}, {"name", "Колонки"}}}},
        {"settings", settings},
        {"update", QJsonObject{{"enabled", true}, {"checking", false}, {"available", false}, {"version", ""}, {"currentVersion", "2.2.1"},
                               {"error", ""}, {"lastChecked", 0}, {"canInstall", false}}}};
    // Without music the key is absent, not null or empty.
    if (music)
        state.insert("music", QJsonObject{{"type", "music_state"}, {"owner", ""}, {"generation", ""}, {"owners", QJsonArray{}},
                                          {"controller", ""}, {"volume", 65}, {"muted", false}, {"available", false}, {"supported", true}});
    return state;
}

} // namespace testsupport
