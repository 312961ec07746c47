#include "ui/mainwindow.h"

#include "app/app_folders.h"
#include "app/diagnostics.h"
#include "build_config.h"
#include "chat/chat_client.h"
#include "chat/chat_view.h"
#include "session/pellwick_controller.h"
#include "ui_mainwindow.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QGuiApplication>
#include <QIcon>
#include <QNetworkAccessManager>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QStatusBar>
#include <QTimer>
#include <QUuid>

namespace {

// Empty when this build has no update server: checks stay off.
QUrl updateManifestUrlOfThisBuild()
{
    const QString host = QStringLiteral(QUORLANE_UPDATE_HOST);
    return host.isEmpty() ? QUrl() : QUrl(QStringLiteral("https://%1/pellwick/latest.json").arg(host));
}

} // namespace

MainWindow::MainWindow(QWidget* parent, Pellwick_Controller* controllerArg, bool testModeArg, QString settingsDir)
    : QMainWindow(parent)
    , testMode(testModeArg)
    , ui(new Ui::MainWindow)
{
    ui->setupUi(this);
    setWindowIcon(QIcon(QStringLiteral(":/icons/quorlane.ico")));

    if (testMode) {
        settingsPath = QCoreApplication::applicationDirPath() + QStringLiteral("/settings.json");
        settingsReady = true;
    } else if (!settingsDir.isEmpty()) {
        settingsPath = QDir(settingsDir).absoluteFilePath(QStringLiteral("settings.json"));
    } else {
        const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
        settingsPath = data + QStringLiteral("/Quorlane/settings.json");
        legacySettingsPaths = {data + QStringLiteral("/Ostrevan/settings.json"),
                               QDir::homePath() + QStringLiteral("/WTPellwick/settings.json")};
    }

    controller = controllerArg ? controllerArg : new Pellwick_Controller(nullptr, !testMode, {});
    networkManager = new QNetworkAccessManager(this);

    chatView = new ChatView(this);
    ui->chatLayout->addWidget(chatView);
    chatClient = new ChatClient(this);

    setupWorkspace();
    wireSession();
    connect(chatView, &ChatView::downloadLocationsChanged, this, &MainWindow::SaveSettings);

    if (!testMode) {
        const QString host = controller->serverAddress.toString();
        chatClient->room = roomId;
        chatClient->observe(host, controller->serverPort, false);
        chatView->observe(host, controller->serverPort);
        loadSettings();
        // A fresh profile gets its identity once; an existing one is never replaced.
        if (settingsReady && profileId.isEmpty() && profileSecret.isEmpty()) {
            profileId = QUuid::createUuid().toString(QUuid::WithoutBraces);
            profileSecret = QUuid::createUuid().toString(QUuid::WithoutBraces) + QUuid::createUuid().toString(QUuid::WithoutBraces);
            SaveSettings();
        }
    }

    controller->setRoom(roomId);
    chatClient->room = roomId;
    chatView->setRoom(roomId, roomName);

    diagnosticsFolder = AppFolders::folder(AppFolders::Kind::Diagnostics);
    auto* diagnosticsButton = new QPushButton(QStringLiteral("Диагностика"), this);
    diagnosticsButton->setObjectName(QStringLiteral("diagnosticsButton"));
    diagnosticsButton->setToolTip(QStringLiteral("Сохранить версию, устройства и настройки трансляции без сообщений и токенов"));
    statusBar()->addPermanentWidget(diagnosticsButton);
    connect(diagnosticsButton, &QPushButton::clicked, this, [this] {
        QJsonObject report = Diagnostics::snapshot();
        report.insert(QStringLiteral("stream_fps"), streamFps);
        report.insert(QStringLiteral("stream_quality"), streamQuality);
        report.insert(QStringLiteral("encoder_preference"), streamEncoder);
        report.insert(QStringLiteral("noise_suppression"), noiseSuppression);
        report.insert(QStringLiteral("mic_muted"), controller->micMuted);
        report.insert(QStringLiteral("deafened"), controller->deafened);

        const QString path = diagnosticsFolder + QStringLiteral("/report-") +
                             QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz")) + QStringLiteral(".json");
        if (QDir().mkpath(diagnosticsFolder) && Diagnostics::writeReport(path, report)) {
            statusBar()->showMessage(QStringLiteral("Диагностика сохранена: %1").arg(path));
            statusBar()->setToolTip(path);
        } else {
            statusBar()->showMessage(QStringLiteral("Не удалось сохранить диагностику"));
            statusBar()->setToolTip(QString());
        }
    });

    if (!testMode) {
        startUpdateChecks(updateManifestUrlOfThisBuild());
        setAudioDevicesFromSettings();
        createSoundEffects();
        watchAudioDevices();
    }
    applyLoadedVolumes();
    controller->setStreamBitrate(streamBitrate);
    controller->setStreamAudioEnabled(streamAudio);

    setMinimumSize(1060, 720);
    if (!testMode)
        enableQuorlaneInterface();
}

MainWindow::~MainWindow()
{
    shutdownShell();
    delete controller;
    controller = nullptr;
    delete ui;
    ui = nullptr;
}
