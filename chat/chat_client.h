#pragma once

#include "app/monotonic_clock.h"
#include "app/settings_keys.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTcpSocket>
#include <QTimer>

#include <memory>

class QSaveFile;

// One TCP connection to the chat server: one compact JSON object per line both ways. Requests
// are methods, server events are signals. It observes (no authentication, roster polling,
// endless reconnects) or is a session connection on the chat channel "chat", "media", "browse"
// or "browse_media", and runs at most one file transfer beside single media chunk reads.
//
// Everything runs on the thread that owns it. Receivers of its signals may close, reopen or
// start and cancel transfers from inside any signal; the client re-checks its state after every
// emit, and a generation counter disarms deferred steps of an earlier connection or transfer.
// Members are public for the owners that read or write them directly (room, ready, the mode,
// the capabilities, the socket) and for tests.
class ChatClient : public QObject
{
    Q_OBJECT

public:
    // One sent chat message awaiting its acknowledgement.
    struct Pending
    {
        QString body;        // as passed to sendMessage, not trimmed
        qint64 reply_to = 0; // 0 for none
        qint64 sentAt = -10000;
        int attempts = 0;
    };

    // What the server announced in "ready" (in observe mode in the roster reply); meaningful only
    // while the connection is ready.
    struct Capabilities
    {
        bool userPing = false;
        bool separateChatChannels = false;
        bool messageReplies = false;
        bool channelHistory = false;
        bool musicV1 = false;
        bool messageDelete = false;
        bool thumbnails = false;
        bool historyForward = false;
        bool historyAvailable = false;
        qint64 fileChunkBytes = 16384; // the chunk size C: 16384, 131072 or 524288
        int fileWindow = 1;            // the window W: 1..8, 1..2 for the largest chunks
    };

    static constexpr qint64 ReadBufferBytes = 0x100001;
    static constexpr qint64 MaxLineWithoutFeed = 0xFFFFF;
    static constexpr qint64 MaxOutgoingLine = 1048576;
    static constexpr qint64 MaxOutgoingQueue = 2097152;
    static constexpr int MaxPending = 20;
    static constexpr int MaxStaleProfileRequests = 16;
    static constexpr int MaxMessageBytes = 4000;
    static constexpr int MaxThumbnailBytes = 12000;

    // An empty clock means the steady clock; tests pass their own to drive the time-outs.
    explicit ChatClient(QObject* parent = nullptr, MonotonicClock clock = {});
    ~ChatClient() override;

    // Opening and closing (each open operation closes first).
    void observe(const QString& host, quint16 port, bool historyWanted);
    void open(const QString& host, quint16 port, const QString& session);
    bool openChannelFrom(const ChatClient& other, const QString& room);
    void openMediaFrom(const ChatClient& other);
    void close();

    // One compact JSON line; aborts the connection instead of sending an oversize line or
    // overfilling the socket's queue.
    void write(const QJsonObject& object);

    // Requests.
    QString sendMessage(const QString& text, qint64 replyTo);
    QString createRoom(const QString& name);
    void editRoom(const QString& id, const QString& name, const QString& description, bool remove, int voiceBitrate);
    void moveUser(const QString& nickname, const QString& room);
    void registerProfile(QJsonObject registration);
    void requestProfile(const QString& nickname);
    void publishThumbnail(const QByteArray& jpeg);
    void requestThumbnail(const QString& nickname);
    void deleteMessage(qint64 id);
    void checkMessages(const QJsonArray& ids);
    bool requestHistory(qint64 id, bool forward);
    bool history(qint64 beforeId);
    bool historyAfter(qint64 afterId);
    void refreshLiveHistory();
    void pingUser(const QString& target);
    void channelHistory(const QString& room, qint64 before);
    void musicCommand(QJsonObject message);

    // File transfer.
    bool sendFile(const QString& path);
    bool downloadFile(const QJsonObject& attachment, const QString& path);
    void cancelTransfer();
    void readMediaChunk(const QString& id, qlonglong offset);
    bool transferRunning() const;

    // The 500 ms step: time-outs, reconnects, keepalive, resends, roster poll.
    void tick();
    // Reads what the socket holds (up to the buffer's cap) and handles every complete line.
    void read();
    // Bytes as if they had come from the socket, through the same cap and line handling; for
    // tests and fuzzing without a peer.
    void feed(const QByteArray& bytes);

    qint64 nowMs() const { return clock() - clockStart; }

private:
    MonotonicClock clock;
    qint64 clockStart = 0;

public:
    QTcpSocket socket;
    QTimer timer;

    QString host;
    quint16 port = 0;
    QString session;
    QString room = SettingKeys::roomId.defaultValue(); // written by the owners before they open
    bool active = false;
    bool ready = false;
    bool observing = false;
    bool browse = false;
    bool media = false;
    bool historyWanted = false;
    int attempts = 0;
    qint64 attemptAt = 0;
    qint64 lastReceivedAt = 0;
    qint64 lastPingAt = 0;
    QByteArray readBuffer;

    QString rosterRequestId;
    qint64 rosterRequestAt = 0;

    QHash<QString, Pending> pending;

    // The registration whose answer counts: profileReady or profileRejected answer it alone, once.
    QString profileRequestId;
    qint64 profileRequestAt = 0;
    QJsonObject heldRegistration;
    // Registrations that went out and no longer count (replaced by a later one before their
    // answer came, or given up on): an answer to one of them is matched, dropped and changes
    // nothing. Only answers on the same connection can come: it is cleared when that one ends.
    QStringList staleProfileRequests;
    // Since the last registration the server took, one went out whose answer did not count: the
    // server may hold that one, whatever a refusal of a later one says.
    bool profileOutcomeUnsure = false;

    QString historyRequestId;
    qint64 historyRequestAt = 0;
    bool historyRequestForward = false;
    bool historyRequestLatest = false;
    bool catchUpRequest = false;
    bool catchingUp = false;
    bool historySeen = false;
    qint64 lastMessageId = 0;
    QString channelHistoryRequestId;

    Capabilities caps;

    // Transfer.
    QFile uploadFile;
    QCryptographicHash uploadHash{QCryptographicHash::Sha256};
    std::unique_ptr<QSaveFile> saveFile;
    QCryptographicHash downloadHash{QCryptographicHash::Sha256};
    QJsonObject transferAttachment;
    QString transferRequestId;
    QString transferId;
    QString downloadPath;
    QString mediaRequestId;
    qint64 transferDone = 0;
    qint64 transferTotal = 0;
    qint64 transferActivityAt = 0;
    quint64 transferGeneration = 0;
    qint64 nextOffset = 0;
    QHash<QString, qint64> inFlight;

    // Advanced whenever the connection is replaced or lost, so deferred steps and loops over
    // emits notice that the connection they ran for is gone.
    quint64 connectionGeneration = 0;

signals:
    void mediaChunkReceived(QJsonObject chunk, bool ok);
    void userPingReceived(QString sender);
    void userPingSent(QString target);
    void channelHistoryReceived(QJsonObject result);
    void transferPhase(QString phase);
    void musicReceived(QJsonObject message);
    void transferProgress(qlonglong done, qlonglong total);
    void fileDownloaded(QString path);
    void transferFinished(bool success);
    void roomsReceived(QJsonArray rooms);
    void roomCreated(QJsonObject room);
    void movedToRoom(QString id, QString name);
    void profileReady(QJsonObject profile);
    void profileRejected(QString reason);
    void profileReceived(QJsonObject profile);
    void readyChanged(bool ready);
    void rosterReceived(QJsonArray users);
    void directoryReceived(QJsonArray users);
    void thumbnailReceived(QString nickname, QByteArray jpeg);
    void messageReceived(QJsonObject message);
    void messagesRemoved(QJsonArray ids);
    void historyReceived(QJsonArray rows, bool more, bool latest);
    void deliveryChanged(QString requestId, QString state, QString body);
    void error(QString message);
    void serverTime(qlonglong utcMilliseconds);

private:
    // The common end of the open operations: where to, with which token, then the first attempt.
    void startConnection(const QString& newHost, quint16 newPort, const QString& newSession, const char* signature);
    void writeLine(const QByteArray& line);
    // `object` with "data" holding `data` in base64.
    void writeWithData(const QJsonObject& object, const QByteArray& data);
    void connectSocket();
    void onConnected();
    void onDisconnected();
    void onSocketError(QAbstractSocket::SocketError socketError);
    void abortConnection(const QString& reason);
    void splitLines();
    void handle(const QJsonObject& event);
    void handleRoster(const QJsonObject& event);
    void handleReady(const QJsonObject& event);
    void handleReadyEvent(const QString& type, const QJsonObject& event);
    void handleHistory(const QJsonObject& event);
    void reportMessage(const QJsonObject& message);
    void sendRoster();
    // The registration in flight stops counting: its answer, should it come, is dropped.
    void retireProfileRequest();
    void resendPending(qint64 now);
    QString chatChannel() const;
    bool sessionReady() const { return ready && !observing; }

    void hashUpload(quint64 generation);
    void advanceTransfer();
    void transferReply(const QJsonObject& reply);
    // With `data`, the request goes out with it as "data" in base64.
    void transferRequest(QJsonObject request, const QByteArray& data = {});
    // Ends a running transfer without reporting; true when one ran.
    bool stopTransfer();
    void scheduleAdvance(quint64 generation);

    bool reading = false;
    bool readScheduled = false;
};
