#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <functional>

class QTcpServer;
class QTcpSocket;
class QTimer;

namespace testsupport {

// A stand-in for the chat server: a QTcpServer on 127.0.0.1 speaking one compact JSON object per
// line. By default it behaves like a cooperative server:
//  - "roster" (observe mode): the room's users, the directory, the rooms and the observe-mode
//    capabilities; "auth": "ready" with `capabilities` (or an "error" when `acceptAuth` refuses).
//  - "send": "ack" to the sender and "message" to the room's other chat connections; "history"
//    pages (before_id / after_id, `historyPageSize` rows, "more") over the room's stored
//    messages, which `generateHistory` fills to any length; "delete_message" and
//    "messages_check" answered with "messages_removed".
//  - rooms ("create_room", "edit_room", "delete_room", "move_user"; observers hear of changed
//    rooms only through "rooms_updated", the one room event observe mode takes), "profile",
//    "profile_register", "thumbnail_publish" / "thumbnail", "user_ping", "channel_history", the
//    relay of "music_*" messages to the room, and "ping" answered with "pong".
//  - an in-memory file store: "file_begin", "file_chunk" (appended at the expected offset only),
//    "file_finish" (size and SHA-256 checked), "file_get", "file_cancel".
// Rights, as a real server keeps them: a message is deleted only by its author or a moderator;
// rooms are edited or deleted and members moved only by moderators (`moderators`). Anyone else
// gets an "error" with `rightsRefusal`.
// Every event it writes carries "server_time" (unless `serverTimeMs` is negative); messages carry
// the same time as "created_at". Tests get a fixed time, a server run by hand sets `clock`.
//
// Switches, per test, per connection or per request type: `silent`, refused connections
// (`setRefusing`), connections closed at once, `behaviours` by request type (silence, delay,
// refusal, a dropped connection at the N-th request, repeated or pairwise swapped replies, short
// chunks, a rewrite of the reply), `throttleBytes` for slow delivery, explicit sends of any bytes
// (malformed and oversize lines), "ready" with any capability values (version 3, wrong types).
// Every line received is recorded in `received`, every line written in `sent`. It never loops
// on its own: each action answers a line, a test call or a single-shot or throttle timer that
// stops when its work is done.
class FakeChatServer : public QObject
{
    Q_OBJECT

public:
    struct Received
    {
        int connection = 0;
        QByteArray raw; // without the line feed
        QJsonObject message; // empty when the line is not a JSON object
        QString type;
    };

    struct Sent
    {
        int connection = 0;
        QByteArray raw; // without the line feed
        QString type;   // empty for raw bytes
    };

    // What "ready" announces. A key whose value is undefined is left out.
    struct Capabilities
    {
        QJsonValue version = 2;
        bool userPing = true;
        bool separateChatChannels = true;
        bool messageReplies = true;
        bool channelHistory = true;
        bool musicV1 = true;
        bool messageDelete = true;
        bool thumbnails = true;
        bool historyForward = true;
        bool historyAvailable = true; // roster replies only
        QJsonValue fileChunkBytes = 16384;
        QJsonValue fileWindow = 1;
        QJsonObject extra; // merged into "ready" last: unknown keys, wrong types
    };

    // How the requests of one type are answered.
    struct Behaviour
    {
        int connection = 0;   // only on this connection; 0: every connection
        bool silent = false;  // recorded, not answered
        int delayMs = 0;      // the reply waits this long
        bool refuse = false;  // "ok": false, "error" or "profile_error" instead of the answer
        int dropAt = 0;       // the N-th such request (counted per connection) closes the connection unanswered
        int repeat = 1;       // every reply written this many times
        bool swapPairs = false; // replies held and written in swapped pairs (the later one first)
        bool swapWaits = false; // a held reply waits for the next one however long (else 300 ms at most)
        int swapLimit = 0;      // only this many pairs are swapped; 0: every pair
        int swapped = 0;        // pairs written swapped so far
        qint64 chunkLimit = 0;  // "file_get": at most this many bytes per chunk; 0: as asked
        // Last word on the reply (after the defaults above): may change or replace it.
        std::function<QJsonObject(const QJsonObject& reply, const QJsonObject& request)> rewrite;
    };

    struct Connection
    {
        int id = 0;
        QPointer<QTcpSocket> socket;
        QByteArray buffer;
        QByteArray outgoing;  // held back by the throttle
        bool authenticated = false;
        bool observer = false; // sent a roster request
        bool rosterAnswered = false; // an observer that is ready for events
        QString channel;       // "chat", "media", "browse", "browse_media"
        QString room;
        QString session;
        QString nickname;
        QString upload;        // id of the file being uploaded on this connection
        QHash<QString, int> requests; // count per type
        QList<Sent> swapHeld;         // a reply waiting for the next one of its type
    };

    struct StoredFile
    {
        QString name;
        qint64 size = 0;
        QString sha256;
        QByteArray data;
        bool complete = false;
    };

    explicit FakeChatServer(QObject* parent = nullptr);
    ~FakeChatServer() override;

    // Listens on 127.0.0.1 unless told otherwise (port 0: any free port).
    bool start(quint16 port = 0, const QHostAddress& address = QHostAddress(QHostAddress::LocalHost));
    QString host() const { return listenAddress.toString(); }
    quint16 port() const { return listenPort; }
    // While refusing, nothing listens on the port: connection attempts are refused.
    bool setRefusing(bool refusing);

    // Behaviour switches.
    Capabilities capabilities;
    QHash<QString, Behaviour> behaviours; // by request "type"
    bool silent = false;           // takes lines in (recorded) and answers nothing
    bool closeOnConnect = false;   // accepts and closes at once
    bool answerPings = true;
    std::function<bool(const QString& session)> acceptAuth; // empty: every non-empty session
    int historyPageSize = 50;
    int throttleBytes = 0;         // at most this many bytes per 10 ms to each connection; 0: no limit
    qint64 serverTimeMs = 1700000000000;
    std::function<qint64()> clock; // set: the server's time comes from it (a server run by hand), not serverTimeMs
    QString refusalReason = QStringLiteral("Отказано сервером");
    QSet<QString> moderators;      // nicknames that may edit rooms, move members, delete any message
    QString rightsRefusal = QStringLiteral("Недостаточно прав");
    bool postUploads = true;       // a finished upload becomes a message with its attachment
    bool recordFileData = true;    // false: recorded "file_chunk" and "file_reply" lines keep no data (bulk runs)
    bool keepRecords = true;       // false: `received` and `sent` stay empty (a long run by hand would only grow them)
    // The users of a room for "roster" replies; unset: `rosters`.
    std::function<QJsonArray(const QString& room)> rosterOf;
    // Takes a "music_*" request (connection id, the request) before the default relay to the
    // room; true when it answered it. The fake music relay installs one.
    std::function<bool(int connection, const QJsonObject& request)> musicHandler;

    // Profiles. With `keepProfiles`, an accepted "profile_register" is kept as a real server keeps
    // it: the profile {"nickname", "about", "avatar", "id"} answers "profile" requests for its
    // nickname and for every earlier nickname of the same profile id (with "lookup_name", the name
    // asked for), and the user is listed in the directory under the display name `displayNames`
    // holds for the profile id (the nickname when none).
    bool keepProfiles = false;
    // With `keepProfiles`: the refusal of a registration whose nickname another profile holds.
    QString nameInUseReason = QStringLiteral("Имя уже занято");
    QHash<QString, QString> displayNames; // profile id -> display name

    // Content.
    QJsonArray rooms;                    // entries {"id", "name", "voiceBitrate"}
    QHash<QString, QJsonArray> rosters;  // room id -> users
    QJsonArray directory;                // "all_users"
    std::function<QJsonArray()> directoryOf; // set: "all_users" comes from it instead of `directory`
    QHash<QString, QString> nicknames;   // session -> nickname
    QHash<QString, QJsonObject> profiles; // nickname -> profile
    QHash<QString, QByteArray> thumbnails; // nickname -> jpeg
    QJsonArray channelLog;               // "channel_history" entries
    QHash<QString, StoredFile> files;    // id -> file (uploads in progress too)

    // Messages of a room, by id. Ids are shared by all rooms and only grow.
    QMap<qint64, QJsonObject>& messagesOf(const QString& room) { return history[room]; }
    // Stores `count` messages from `nickname` ("message 1", ...) without announcing them.
    void generateHistory(const QString& room, int count, const QString& nickname = QStringLiteral("bob"));
    // Stores one message and, when `announce`, sends it to the room's chat connections.
    QJsonObject postMessage(const QString& room, const QString& nickname, const QString& body, bool announce = true,
                            const QJsonObject& attachment = {});
    // Puts a complete file into the store; returns its chat attachment.
    QJsonObject addFile(const QString& name, const QByteArray& data, qint64 expiresAt = 0);
    static QJsonObject attachmentOf(const QString& id, const StoredFile& file, qint64 expiresAt = 0);

    // Explicit sends ("server_time" added unless present or switched off).
    void send(int connection, QJsonObject event);
    void sendRaw(int connection, const QByteArray& bytes);
    // To every authenticated connection on the chat or browse channel of `room`.
    void sendToRoom(const QString& room, const QJsonObject& event, int except = 0);
    // Closes a connection (abort: nothing queued goes out).
    void dropConnection(int connection);
    void dropAll();

    // Observation.
    QList<Received> received;
    QList<Sent> sent;
    QList<Received> receivedOfType(const QString& type, int connection = 0) const;
    int countOf(const QString& type, int connection = 0) const;
    QJsonObject lastOf(const QString& type, int connection = 0) const;
    // Waits (bounded) until `count` lines of `type` have arrived.
    bool waitForCount(const QString& type, int count, int timeoutMs = 5000);
    // Connections ever accepted, and those still open.
    int connectionsAccepted() const { return nextConnection - 1; }
    QList<int> openConnections() const;
    int lastConnection() const { return nextConnection - 1; }
    const Connection* connection(int id) const;
    bool waitForConnections(int accepted, int timeoutMs = 5000);
    // The open connection whose client end has this local port; 0 when none.
    int connectionByPeerPort(quint16 port) const;
    // JSON lines written to a connection so far (raw sends not counted), for settling.
    int objectLinesWritten(int connection) const { return objectLines.value(connection); }
    // Bytes still held by the throttle or a delay, over all connections.
    bool idle() const;

signals:
    void lineReceived(const testsupport::FakeChatServer::Received& line);
    void connectionOpened(int connection);

private:
    void accept();
    void readFrom(int id);
    void handle(Connection& c, const Received& line);
    void reply(Connection& c, const QJsonObject& request, QJsonObject answer);
    void writeLine(const Sent& line);
    void writeBytes(Connection& c, const QByteArray& bytes);
    void pump();
    Behaviour* behaviourFor(const Connection& c, const QString& type);
    QJsonObject stamped(QJsonObject event) const;
    qint64 now() const;
    QJsonObject readyEvent() const;
    QJsonObject historyPage(const QString& room, const QJsonObject& request) const;
    QJsonObject fileReply(Connection& c, const QString& type, const QJsonObject& request, qint64 chunkLimit);
    void sendToRoomEveryone(const QString& room, const QJsonObject& event, bool observersToo);
    void sendToEveryone(const QJsonObject& event);
    void keepProfile(const QJsonObject& registration);
    QJsonObject profileReply(const QString& nickname) const;
    // False (and the refusal answered) when `c` may not do `request`.
    bool permitted(Connection& c, const QJsonObject& request, const QString& type);

    QTcpServer* server = nullptr;
    QTimer* throttleTimer = nullptr;
    quint16 listenPort = 0;
    QHostAddress listenAddress{QHostAddress::LocalHost};
    QHash<int, Connection> connections;
    QHash<int, int> objectLines;
    QHash<QString, QMap<qint64, QJsonObject>> history;
    qint64 nextMessageId = 1;
    int nextConnection = 1;
    int delayed = 0;
    QByteArray splice; // base64 chunk data for the reply being built
};

} // namespace testsupport
