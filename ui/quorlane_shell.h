#pragma once

#include <QByteArray>
#include <QHash>
#include <QImage>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class ChatClient;
class ChatView;
class FilePlayer;
class GameOverlay;
class MainWindow;
class MediaProxy;
class MusicController;
class QuorlaneWebView;
class CaptureSources;
class VoiceMonitor;
class QLabel;
class QPushButton;
class QTimer;
class QVBoxLayout;
class QWidget;
class QuorlaneStreamCard;
namespace platform {
class KeepAwake;
}

// The client's modern surface on top of MainWindow. The widget half takes the main window's
// classic central widget out of the window (it stays alive, hidden, and the shell mirrors and
// clicks it) and shows rooms with their members, the chat, a column of stream cards and a
// profile bar. It keeps no session state of its own: a 300 ms refresh mirrors the main window
// and the controller.
// The bridge half (webui/quorlane_shell_*.cpp) puts the local page in the widget shell's place,
// publishes the page state to it and turns its page actions into native calls.
// GUI thread only.
class QuorlaneShell : public QObject
{
public:
    // Built once, last, by MainWindow's constructor (never in test mode).
    explicit QuorlaneShell(MainWindow* window);
    ~QuorlaneShell() override;

    // One refresh pass: keep-awake, mirrors, the rooms list, the stream column.
    void refresh();
    // Releases the keep-awake request and deletes what the web half made; called first by
    // MainWindow's destructor.
    void shutdown();
    // The stream settings dialog (modal); true when accepted (values stored, applied, saved).
    bool configureStream();
    // The voice settings dialog (non-modal, one more each call).
    void openVoiceSettings();

    // Bridge half (webui/). Until the web interface is enabled there is no page and these idle.
    void enableWebInterface();
    void publishWebState();
    void publishFrame(const QString& name, const QImage& image);
    // A received audio or video file to play (ChatView::mediaRequested); makes the file player
    // on first use.
    void openFile(const QString& path, const QString& title = QString());
    void watch(const QString& name, bool on);
    bool requestClose();
    void leaveInlineFullscreen();
    // Viewers and inline fullscreen (webui/quorlane_shell_streams_web.cpp).
    void openViewer(const QString& name, bool fullscreen);
    void enterInlineFullscreen(const QString& name);
    void webAction(const QJsonObject& action);
    void previewChannel(const QString& id);
    ChatView* displayedChat() const;
    // The dispatch row a page action's name reaches (1..79; 7 for every name beginning "music"),
    // 0 for none; and the name of a row.
    static int actionRow(const QString& name);
    static QString actionName(int row);
    // The row the last page action ran (0: ignored); tests and the fuzzer read it.
    int lastActionRow = 0;
    // The page's microphone check (webui/quorlane_shell_voice_monitor.cpp): start replaces a
    // running check, update applies options in place or restarts on other devices.
    void startVoiceMonitor(const QJsonObject& options, bool listening);
    void stopVoiceMonitor();
    void updateVoiceMonitor(const QJsonObject& options);
    // The profile form's avatar between its page actions; empty: no avatar.
    QByteArray editedAvatar;

    // The periodic tasks, one run each (their timers call them).
    void profileSweep();
    void syncChatPaging();
    void thumbnailSweep();
    void onPreviewFrame(const QImage& frame);
    void onThumbnailReceived(const QString& nickname, const QByteArray& jpeg);
    void onSpeaking(const QString& name);

    // The rooms list's signature for the current state (each name length-prefixed, so names
    // holding the separators cannot make two states sign alike).
    QString roomsSignature(const QStringList& sortedMembers, const QStringList& liveStreamers) const;

    // Replaces the system keep-awake backend (tests count calls with a fake one).
    void setKeepAwakeBackend(std::unique_ptr<platform::KeepAwake> backend);
    // Replaces the wall clock (milliseconds since the epoch) and the single shots of the speaking
    // highlight, so tests drive both.
    std::function<qint64()> wallClock;
    std::function<void(int ms, QObject* context, std::function<void()> work)> singleShot;
    // The folder chooser of the voice dialog (the system's by default); empty result: cancelled.
    std::function<QString(QWidget* parent, const QString& title, const QString& start)> chooseFolder;

    // Widget half.
    bool keepAwake = false;

    // Bridge half, in the order the web interface uses them.
    ChatView* previewView = nullptr;
    QString previewRoom;
    QString previewRoomName;
    // Made by the web interface as children of the main window; deleted by shutdown.
    MusicController* music = nullptr;
    FilePlayer* filePlayer = nullptr; // made by openFile for the first file
    bool playsFiles = false;          // the web interface is on and not shut down
    GameOverlay* overlay = nullptr;
    MediaProxy* mediaProxy = nullptr;
    VoiceMonitor* voiceMonitor = nullptr;
    MainWindow* mainWindow = nullptr;
    QuorlaneWebView* webView = nullptr;
    QByteArray lastState;
    QHash<QString, QPointer<QuorlaneWebView>> viewers;
    QString inlineStream;
    QRect savedGeometry;
    QString savedScreen;
    bool savedMaximized = false;
    // The share picker's sources and previews; made with the page.
    CaptureSources* captureSources = nullptr;
    QHash<QString, QByteArray> sentAvatars;
    QHash<QString, QString> sentMedia;
    QHash<QString, double> pageFps;
    bool startupSent = false;

    // The main window's classic central widget, out of the window (never shown); deleted with
    // the shell, as a child of the window would be.
    std::unique_ptr<QWidget> classicForm;
    QWidget* shellWidget = nullptr;
    QWidget* roomsWidget = nullptr;
    // The rooms list as last built, the one child of roomsWidget; roomsLayout is its layout.
    QWidget* roomsPage = nullptr;
    QWidget* streamsWidget = nullptr;
    QVBoxLayout* roomsLayout = nullptr;
    QVBoxLayout* streamsLayout = nullptr;
    QLabel* roomTitle = nullptr;
    QLabel* statusLabel = nullptr;
    // What went wrong loading the settings, shown for the whole run; null when they loaded.
    QLabel* settingsProblemLabel = nullptr;
    QLabel* ownAvatar = nullptr;
    QPushButton* profileButton = nullptr;
    QPushButton* micButton = nullptr;
    QPushButton* headphonesButton = nullptr;
    QPushButton* settingsButton = nullptr;
    QPushButton* disconnectButton = nullptr;
    QPushButton* shareButton = nullptr;
    QString sidebarSignature;
    QHash<QString, QuorlaneStreamCard*> streamCards;
    QHash<QString, QPointer<QObject>> wiredWindows;

    QTimer* profileTimer = nullptr;
    QTimer* pagingTimer = nullptr;
    QTimer* thumbnailTimer = nullptr;
    QTimer* refreshTimer = nullptr;
    // How many times the rooms list was rebuilt (the benchmark and the tests read it).
    int roomsRebuilds = 0;

private:
    void buildSidebar(QWidget* sidebar);
    void buildStreamColumn(QWidget* streams);
    void buildProfileBar(QWidget* profile);
    void adoptChatView(ChatView* chat);
    void newRoomsPage();
    void rebuildRooms(const QStringList& sortedMembers, const QSet<QString>& liveStreamers, const QString& ownName);
    QWidget* memberRow(const QString& nickname, bool live, bool own);
    void roomClicked(const QString& id, const QString& name);
    void updateKeepAwake();
    void updateStreamColumn(const QSet<QString>& liveStreamers, const QString& ownName);
    void wireWindow(const QString& nickname, QuorlaneStreamCard* card, QObject* window);
    void openVolumePopup(const QString& nickname, QuorlaneStreamCard* card);
    void removeCard(const QString& nickname);
    void forgetPageFrames(const QString& name);
    // Bridge half.
    // `slot`: a notice of one source at a time (the status line, the chat connection); the page
    // shows its newest in place of the one before.
    // `stays`: the page keeps it until the user closes it.
    void pushNotice(const QString& text, const QString& slot = QString(), bool stays = false);
    void pushStatusNotice(const QString& text);
    void pushChatNotice(const QString& text, const ChatClient* client);
    void windowAction(const QString& name, const QJsonObject& action, ChatView* chat);
    void messageAction(const QString& name, const QJsonObject& action, ChatView* chat);
    // The families of chat, rooms and members; voice and sounds; profile and overlay
    // (webui/quorlane_shell_*_actions.cpp). Each takes the names of its family and returns false
    // for any other.
    bool chatAction(const QString& name, const QJsonObject& action, ChatView* chat);
    bool voiceAction(const QString& name, const QJsonObject& action);
    bool profileAction(const QString& name, const QJsonObject& action);
    void joinRoomFromPage(const QString& id);
    void memberAction(const QString& name, const QString& user, const QJsonObject& action);
    void saveVoice(const QJsonObject& options);
    void resetSound(const QString& sound);
    void chooseSound(const QString& sound);
    void streamAction(const QString& name, const QJsonObject& action);
    void viewerAction(QuorlaneWebView* viewer, const QString& name, const QJsonObject& action);
    void mediaPopout(const QJsonObject& action);
    void mergePreviewDownloads();
    void reopenPreview();
    QJsonObject buildState();
    QString ownName() const;
    // In a session (or reconnecting to one) while the server is out of reach.
    bool reconnecting() const;
    // A chat connection's error as the member is to read it now.
    QString chatErrorText(const QString& reported) const;
    void refreshOwnAvatar(const QString& own);
    void releaseKeepAwake();

    std::unique_ptr<platform::KeepAwake> keepAwakeBackend;
    int profilePosition = 0;
    // While the voice session is away on its own (the server went), each status text is shown
    // once; and while the chat connection is down, each of its errors: a retry repeats them.
    bool voiceOutage = false;
    QSet<QString> statusShown;
    QSet<QString> chatDownShown;
    bool serverAway = false;
    bool chatSessionUp = false;
    int thumbnailPosition = 0;
    qint64 lastOwnThumbnailMs = 0;
    qint64 ownPagePreviewSlot = -1; // the wall-clock interval of the last own picture sent to the page
    // Last hash of each avatar, with the bytes it was taken from: the same shared bytes hash alike.
    mutable QHash<QString, std::pair<QByteArray, size_t>> avatarHashes;
    // The avatar bytes the profile bar shows.
    QByteArray shownOwnAvatar;
};
