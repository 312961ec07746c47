#pragma once

#include "app/monotonic_clock.h"
#include "app/settings_keys.h"

#include <QAudioDevice>
#include <QByteArray>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMainWindow>
#include <QPoint>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <unordered_set>

class ChatClient;
class ChatView;
class Pellwick_Controller;
class QNetworkAccessManager;
class QNetworkReply;
class QProgressDialog;
class QPushButton;
class QSystemTrayIcon;
class QTabWidget;
class QTimer;
class QuorlaneShell;
class UserListWidget;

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
    // Starts a voice connection as the nickname in the form. The chat server's profile
    // registration is not there yet, so the request goes to the controller directly.
    void beginConnection(bool reuseProfile);
    bool SaveSettings();
    void applyLoadedVolumes();
    void setAudioDevicesFromSettings();
    void syncAliases();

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

    Pellwick_Controller* controller = nullptr;
    ChatView* chatView = nullptr;
    ChatClient* chatClient = nullptr;
    Ui::MainWindow* ui = nullptr;

    // Workspace, own stream and the widget shell (mainwindow_workspace.cpp).
    // The tab widget that holds the chat view and the own preview; docked stream windows join it.
    void setupWorkspace();
    // The rooms rail: "lobby" first, then the chat server's named rooms in its order.
    void setRoomButtons(const QJsonArray& rooms);
    bool configureStream();
    void startStopStream(bool start);
    void closeOwnPreview();
    void editProfile();
    QList<QPushButton*> roomButtons;
    QPushButton* createRoomButton = nullptr;
    QTabWidget* workspaceTabs = nullptr;
    QPointer<QWidget> ownPreview;
    QuorlaneShell* shell = nullptr;

    // Session surface the shell mirrors (mainwindow_session.cpp): a stand-in that keeps the
    // members and the participant rows, until the session part of the window lands.
    void wireSession();
    QString userLabel(const QString& nickname) const;
    void connectToServer();
    void disconnectFromServer();
    void switchRoom(const QString& id, const QString& name);
    void muteMic(bool muted);
    void muteAll(bool deafened);
    void onUserJoined(const QString& nickname);
    void onUserLeft(const QString& nickname);
    void onUserStreaming(const QString& nickname, bool streaming);
    void showUserContextMenu(QString nickname, bool streaming, QPoint globalPos);
    void onInputDeviceChanged(const QAudioDevice& device);
    void onOutputDeviceChanged(const QAudioDevice& device);
    void onMicVolumeChanged(float gain);
    void onOutputVolumeChanged(float gain);
    std::unordered_set<QString> members;
    QHash<QString, QByteArray> avatars;
    QJsonArray directory;
    UserListWidget* userList = nullptr;
    QSystemTrayIcon* trayIcon = nullptr;
    qint64 connectGeneration = 0;
    bool reconnectAfterSwitch = false;

signals:
    void sendConnectionRequest(QString nickname);
    void sendDisconnectRequest();
    void sendShowStreamRequest(QString streamer, QString watcher);
    void sendUnshowStreamRequest(QString streamer, QString watcher);
    void sendMicVolume(float gain);
    void sendMasterVolume(float gain);
    void updateStatusChanged();

public slots:
    void onConnected();
    void onDisconnected();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void playExitSound(std::function<void()> done);
    void onReconnecting(int delayMs);
};
