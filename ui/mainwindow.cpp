#include "ui/mainwindow.h"

#include "app/diagnostics.h"
#include "chat/chat_client.h"
#include "chat/chat_view.h"
#include "session/pellwick_controller.h"
#include "ui_mainwindow.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QGuiApplication>
#include <QNetworkAccessManager>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QStatusBar>
#include <QTimer>
#include <QUuid>

MainWindow::MainWindow(QWidget* parent, Pellwick_Controller* controllerArg, bool testModeArg, QString settingsDir)
    : QMainWindow(parent)
    , testMode(testModeArg)
    , ui(new Ui::MainWindow)
{
    ui->setupUi(this);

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

    connect(this, &MainWindow::sendConnectionRequest, controller, &Pellwick_Controller::onConnectionRequest);
    connect(this, &MainWindow::sendDisconnectRequest, controller, &Pellwick_Controller::onDisconnectRequest);
    connect(controller, &Pellwick_Controller::ConnectionApproved, this, &MainWindow::onConnected);
    connect(controller, &Pellwick_Controller::Disconnected, this, &MainWindow::onDisconnected);
    connect(controller, &Pellwick_Controller::Reconnecting, this, &MainWindow::onReconnecting);
    connect(ui->ConnectButton, &QPushButton::clicked, this, [this] {
        if (connected || connecting)
            emit sendDisconnectRequest();
        else
            beginConnection(false);
    });
    connect(ui->nickNameEdit, &QLineEdit::returnPressed, this, [this] {
        if (!connected && !connecting)
            beginConnection(false);
    });
    connect(this, &MainWindow::sendDisconnectRequest, chatView, &ChatView::closeSession);
    connect(this, &MainWindow::sendMicVolume, controller, &Pellwick_Controller::onSetMicVolume);
    connect(this, &MainWindow::sendMasterVolume, controller, &Pellwick_Controller::onSetMasterVolume);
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

    diagnosticsFolder = QCoreApplication::applicationDirPath() + QStringLiteral("/diagnostics");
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

    if (!testMode)
        setAudioDevicesFromSettings();
    applyLoadedVolumes();
    controller->setStreamBitrate(streamBitrate);
    controller->setStreamAudioEnabled(streamAudio);

    setMinimumSize(1060, 720);
}

MainWindow::~MainWindow()
{
    delete controller;
    delete ui;
}

void MainWindow::beginConnection(bool)
{
    if (closing)
        return;
    if (!testMode && !SaveSettings())
        return;
    const QString name = ui->nickNameEdit->text().trimmed();
    static const QRegularExpression forbidden(QStringLiteral("[\\s\\p{C}]"),
                                              QRegularExpression::UseUnicodePropertiesOption);
    // An unpaired surrogate would make the expression report no match at all: check UTF-16 first.
    const bool wellFormed = QString::fromUtf8(name.toUtf8()) == name;
    if (name.isEmpty() || name.size() > 32 || !wellFormed || forbidden.match(name).hasMatch()) {
        statusBar()->showMessage(QStringLiteral("Никнейм: 1–32 символа без пробелов и управляющих знаков"));
        ui->nickNameEdit->setFocus();
        return;
    }
    ui->nickNameEdit->setText(name);
    connecting = true;
    ui->ConnectButton->setText(QStringLiteral("Отменить"));
    ui->nickNameEdit->setEnabled(false);
    ui->connectionStatus->setText(QStringLiteral("Подключение…"));
    controller->setProfile(profileId, profileSecret);
    emit sendConnectionRequest(name);
}

void MainWindow::onConnected()
{
    connecting = false;
    ui->connectionStatus->setText(QStringLiteral("●  Голос подключён"));
    ui->connectionStatus->setStyleSheet(QStringLiteral("color: #3ddc97; font-weight: 600;"));
    statusBar()->showMessage(QStringLiteral("Вы в комнате %1").arg(roomName));
    connected = true;
    ui->ConnectButton->setText(QStringLiteral("Отключиться"));
    ui->nickNameEdit->setEnabled(false);
}

void MainWindow::onDisconnected()
{
    statusBar()->showMessage(connecting ? QStringLiteral("Не удалось подключиться. Проверьте соединение и никнейм.")
                                        : QStringLiteral("Вы отключились от комнаты"));
    connecting = false;
    connected = false;
    ui->connectionStatus->setText(QStringLiteral("Не подключено"));
    ui->connectionStatus->setStyleSheet(QStringLiteral("color: #b5bac1; font-weight: 600;"));
    ui->ConnectButton->setText(QStringLiteral("Подключиться"));
    ui->nickNameEdit->setEnabled(true);
}

void MainWindow::onReconnecting(int delayMs)
{
    connecting = true;
    ui->nickNameEdit->setEnabled(false);
    ui->ConnectButton->setText(QStringLiteral("Отменить"));
    ui->connectionStatus->setText(QStringLiteral("Повтор подключения через %1 с…").arg(delayMs / 1000));
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    if (readyToQuit) {
        event->accept();
        if (!testMode)
            QCoreApplication::quit();
        return;
    }
    if (closing) {
        event->ignore();
        return;
    }
    closing = true;
    if (!testMode)
        QGuiApplication::setQuitOnLastWindowClosed(false);

    SaveSettings();
    controller->onDisconnectRequest();
    if (testMode) {
        readyToQuit = true;
        event->accept();
        return;
    }
    event->ignore();
    setEnabled(false);
    playExitSound([this] {
        readyToQuit = true;
        close();
    });
}

void MainWindow::playExitSound(std::function<void()> done)
{
    // No leave sound exists yet: finish from the event loop, as after a silent sound.
    QTimer::singleShot(0, this, std::move(done));
}
