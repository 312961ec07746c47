#pragma once

#include "app/monotonic_clock.h"

#include <QHash>
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTextCharFormat>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <memory>

class ChatClient;
class QLabel;
class QLineEdit;
class QMimeData;
class QMovie;
class QPushButton;
class QTemporaryDir;
class QTextBrowser;
class QTimer;

// Time passed since the last restart on a clock that tests drive: the view's server clock.
class ElapsedClock
{
public:
    explicit ElapsedClock(MonotonicClock clock = {});
    void restart();
    void invalidate() { valid = false; }
    bool isValid() const { return valid; }
    qint64 elapsed() const;

private:
    MonotonicClock clock;
    qint64 startedAt = 0;
    bool valid = false;
};

// The chat panel of one room: the room title, the message view, the input row and a status
// line, and behind it the client's message store of at most 200 messages, paged from the
// server's history both ways, with the unread marker and the scroll targets the web page
// follows; the files of the room (uploads, downloads, the viewer) and the inline image previews.
// It owns the room's chat connection and a media connection for previews. GUI thread only.
//
// Members are public where other code reads or writes them directly (the web bridge, the main
// window, tests).
class ChatView : public QWidget
{
    Q_OBJECT

public:
    static constexpr int MaxStored = 200;
    static constexpr int MaxBodyBytes = 4000;
    static constexpr int MaxQueuedUploads = 20;
    static constexpr qint64 MaxAvatarBytes = 131072;
    static constexpr qint64 MaxPreviewBytes = 10485760;
    static constexpr qint64 MaxDecodedPixels = 16000000;
    static constexpr int PreviewWindow = 24;
    // A message is purged once it is this much older than the server's clock (90 days less 1 ms).
    static constexpr qint64 PurgeAgeMs = 7775999999;

    // An empty clock means the steady clock; tests pass their own to drive the server clock.
    explicit ChatView(QWidget* parent = nullptr, MonotonicClock clock = {});
    ~ChatView() override;

    // Session and paging.
    void observe(const QString& host, quint16 port);
    void resetHistory();
    void loadOlder();
    void loadNewer();
    void jumpToLatest();
    void openUnread();
    void setReadingAnchor(qint64 id);
    void markChatRead(qint64 through);
    bool supportsUserPing() const;
    // The room's name in the title, the input's placeholder and the empty-room text; the history
    // stays (the server renamed the room, or told its real name for the seed one).
    void showRoomName(const QString& name);
    void pingUser(const QString& nickname);
    void insert(const QJsonObject& message);
    void trimHistory(bool dropOldest);
    bool eventFilter(QObject* watched, QEvent* event) override;

    // Drawing, links and avatars.
    void render();
    QString displayName(const QString& nickname) const;
    void setAvatar(const QString& nickname, const QByteArray& image);

    // Files.
    void sendFiles(const QStringList& paths);
    bool pasteFiles(const QMimeData* data);
    void sendNextFile();
    void cleanClipboardFiles();
    void beginTransfer(const QString& name, const QString& direction, qint64 size);
    void requestFile(qint64 messageId, bool open);
    void cancelFile();
    void retryFile();
    void hideTransfer();
    QString attachmentPath(const QJsonObject& attachment) const;
    void setDownloadLocations(const QJsonObject& locations);
    void openDownloaded(const QString& path);
    void setAudioMuted(bool muted);

    // Image previews.
    void queuePreviews();
    void loadPreview(const QString& id, const QString& path);

    // Store and paging state (read by the web bridge).
    QMap<qint64, QJsonObject> store;
    quint64 chatEpoch = 0;
    bool latest = true;
    // The member's last scroll left the panel at the end of the conversation (or he never
    // scrolled): live messages are followed there and count as seen.
    bool followingEnd = true;
    qint64 firstUnread = 0;
    qint64 lastLive = 0;
    qint64 readingAnchor = 0;
    qint64 pendingUnread = 0;
    bool jumpPending = false;
    qint64 scrollTarget = 0;
    quint64 scrollSerial = 0;
    bool historyPrepended = false;
    bool scrollToBottom = true;
    bool rendering = false;
    qint64 serverTime = 0;
    ElapsedClock serverClock;
    QString observeHost;
    quint16 observePort = 0;

    // Drawing.
    QString renderSignature;
    QHash<QString, QString> aliases;
    QHash<QString, QByteArray> avatarBytes;
    QHash<QString, QImage> avatars;
    QHash<QString, QPointer<QMovie>> avatarMovies;

    // Files.
    QJsonObject transferState;
    QStringList uploadQueue;
    bool uploading = false;
    QString lastUploadPath;
    qint64 lastDownloadId = 0;
    bool openAfterDownload = true;
    QString downloadsDir;
    QHash<QString, QString> downloadLocations;
    std::unique_ptr<QTemporaryDir> clipboardDir;
    QSet<QString> clipboardFiles;
    bool audioMuted = false;

    // Previews.
    bool autoPreviews = true;
    QString previewId;
    QHash<QString, QImage> previews;
    QHash<QString, QPointer<QMovie>> previewMovies;
    QSet<QString> previewsTried;

    // Connections.
    ChatClient* chatClient = nullptr;
    ChatClient* previewClient = nullptr;

    // Widgets.
    QLabel* titleLabel = nullptr;     // "chatTitle"
    QLabel* subtitleLabel = nullptr;  // the upper "chatStatus"
    QPushButton* olderButton = nullptr;  // "chatOlder"
    QPushButton* latestButton = nullptr; // "chatLatest"
    QLabel* emptyLabel = nullptr;        // "chatEmpty"
    QTextBrowser* messageView = nullptr; // "chatMessages"
    QPushButton* unreadButton = nullptr; // "chatUnread"
    QPushButton* attachButton = nullptr; // "chatAttach"
    // The attach button's file chooser (the system's by default); empty: cancelled. The page's
    // bridge routes it through its dialog stand-in.
    std::function<QString(QWidget* parent)> chooseAttachment;
    QPushButton* cancelFileButton = nullptr;
    QLineEdit* inputEdit = nullptr;      // "chatInput"
    QPushButton* sendButton = nullptr;   // "chatSend"
    QLabel* statusLine = nullptr;        // the lower "chatStatus"
    QTimer* renderTimer = nullptr;

public slots:
    void open(const QString& host, quint16 port, const QString& session);
    void closeSession();
    void setRoom(const QString& id, const QString& name);
    void receiveHistory(const QJsonArray& rows, bool more, bool latestPage);
    void receiveMessage(const QJsonObject& message);

signals:
    void userPingReceived(QString sender);
    void transferStateChanged();
    void mediaRequested(QString path);
    void downloadLocationsChanged();
    void userContextRequested(QString nickname, QPoint position);
    void roomsReceived(QJsonArray rooms);
    void movedToRoom(QString id, QString name);
    void profileReceived(QJsonObject profile);

private:
    void buildWidgets();
    void wire();
    void send();
    void onReadyChanged(bool ready);
    void onServerTime(qlonglong ms);
    void onMessagesRemoved(const QJsonArray& ids);
    void restoreUnreadMarker();
    void onDelivery(const QString& requestId, const QString& state, const QString& body);
    void onScroll(int value);
    void putBackPendingUnread();
    void scrollToMessage(qint64 id);

    void purgeAndExpire();
    QString buildSignature() const;
    void rebuildDocument();
    void registerCopyIcon();
    QImage avatarPicture(const QString& nickname);
    void onAnchorClicked(const QUrl& url);
    void onContextMenu(const QPoint& position);
    void openYoutube(const QUrl& url);
    void revealFile(const QString& path);

    void onTransferPhase(const QString& phase);
    void onTransferProgress(qlonglong done, qlonglong total);
    void onTransferFinished(bool success);
    void onTransferError(const QString& message);
    void onFileDownloaded(const QString& path);
    void setTransferStatus(const QString& status);
    bool transferInProgress() const;
    void dropTransfer();
    QString localPathOf(const QJsonObject& attachment) const;
    void showImageViewer(const QString& path);
    void showMediaViewer(const QString& path);

    void onPreviewDownloaded(const QString& path);
    void onPreviewFailed();
    void showPreviewFrame(const QString& id, QMovie* movie);

    MonotonicClock clock;
    QImage copyIcon;
    QTextCharFormat metaFormat;
    QTextCharFormat nameFormat;
    QTextCharFormat bodyFormat;
    QTextCharFormat linkFormat;
    QHash<QString, QImage> placeholders; // drawn once per nickname
    // What the current signature was built from (shared copies).
    QMap<qint64, QJsonObject> signedStore;
    QHash<QString, QString> signedAliases;
    QStringList signedPreviews;
};
