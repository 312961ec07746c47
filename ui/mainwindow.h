#pragma once

#include "app/monotonic_clock.h"
#include "app/settings_keys.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QMainWindow>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>

class ChatClient;
class ChatView;
class Pellwick_Controller;
class QNetworkAccessManager;
class QNetworkReply;
class QProgressDialog;
class QPushButton;
class QTimer;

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

signals:
    void sendConnectionRequest(QString nickname);
    void sendDisconnectRequest();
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
