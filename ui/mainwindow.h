#pragma once

#include "app/monotonic_clock.h"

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

    // Settings keys.
    bool noiseSuppression = true;
    int noiseMode = 2;
    int noiseStrength = 50;
    int transmissionMode = 0;
    bool autoSensitivity = true;
    int voiceThreshold = -45;
    QString pttKey = QStringLiteral("AltRight");
    int pttRelease = 200;
    bool agcEnabled = true;
    bool limiterEnabled = true;
    bool echoEnabled = false;
    int micVolume = 100;
    int outputVolume = 100;
    QString micro;
    QString headph;
    QByteArray inputDeviceId;
    QByteArray outputDeviceId;
    bool startupSound = true;
    bool joinNotifications = true;
    bool leaveNotifications = true;
    bool streamNotifications = true;
    int notificationVolume = 20;
    QJsonObject customSounds;
    QString roomId = QStringLiteral("lobby");
    QString roomName = QStringLiteral("Wendtrop");
    QString profileId;
    QString profileSecret;
    QString profileAbout;
    QByteArray profileAvatar;
    int streamQuality = 1;
    int streamFps = 30;
    QString streamEncoder = QStringLiteral("auto");
    QString streamScreen;
    int streamBitrate = 0;
    bool streamAudio = false;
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
    bool closing = false;
    bool readyToQuit = false;

    Pellwick_Controller* controller = nullptr;
    ChatView* chatView = nullptr;
    ChatClient* chatClient = nullptr;
    Ui::MainWindow* ui = nullptr;

signals:
    void sendDisconnectRequest();
    void sendMicVolume(float gain);
    void sendMasterVolume(float gain);
    void updateStatusChanged();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void playExitSound(std::function<void()> done);
};
