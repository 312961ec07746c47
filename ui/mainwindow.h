#pragma once

#include "app/monotonic_clock.h"
#include "app/settings_keys.h"
#include "video/screen_capturer.h"

#include <QAudioDevice>
#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QMainWindow>
#include <QPixmap>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <memory>
#include <unordered_set>

class ChatClient;
class ChatView;
class Pellwick_Controller;
class QNetworkAccessManager;
class QMediaDevices;
class QNetworkReply;
class QProgressDialog;
class QPushButton;
class QSoundEffect;
class QSystemTrayIcon;
class QTabWidget;
class QTimer;
class QuorlaneShell;
class UserListWidget;
namespace platform {
class AudioDeviceWatcher;
}

namespace Ui {
class MainWindow;
}

// The state holder of the client: its members mirror the settings keys and the session. Both
// faces (the classic widgets and the shell) and the page state read them directly.
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    // Takes ownership of `controller`; with null it makes its own. Never fails.
    MainWindow(QWidget* parent, Pellwick_Controller* controller, bool testMode, QString settingsDir);
    ~MainWindow() override;

    // The state, in the order it comes to life. "Saved" members are settings keys of the same name.
    QHash<QString, QString> identities;    // nickname -> profile id of other users
    QHash<QString, QString> displayNames;  // nickname -> display name
    QHash<QString, QJsonObject> remoteAudio; // nickname -> {"micMuted", "deafened"} of other users
    bool exitRequested = false;
    bool closing = false;
    bool readyToQuit = false;
    QJsonObject userAliases; // saved: profile id (or nickname) -> alias
    QHash<QString, QByteArray> avatars; // nickname -> avatar image bytes
    QJsonArray directory;               // the chat server's last user directory, as received
    QJsonArray rooms;                   // the last room list applied, as received
    QRect placementGeometry;
    QString placementScreen;
    bool placementMaximized = false;
    bool placementMinimized = false;
    bool placementRestoring = false;
    QSoundEffect* streamEffect = nullptr;
    QSet<QString> streamers;
    QJsonObject profilePreferences; // saved: profile id -> {"volume", "muted"}
    QByteArray registeredFingerprint;
    QByteArray pendingFingerprint;
    qint64 connectGeneration = 0;
    QElapsedTimer channelSwitchTimer;
    QString roomId = SettingKeys::roomId.defaultValue();
    QString roomName = SettingKeys::roomName.defaultValue();
    QList<QPushButton*> roomButtons;
    QPushButton* createRoomButton = nullptr;
    QString profileId;
    QString profileSecret;
    QString profileAbout;
    QByteArray profileAvatar;
    bool connectAfterRegistration = false;
    QJsonObject pendingProfile;
    bool profileEditPending = false;
    // The session came back by the automatic reconnect: the profile is registered once more.
    bool registerAfterOutage = false;
    // The connect generation of a rejoin under an edited name that waits for the old session's end.
    qint64 rejoinGeneration = 0;
    // Streams watched when that rejoin began: watched again once the new session is approved.
    QStringList rejoinWatched;
    // A registration went unanswered while the chat server could not be reached: it is sent again
    // once the server is back, and the attempt or edit it serves waits for that answer.
    bool registrationWaits = false;
    // The status text of the last registration that failed, taken down once the server is back.
    QString registrationFailure;
    QTabWidget* workspaceTabs = nullptr;
    QPointer<QWidget> ownPreview;
    QSystemTrayIcon* trayIcon = nullptr;
    QMediaDevices* mediaDevices = nullptr;
    QByteArray inputDeviceId;
    QByteArray outputDeviceId;
    QSet<QString> mutedUsers;
    int streamBitrate = SettingKeys::streamBitrate.fallback;
    bool streamAudio = SettingKeys::streamAudio.fallback;
    QSoundEffect* joinEffect = nullptr;
    QSoundEffect* pingEffect = nullptr;
    QSoundEffect* startupEffect = nullptr;
    bool startupSound = SettingKeys::startupSound.fallback;
    bool startupSoundPlayed = false;
    bool joinNotifications = SettingKeys::joinNotifications.fallback;
    bool testMode = false;
    bool connecting = false;
    bool connected = false;
    Ui::MainWindow* ui = nullptr;
    ChatView* chatView = nullptr;
    ChatClient* chatClient = nullptr;
    bool chatReady = false;
    Pellwick_Controller* controller = nullptr;
    UserListWidget* userList = nullptr;
    std::unordered_set<QString> members;
    bool noiseSuppression = SettingKeys::noiseSuppression.fallback;
    QJsonObject overlayProfiles;
    QJsonObject musicPreferences;
    int noiseMode = SettingKeys::noiseMode.fallback;
    int noiseStrength = SettingKeys::noiseStrength.fallback;
    int transmissionMode = SettingKeys::transmissionMode.fallback;
    int voiceThreshold = SettingKeys::voiceThreshold.fallback;
    int pttRelease = SettingKeys::pttRelease.fallback;
    bool autoSensitivity = SettingKeys::autoSensitivity.fallback;
    QString pttKey = SettingKeys::pttKey.defaultValue();
    bool agcEnabled = SettingKeys::agcEnabled.fallback;
    bool limiterEnabled = SettingKeys::limiterEnabled.fallback;
    bool echoEnabled = SettingKeys::echoEnabled.fallback;
    bool leaveNotifications = SettingKeys::leaveNotifications.fallback;
    bool streamNotifications = SettingKeys::streamNotifications.fallback;
    int notificationVolume = SettingKeys::notificationVolume.fallback;
    QJsonObject customSounds; // saved: "join", "leave", "stream", "ping" -> file path
    QSoundEffect* leaveEffect = nullptr;
    QuorlaneShell* shell = nullptr;
    QString micro;  // saved: input device description
    QString headph; // saved: output device description
    int micVolume = SettingKeys::micVolume.fallback;
    int outputVolume = SettingKeys::outputVolume.fallback;
    QHash<QString, int> userVolumes; // saved: nickname -> percent 0..200
    QString settingsPath;
    QString settingsError;
    // Set when the settings could not be loaded: the error, the file and what the member can do.
    // Both faces show it from the start until the client ends.
    QString settingsProblem;
    QStringList legacySettingsPaths;
    bool settingsReady = false;
    int streamQuality = SettingKeys::streamQuality.fallback;
    int streamFps = SettingKeys::streamFps.fallback;
    QString streamEncoder = SettingKeys::streamEncoder.defaultValue();
    QString streamScreen;
    QNetworkAccessManager* updateNetwork = nullptr;
    QTimer* updateTimer = nullptr;
    QUrl updateManifestUrl;
    bool updateCheckInFlight = false;
    bool updateInstalling = false;
    QString availableUpdateVersion;
    QString updateRepositoryUrl;
    QString updateError;
    qint64 updateLastChecked = 0;

    // Beside the state: the Linux device watcher, where reports go, and what tests replace.
    platform::AudioDeviceWatcher* deviceWatcher = nullptr;
    // Where the diagnostics button writes its reports: "diagnostics" next to the executable when
    // that is writable (AppFolders). Chosen by reportFolder() on first use, as finding out writes
    // a probe file; set beforehand, it is kept.
    QString diagnosticsFolder;
    QString reportFolder();
    // Ends the application once the close sequence is over (tests replace it).
    std::function<void()> quitApplication;
    // Where the update tools are found and what the helper is told to restart; tests point them
    // at a folder of their own, as they drive the clocks and the request time-out.
    QString updateApplicationDir;
    QString updateApplicationPath;
    int updateTransferTimeoutMs = 15000;
    MonotonicClock updateClock = monotonicNowMs;
    std::function<qint64()> updateWallClock;
    // The profile dialog's picture chooser (the system's file dialog by default); empty: cancelled.
    std::function<QString(QWidget* parent)> chooseAvatarFile;

    // Settings file (mainwindow_settings.cpp).
    void loadSettings();
    bool SaveSettings();
    void applyLoadedVolumes();

    // Connection and presence (mainwindow_session.cpp).
    void beginConnection(bool reuseProfile);
    void connectToServer();
    void disconnectFromServer();
    void updateMembers();
    void addUser(const QString& nickname);
    void deleteUser(const QString& nickname);
    void applyRoster(const QJsonArray& users);
    void applyDirectory(const QJsonArray& users);
    void notifyUserPing(const QString& sender);
    QString userLabel(const QString& nickname) const;
    QByteArray connectionProfileFingerprint() const;

    // Rooms (mainwindow_rooms.cpp).
    void applyRooms(const QJsonArray& rooms);
    void switchRoom(const QString& id, const QString& name);
    // The "Новая комната" dialog behind the rail's "createRoom" button.
    void createRoom();

    // Identities, profiles and per-user preferences (mainwindow_identity.cpp).
    void syncAliases();
    void saveUserPreference(const QString& nickname);
    void editProfile();
    void applyEditedProfile(const QString& nickname, const QString& about, const QByteArray& avatar);

    // Chrome, tray, sounds and placement (mainwindow_chrome.cpp).
    void setupWorkspace();
    void closeOwnPreview();
    void createSoundEffects();
    void playStartupSound();
    void stopStartupSound();
    void enableQuorlaneInterface();
    void restoreWindowPosition();
    // A tray icon the user can see: made, shown, and a tray host on the desktop now.
    bool trayShown() const;
    // "Свернуть в трей": hidden behind the tray icon when one is shown, else minimised to the
    // taskbar, so the window can always be brought back.
    void minimizeToTray();
    void playExitSound(std::function<void()> done);
    // Plays `effect` at notificationVolume / 100, unless deafened.
    void playNotification(QSoundEffect* effect);
    // The output device whose id is outputDeviceId, else the default output.
    QAudioDevice chosenOutputDevice() const;

    // Audio devices and volumes (mainwindow_audio.cpp).
    void setAudioDevicesFromSettings();
    void refreshAudioDevices();
    // The audio server's current default of that direction as Qt lists it; Qt's own default
    // while the server has not said or Qt does not list that device yet.
    QAudioDevice defaultAudioDevice(QAudioDevice::Mode mode) const;
    // The classic "Настройки" dialog (what the settings button opens without the shell).
    void openClassicConfiguration();
    // Follows device changes: Qt's device lists and the audio server's events.
    void watchAudioDevices();
    // Index of the device a stored (id, description) pair selects in `devices`, -1 for none.
    static int matchStoredDevice(const QList<std::pair<QByteArray, QString>>& devices, const QByteArray& id,
                                 const QString& description);
    // Stored percent of a gain: times 100, rounded half away from zero, clamped to 0..200.
    static int volumePercent(float gain);

    // Update check and hand-off to the update helper (mainwindow_update.cpp).
    void startUpdateChecks(const QUrl& manifestUrl);
    void checkForUpdates();
    void requestUpdateManifest(const QUrl& manifestUrl);
    void processUpdateManifest(QNetworkReply* reply);
    QJsonObject updateStatus() const;
    void installAvailableUpdate();
    bool startAutomaticUpdate(const QString& repositoryUrl);
    void awaitUpdateHelper(const QString& handoffPath, QProgressDialog* dialog);
    void closeForUpdate();

    // The own stream: its settings dialog, start and stop, and the preview tab (mainwindow_stream.cpp).
    // The stream settings dialog (the shell's when there is one); true when accepted and applied.
    bool configureStream();
    void startStopStream(bool start);
    // Creates the "Ваш экран" tab, or makes it current when it exists.
    void showOwnPreview();
    // What the dialog's preview shows: the screen of that name (the last one so named; the
    // primary screen when none is or the name is empty), grabbed whole and fitted.
    static QPixmap grabStreamPreview(const QString& screenName);
    // A picture scaled to fit 480x270 with its proportions kept; null stays null.
    static QPixmap fitStreamPreview(const QPixmap& picture);
    static constexpr int StreamPreviewIntervalMs = 200;

signals:
    void userPingNotified(QString sender);
    void updateStatusChanged();
    void sendConnectionRequest(QString nickname);
    void sendDisconnectRequest();
    void sendMuteMicRequest();
    void sendMuteAllRequest();
    void sendShowStreamRequest(QString streamer, QString watcher);
    void sendUnshowStreamRequest(QString streamer, QString watcher);
    void startScreenCapture(Screen_Capturer::CaptureMode mode, WId window);
    void stopScreenCapture();
    void sendMuteUserRequest(QString nickname);
    void sendUserVolume(QString nickname, float gain);
    void sendMasterVolume(float gain);
    void sendMicVolume(float gain);

public slots:
    void onConnected();
    void onDisconnected();
    void onUserJoined(QString nickname);
    void onUserLeft(QString nickname);
    void onUserStartedStream(QString nickname);
    void onUserStoppedStream(QString nickname);
    void onInputDeviceChanged(QAudioDevice device);
    void onOutputDeviceChanged(QAudioDevice device);
    void openConfiguration();
    void onUserVolumeChanged(QString nickname, float gain);
    void onMicVolumeChanged(float gain);
    void onOutputVolumeChanged(float gain);
    void showUserContextMenu(QString nickname, bool streaming, QPoint globalPos);
    void applyUserIdentity(QString nickname, QString profileId);
    void showProfile(QJsonObject profile);
    void updateAudioButtons(bool micMuted, bool deafened);
    void muteMic(bool muted);
    void muteAll(bool deafened);

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool nativeEvent(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    // Construction steps (mainwindow.cpp).
    void buildForm();
    void placeChatView();
    void placeParticipantList();
    void placeSettingsButton();
    void arrangeSidebar();
    void buildRoomsRail();
    void writeDiagnosticsReport();
    // The profile registration the chat server gets for `nickname` and the stored profile.
    QJsonObject profileRegistration(const QString& nickname) const;

    void onConnectButton();
    void onReconnecting(int delayMs);
    void onStreamingError(const QString& text);
    void onChatReadyChanged(bool ready);
    void onProfileReady();
    void rejoinAsEditedName();
    void registerAgainAfterOutage();
    void onProfileRejected(const QString& reason);
    void onStreamEncoderChanged(const QString& backend, bool fallback);
    void onPublicName(const QString& nickname, const QString& display);
    void onRemoteAudioState(const QString& nickname, bool mic, bool deaf);
    void onProfileReceived(const QJsonObject& profile);
    void onMovedToRoom(const QString& id, const QString& name);
    void onWorkspaceTabClose(int index);
    void onNoiseSuppressionSwitched(bool enabled);
    void refreshRoomButtons();
    void editAlias(const QString& nickname);
    void setUserMuted(const QString& nickname, bool muted);
    bool shellHidesToTray();
    void shutdownShell();
    void createTrayIcon();

    // A roster or directory pass learns many identities at once: the alias map and the settings
    // file are brought up to date once, at its end, instead of once per entry.
    void beginIdentityBatch();
    void endIdentityBatch();
    int identityBatch = 0;
    bool identityAliasesDirty = false;
    bool identitySaveDue = false;
};
