#pragma once

#include "app/monotonic_clock.h"
#include "app/settings_keys.h"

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

// The state holder of the client: its members mirror the settings keys and the session.
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    // Takes ownership of `controller`; with null it makes its own. Never fails.
    MainWindow(QWidget* parent, Pellwick_Controller* controller, bool testMode, QString settingsDir);
    ~MainWindow() override;

    void loadSettings();
    bool SaveSettings();
    void applyLoadedVolumes();

    // Session, members and the user menu (mainwindow_session.cpp).
    void beginConnection(bool reuseProfile);
    void connectToServer();
    void switchRoom(const QString& id, const QString& name);
    void disconnectFromServer();
    void updateMembers();
    void addUser(const QString& nickname);
    void deleteUser(const QString& nickname);
    void applyRoster(const QJsonArray& users);
    QString userLabel(const QString& nickname) const;
    QByteArray connectionProfileFingerprint() const;
    void syncAliases();
    // The "Новая комната" dialog behind the rooms rail's "createRoom" button.
    void createRoom();
    void editProfile();

    // Chrome, tray, sounds and placement (mainwindow_chrome.cpp).
    void setupWorkspace();
    void closeOwnPreview();
    void createSoundEffects();
    void playStartupSound();
    void stopStartupSound();
    void enableQuorlaneInterface();
    void restoreWindowPosition();
    void playExitSound(std::function<void()> done);
    // Plays `effect` on the chosen output at notificationVolume / 100, unless deafened.
    void playNotification(QSoundEffect* effect);
    // The output device whose id is outputDeviceId, else the default output.
    QAudioDevice chosenOutputDevice() const;
    // Ends the application once the close sequence is over (tests replace it).
    std::function<void()> quitApplication;

    // Audio devices and volumes (mainwindow_audio.cpp).
    void setAudioDevicesFromSettings();
    void refreshAudioDevices();
    // The classic "Настройки" dialog (what the settings button opens without the shell).
    void openClassicConfiguration();
    // Follows device changes: Qt's device lists and the audio server's events.
    void watchAudioDevices();
    // Index of the device a stored (id, description) pair selects in `devices`, -1 for none.
    static int matchStoredDevice(const QList<std::pair<QByteArray, QString>>& devices, const QByteArray& id,
                                 const QString& description);
    // Stored percent of a gain: times 100, rounded half away from zero, clamped to 0..200.
    static int volumePercent(float gain);

    // Update check and hand-off to the update helper.
    void startUpdateChecks(const QUrl& manifestUrl);
    void checkForUpdates();
    void requestUpdateManifest(const QUrl& manifestUrl);
    void processUpdateManifest(QNetworkReply* reply);
    QJsonObject updateStatus() const;
    void installAvailableUpdate();
    bool startAutomaticUpdate(const QString& repositoryUrl);
    void awaitUpdateHelper(const QString& handoffPath, QProgressDialog* dialog);
    void closeForUpdate();

    // Rooms rail (mainwindow_workspace.cpp).
    // The rooms rail: "lobby" first, then the chat server's named rooms in its order.
    void setRoomButtons(const QJsonArray& rooms);
    QList<QPushButton*> roomButtons;
    QPushButton* createRoomButton = nullptr;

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

    // Settings keys, at their defaults until loaded.
    bool noiseSuppression = SettingKeys::noiseSuppression.fallback;
    int noiseMode = SettingKeys::noiseMode.fallback;
    int noiseStrength = SettingKeys::noiseStrength.fallback;
    int transmissionMode = SettingKeys::transmissionMode.fallback;
    bool autoSensitivity = SettingKeys::autoSensitivity.fallback;
    int voiceThreshold = SettingKeys::voiceThreshold.fallback;
    QString pttKey = SettingKeys::pttKey.defaultValue();
    int pttRelease = SettingKeys::pttRelease.fallback;
    bool agcEnabled = SettingKeys::agcEnabled.fallback;
    bool limiterEnabled = SettingKeys::limiterEnabled.fallback;
    bool echoEnabled = SettingKeys::echoEnabled.fallback;
    int micVolume = SettingKeys::micVolume.fallback;
    int outputVolume = SettingKeys::outputVolume.fallback;
    QString micro;
    QString headph;
    QByteArray inputDeviceId;
    QByteArray outputDeviceId;
    bool startupSound = SettingKeys::startupSound.fallback;
    bool joinNotifications = SettingKeys::joinNotifications.fallback;
    bool leaveNotifications = SettingKeys::leaveNotifications.fallback;
    bool streamNotifications = SettingKeys::streamNotifications.fallback;
    int notificationVolume = SettingKeys::notificationVolume.fallback;
    QJsonObject customSounds;
    QString roomId = SettingKeys::roomId.defaultValue();
    QString roomName = SettingKeys::roomName.defaultValue();
    QString profileId;
    QString profileSecret;
    QString profileAbout;
    QByteArray profileAvatar;
    int streamQuality = SettingKeys::streamQuality.fallback;
    int streamFps = SettingKeys::streamFps.fallback;
    QString streamEncoder = SettingKeys::streamEncoder.defaultValue();
    QString streamScreen;
    int streamBitrate = SettingKeys::streamBitrate.fallback;
    bool streamAudio = SettingKeys::streamAudio.fallback;
    QSet<QString> mutedUsers;
    QHash<QString, int> userVolumes;
    QJsonObject userAliases;
    QJsonObject profilePreferences;
    QJsonObject overlayProfiles;
    QJsonObject musicPreferences;

    QString settingsPath;
    QStringList legacySettingsPaths;
    QString settingsError;
    bool settingsReady = false;
    bool testMode = false;

    // Update state, all idle until update checks run.
    QUrl updateManifestUrl;
    QTimer* updateTimer = nullptr;
    bool updateCheckInFlight = false;
    bool updateInstalling = false;
    QString availableUpdateVersion;
    QString updateRepositoryUrl;
    QString updateError;
    qint64 updateLastChecked = 0;
    QNetworkAccessManager* networkManager = nullptr;
    // Where the update tools are found and what the helper is told to restart; tests point them
    // at a folder of their own, as they drive the clocks and the request time-out.
    QString updateApplicationDir;
    QString updateApplicationPath;
    int updateTransferTimeoutMs = 15000;
    MonotonicClock updateClock = monotonicNowMs;
    std::function<qint64()> updateWallClock;

    // Where the diagnostics button writes its reports: "diagnostics" next to the executable.
    QString diagnosticsFolder;

    bool exitRequested = false;
    bool connecting = false;
    bool connected = false;
    bool closing = false;
    bool readyToQuit = false;

    // Session and members.
    bool chatReady = false;
    bool connectAfterRegistration = false;
    bool profileEditPending = false;
    std::unordered_set<QString> members;
    QSet<QString> streamers;
    QHash<QString, QString> identities;
    QHash<QString, QString> displayNames;
    QHash<QString, QByteArray> avatars;
    QJsonArray directory;
    QJsonObject pendingProfile;
    QByteArray registeredFingerprint;
    QByteArray pendingFingerprint;
    qint64 connectGeneration = 0;
    QElapsedTimer channelSwitchTimer;
    UserListWidget* userList = nullptr;

    // Chrome, tray and sounds.
    QTabWidget* workspaceTabs = nullptr;
    QPointer<QWidget> ownPreview;
    QSystemTrayIcon* trayIcon = nullptr;
    QSoundEffect* joinEffect = nullptr;
    QSoundEffect* leaveEffect = nullptr;
    QSoundEffect* streamEffect = nullptr;
    QSoundEffect* startupEffect = nullptr;
    QSoundEffect* pingEffect = nullptr;
    bool startupSoundPlayed = false;
    QuorlaneShell* shell = nullptr;
    QRect placementGeometry;
    QString placementScreen;
    bool placementMaximized = false;
    bool placementMinimized = false;
    bool placementRestoring = false;

    // Device watching (not in test mode unless a test asks).
    QMediaDevices* mediaDevices = nullptr;
    platform::AudioDeviceWatcher* deviceWatcher = nullptr;

    Pellwick_Controller* controller = nullptr;
    ChatView* chatView = nullptr;
    ChatClient* chatClient = nullptr;
    Ui::MainWindow* ui = nullptr;

signals:
    void sendConnectionRequest(QString nickname);
    void sendDisconnectRequest();
    void sendMicVolume(float gain);
    void sendMasterVolume(float gain);
    void sendShowStreamRequest(QString streamer, QString watcher);
    void sendUnshowStreamRequest(QString streamer, QString watcher);
    void sendUserVolume(QString nickname, float gain);
    void updateStatusChanged();

public slots:
    void onConnected();
    void onDisconnected();
    void onUserJoined(QString nickname);
    void onUserLeft(QString nickname);
    void onUserStartedStream(QString nickname);
    void onUserStoppedStream(QString nickname);
    void updateAudioButtons(bool micMuted, bool deafened);
    void muteMic(bool muted);
    void muteAll(bool deafened);
    void showUserContextMenu(QString nickname, bool streaming, QPoint globalPos);
    void onMicVolumeChanged(float gain);
    void onOutputVolumeChanged(float gain);
    void onInputDeviceChanged(QAudioDevice device);
    void onOutputDeviceChanged(QAudioDevice device);
    void openConfiguration();

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool nativeEvent(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    void wireSession();
    void onReconnecting(int delayMs);
    void onStreamingError(const QString& text);
    void onChatReadyChanged(bool ready);
    void onProfileReady();
    void onProfileRejected(const QString& reason);
    void onStreamEncoderChanged(const QString& backend, bool fallback);
    void onWorkspaceTabClose(int index);
    void onNoiseSuppressionSwitched(bool enabled);
    bool shellHidesToTray();
    void shutdownShell();
    void createTrayIcon();
};
