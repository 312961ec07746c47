// Construction of the main window: the form rearranged into the classic three columns, the parts
// it owns, the settings and the profile identity, and every connection between them, made once
// each in a fixed order.
#include "ui/mainwindow.h"

#include "app/app_folders.h"
#include "app/diagnostics.h"
#include "build_config.h"
#include "chat/chat_client.h"
#include "chat/chat_view.h"
#include "session/pellwick_controller.h"
#include "ui/main_window_style.h"
#include "ui/quorlane_shell.h"
#include "ui/user_list_widget.h"
#include "ui_mainwindow.h"
#include "webui/web_view_data.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMediaDevices>
#include <QNetworkAccessManager>
#include <QPushButton>
#include <QScrollArea>
#include <QStandardPaths>
#include <QStatusBar>
#include <QTextBrowser>
#include <QUuid>

namespace {

// Empty when this build has no update server: checks stay off.
QUrl updateManifestUrlOfThisBuild()
{
    // The host is a macro and so fixed when the program is built; it has to expand to a string
    // literal.
    const QString host = QStringLiteral(QUORLANE_UPDATE_HOST);
    return host.isEmpty() ? QUrl() : QUrl(QStringLiteral("https://%1/pellwick/latest.json").arg(host));
}

} // namespace

// The order of the steps matters. The form comes first because everything after it uses ui, and
// the participant list has to exist before the sidebar moves it. Settings are loaded before the
// room, volumes and stream options are handed to the controller, and the shell is enabled last,
// when all of this is in place. In test mode no server is observed, no settings are loaded and no
// update checks, sounds or shell are started.
MainWindow::MainWindow(QWidget* parent, Pellwick_Controller* controllerArg, bool testModeArg, QString settingsDir)
    : QMainWindow(parent)
    , testMode(testModeArg)
{
    // A controller passed in becomes the window's own: the destructor deletes it, so it must be on
    // the heap and the caller must not delete it.
    controller = controllerArg ? controllerArg : new Pellwick_Controller(nullptr, !testMode, {});
    updateNetwork = new QNetworkAccessManager(this);

    if (testMode) {
        // Test mode keeps its settings beside the executable and skips loadSettings, so the ready
        // flag is set by hand.
        settingsPath = QCoreApplication::applicationDirPath() + QStringLiteral("/settings.json");
        settingsReady = true;
    } else if (!settingsDir.isEmpty()) {
        // Made absolute here, so a relative folder does not start to mean another place if the
        // working directory changes later.
        settingsPath = QDir(settingsDir).absoluteFilePath(QStringLiteral("settings.json"));
    } else {
        const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
        settingsPath = data + QStringLiteral("/Quorlane/settings.json");
        // Only the default location gets these older paths; a folder named by the caller goes
        // without them.
        legacySettingsPaths = {data + QStringLiteral("/Ostrevan/settings.json"),
                               QDir::homePath() + QStringLiteral("/WTPellwick/settings.json")};
    }

    // Clients started side by side with settings of their own keep their browser data apart too.
    WebViewData::setSettingsFolder(testMode ? QString() : settingsDir);

    buildForm();

    placeChatView();
    connect(controller, &Pellwick_Controller::ChatSession, chatView, &ChatView::open);
    connect(controller, &Pellwick_Controller::Disconnected, chatView, &ChatView::closeSession);
    // The chat view is connected to this signal before the controller is. Direct connections run
    // in the order they were made, so the chat session closes before the controller handles the
    // request.
    connect(this, &MainWindow::sendDisconnectRequest, chatView, &ChatView::closeSession);

    placeParticipantList();
    placeSettingsButton();
    connect(ui->AudioSettingsButton, &QPushButton::clicked, this, &MainWindow::openConfiguration);
    arrangeSidebar();

    chatClient = new ChatClient(this);
    connect(controller, &Pellwick_Controller::UserIdentity, this, &MainWindow::applyUserIdentity);
    connect(chatClient, &ChatClient::profileReady, this, &MainWindow::onProfileReady);
    connect(chatClient, &ChatClient::profileRejected, this, &MainWindow::onProfileRejected);
    connect(chatView, &ChatView::profileReceived, this, &MainWindow::showProfile);
    connect(chatView, &ChatView::downloadLocationsChanged, this, &MainWindow::SaveSettings);
    connect(chatView, &ChatView::userPingReceived, this, &MainWindow::notifyUserPing);
    connect(chatView, &ChatView::userContextRequested, this,
            [this](const QString& nickname, const QPoint& position) { showUserContextMenu(nickname, false, position); });
    connect(chatClient, &ChatClient::profileReceived, this, &MainWindow::onProfileReceived);

    // Creates createRoomButton, so it has to run before the connection below.
    buildRoomsRail();
    connect(createRoomButton, &QPushButton::clicked, this, &MainWindow::createRoom);
    connect(chatClient, &ChatClient::roomsReceived, this, &MainWindow::applyRooms);
    // Room lists arrive from both the chat client and the chat view, and both end in the same
    // method.
    connect(chatView, &ChatView::roomsReceived, this, &MainWindow::applyRooms);
    // Queued: the move is handled on a later turn, after the chat view has finished with it.
    connect(chatView, &ChatView::movedToRoom, this, &MainWindow::onMovedToRoom, Qt::QueuedConnection);
    // Gives the rail one room to start with, before any server has sent a list.
    applyRooms(QJsonArray{QJsonObject{{QStringLiteral("id"), QStringLiteral("lobby")},
                                      {QStringLiteral("name"), SettingKeys::roomName.defaultValue()}}});

    connect(chatClient, &ChatClient::rosterReceived, this, &MainWindow::applyRoster);
    connect(chatClient, &ChatClient::directoryReceived, this, &MainWindow::applyDirectory);
    connect(chatClient, &ChatClient::readyChanged, this, &MainWindow::onChatReadyChanged);
    updateMembers();

    if (!testMode) {
        const QString host = controller->serverAddress.toString();
        // Set before observe, so the client already has a room when observing starts. The address
        // and port used here are those the controller holds before the settings are loaded.
        chatClient->room = roomId;
        chatClient->observe(host, controller->serverPort, false);
        chatView->observe(host, controller->serverPort);
        loadSettings();
        // A fresh profile gets its identity once; an existing one, even a half one, is kept.
        if (settingsReady && profileId.isEmpty() && profileSecret.isEmpty()) {
            profileId = QUuid::createUuid().toString(QUuid::WithoutBraces);
            // Two UUIDs of 36 characters are joined into a secret of 72.
            profileSecret = QUuid::createUuid().toString(QUuid::WithoutBraces) +
                            QUuid::createUuid().toString(QUuid::WithoutBraces);
            // Saved at once, so the next start finds this identity instead of making another. With
            // settings that are not ready, nothing is generated or written here.
            SaveSettings();
        }
    }

    // loadSettings may have changed the room since the client was given one above, so all three
    // parts are set to the same room now, in test mode too.
    controller->setRoom(roomId);
    chatClient->room = roomId;
    chatView->setRoom(roomId, roomName);

    ui->MuteMicButton->setCheckable(true);
    ui->MuteMicButton->setChecked(false);
    ui->MuteAllButton->setCheckable(true);
    ui->MuteAllButton->setChecked(false);
    connect(controller, &Pellwick_Controller::AudioStateChanged, this, &MainWindow::updateAudioButtons);
    // The signal tells of changes only, so the buttons are matched to the controller's present
    // state by a direct call.
    updateAudioButtons(controller->micMuted, controller->deafened);

    auto* diagnosticsButton = new QPushButton(QStringLiteral("Диагностика"), this);
    diagnosticsButton->setObjectName(QStringLiteral("diagnosticsButton"));
    diagnosticsButton->setToolTip(QStringLiteral("Сохранить версию, устройства и настройки трансляции без сообщений и токенов"));
    // A permanent widget stays visible while temporary status messages come and go.
    statusBar()->addPermanentWidget(diagnosticsButton, 0);
    connect(diagnosticsButton, &QPushButton::clicked, this, &MainWindow::writeDiagnosticsReport);

    ui->startStreamButton->setCheckable(true);
    ui->startStreamButton->setChecked(false);
    // Disabled from the start, as there is no connection yet to stream over.
    ui->startStreamButton->setEnabled(false);

    connect(controller, &Pellwick_Controller::StreamingError, this, &MainWindow::onStreamingError);
    connect(controller, &Pellwick_Controller::StreamEncoderChanged, this, &MainWindow::onStreamEncoderChanged);
    connect(userList, &UserListWidget::User_Context_Menu, this, &MainWindow::showUserContextMenu);
    connect(userList, &UserListWidget::User_Volume_Changed, this, &MainWindow::onUserVolumeChanged);
    connect(ui->ConnectButton, &QPushButton::clicked, this, &MainWindow::onConnectButton);
    // These buttons use clicked, not toggled: clicked does not fire on setChecked, so code that
    // sets a button to match the audio state does not run muteMic or muteAll again.
    connect(ui->MuteMicButton, &QPushButton::clicked, this, &MainWindow::muteMic);
    connect(ui->MuteAllButton, &QPushButton::clicked, this, &MainWindow::muteAll);
    connect(ui->startStreamButton, &QPushButton::clicked, this, &MainWindow::startStopStream);
    // From here the window's requests go to the controller as signals, and the controller's
    // answers come back in the group that starts with ConnectionApproved.
    connect(this, &MainWindow::sendDisconnectRequest, controller, &Pellwick_Controller::onDisconnectRequest);
    connect(this, &MainWindow::sendMuteMicRequest, controller, &Pellwick_Controller::onMuteMicRequest);
    connect(this, &MainWindow::sendMuteAllRequest, controller, &Pellwick_Controller::onMuteAllRequest);
    connect(this, &MainWindow::startScreenCapture, controller, &Pellwick_Controller::onStartScreenCapture);
    connect(this, &MainWindow::stopScreenCapture, controller, &Pellwick_Controller::onStopScreenCapture);
    connect(this, &MainWindow::sendShowStreamRequest, controller, &Pellwick_Controller::onStartWatching);
    connect(this, &MainWindow::sendUnshowStreamRequest, controller, &Pellwick_Controller::onStopWatching);
    connect(this, &MainWindow::sendMuteUserRequest, controller, &Pellwick_Controller::MuteUserRequest);
    connect(this, &MainWindow::sendConnectionRequest, controller, &Pellwick_Controller::onConnectionRequest);
    connect(this, &MainWindow::sendUserVolume, controller, &Pellwick_Controller::onSetUserVolume);
    connect(this, &MainWindow::sendMasterVolume, controller, &Pellwick_Controller::onSetMasterVolume);
    connect(this, &MainWindow::sendMicVolume, controller, &Pellwick_Controller::onSetMicVolume);
    connect(controller, &Pellwick_Controller::ConnectionApproved, this, &MainWindow::onConnected);
    connect(controller, &Pellwick_Controller::Disconnected, this, &MainWindow::onDisconnected);
    connect(controller, &Pellwick_Controller::Reconnecting, this, &MainWindow::onReconnecting);
    connect(controller, &Pellwick_Controller::PublicName, this, &MainWindow::onPublicName);
    connect(controller, &Pellwick_Controller::RemoteAudioState, this, &MainWindow::onRemoteAudioState);
    connect(controller, &Pellwick_Controller::Speaking, userList, &UserListWidget::Speaking);
    connect(controller, &Pellwick_Controller::UserJoined, this, &MainWindow::onUserJoined);
    connect(controller, &Pellwick_Controller::UserLeft, this, &MainWindow::onUserLeft);
    connect(controller, &Pellwick_Controller::UserStartedStream, this, &MainWindow::onUserStartedStream);
    connect(controller, &Pellwick_Controller::UserStoppedStream, this, &MainWindow::onUserStoppedStream);
    connect(controller, &Pellwick_Controller::InputDeviceChanged, this, &MainWindow::onInputDeviceChanged);
    connect(controller, &Pellwick_Controller::OutputDeviceChanged, this, &MainWindow::onOutputDeviceChanged);

    if (!testMode) {
        startUpdateChecks(updateManifestUrlOfThisBuild());
        // Comes after loadSettings and after the device connections above, so the stored choice is
        // known and a device change reported by the controller reaches its handler.
        setAudioDevicesFromSettings();
        createSoundEffects();
        watchAudioDevices();
    }

    // Enter starts a connection only when none is up or under way, so pressing it repeatedly does
    // not begin a second one.
    connect(ui->nickNameEdit, &QLineEdit::returnPressed, this, [this] {
        if (!connected && !connecting)
            beginConnection(false);
    });
    // Placed after the volume connections, because a signal sent before them would have reached
    // nobody.
    applyLoadedVolumes();
    controller->setStreamBitrate(streamBitrate);
    controller->setStreamAudioEnabled(streamAudio);
    connect(controller, &Pellwick_Controller::StreamAudioError, this,
            [this](const QString& text) { statusBar()->showMessage(text, 15000); });
    // Without a timeout this message stays until another replaces it, while the stream audio error
    // above goes after 15 seconds.
    connect(controller, &Pellwick_Controller::VoiceProcessingError, this,
            [this](const QString& text) { statusBar()->showMessage(text); });

    // The shell may already exist by now, and then it is not enabled a second time.
    if (!testMode && !shell)
        enableQuorlaneInterface();
}

MainWindow::~MainWindow()
{
    // The shell is shut down while the controller and the form are still alive. Child widgets such
    // as the chat view are destroyed only after this body, by the base class; the pointers are
    // cleared so that a check made then finds null, not a deleted object.
    shutdownShell();
    delete controller;
    controller = nullptr;
    delete ui;
    ui = nullptr;
}

void MainWindow::buildForm()
{
    ui = new Ui::MainWindow;
    ui->setupUi(this);
    setWindowIcon(QIcon(QStringLiteral(":/icons/quorlane.ico")));
    setMinimumSize(1060, 720);
    // In a normal run the shell replaces the form as the face, and this sheet with its own: the
    // form's widgets are not styled twice on the way (every widget made or moved under a window
    // with a sheet is restyled).
    if (testMode)
        setStyleSheet(mainWindowStyleSheet());
    ui->channelHint->setWordWrap(true);
    ui->membersHint->setWordWrap(true);
    // Text put here is shown letter for letter, even when it looks like markup.
    ui->connectionStatus->setTextFormat(Qt::PlainText);
    ui->nickNameEdit->setAccessibleName(QStringLiteral("Ваш никнейм"));
    ui->MuteMicButton->setToolTip(QStringLiteral("Отключить только свой микрофон"));
    ui->MuteAllButton->setToolTip(QStringLiteral("Отключить входящий звук и микрофон. Ручной мьют сохранится."));
    ui->startStreamButton->setToolTip(QStringLiteral("Выбрать экран, качество и частоту кадров"));
    statusBar()->showMessage(QStringLiteral("Quorlane  •  Общий чат, голос и трансляции"));
}

void MainWindow::placeChatView()
{
    chatView = new ChatView(this);
    // replaceWidget hands the old layout item to the caller, or null when the widget was not in
    // the layout. Deleting the item does not delete the widget it held.
    if (QLayoutItem* replaced = ui->horizontalLayout_3->replaceWidget(ui->textBrowser, chatView))
        delete replaced;
    // No layout manages the old browser any more, so it is hidden now and would otherwise stay
    // visible until the event loop deletes it. After that ui->textBrowser dangles and must not be
    // used.
    ui->textBrowser->hide();
    ui->textBrowser->deleteLater();
    setupWorkspace();
}

void MainWindow::placeParticipantList()
{
    userList = new UserListWidget(this);
    // The same exchange as for the text browser: the list view is deleted later, and its ui
    // pointer must not be used afterwards.
    if (QLayoutItem* replaced = ui->verticalLayout->replaceWidget(ui->ConnectedUsersListView, userList))
        delete replaced;
    ui->ConnectedUsersListView->hide();
    ui->ConnectedUsersListView->deleteLater();
    ui->voiceChannelsTitle->hide();
    // Hidden but left in its layout, where arrangeSidebar uses it as the marker for the member
    // list's place.
    ui->voiceChannel->hide();
    ui->membersHint->hide();
}

void MainWindow::placeSettingsButton()
{
    QPushButton* settings = ui->AudioSettingsButton;
    // Style rules and lookups by name have to use this new object name; the ui pointer keeps its
    // old one.
    settings->setObjectName(QStringLiteral("configurationButton"));
    settings->setText(QStringLiteral("⚙"));
    settings->setToolTip(QStringLiteral("Настройки"));
    // The visible text is only a symbol, so the name for screen readers is given separately.
    settings->setAccessibleName(QStringLiteral("Настройки"));
    makeRailButton(settings);
    ui->voiceLayout->removeWidget(settings);
    // Goes just before the last item of the rail: with 4 items it takes index 3 and the old last
    // one moves to 4.
    ui->railLayout->insertWidget(ui->railLayout->count() - 1, settings);
}

void MainWindow::arrangeSidebar()
{
    ui->textChannelsTitle->hide();
    ui->activeChannel->hide();
    ui->channelHint->hide();
    // A hidden widget keeps its index. With voiceChannel at 3, the title, hint and list go to 4, 5
    // and 6; were it not in the layout, indexOf would give -1 and they would start at the top.
    int at = ui->sidebarLayout->indexOf(ui->voiceChannel) + 1;
    for (QWidget* moved : {static_cast<QWidget*>(ui->membersTitle), static_cast<QWidget*>(ui->membersHint),
                           static_cast<QWidget*>(userList)}) {
        ui->verticalLayout->removeWidget(moved);
        // Inserting also moves the widget under the sidebar's parent. Only the user list has a
        // stretch, so it takes the spare height while the labels keep their own.
        ui->sidebarLayout->insertWidget(at++, moved, moved == userList ? 1 : 0);
    }
    // By now the title, hint and list no longer belong to this panel, so hiding it does not hide
    // them.
    ui->membersPanel->hide();
}

void MainWindow::buildRoomsRail()
{
    ui->brandBadge->hide();
    auto* scroll = new QScrollArea(ui->serverRail->parentWidget());
    scroll->setObjectName(QStringLiteral("roomScroll"));
    scroll->setWidgetResizable(true);
    scroll->setFixedWidth(86);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The scroll area takes the rail's place in the layout before setWidget makes the rail its
    // child; in the other order there would be no place left to take over.
    if (QLayoutItem* replaced = ui->rootLayout->replaceWidget(ui->serverRail, scroll))
        delete replaced;
    scroll->setWidget(ui->serverRail);
    // Keeps the rail at least as tall as its layout needs, so many rooms make it scroll instead of
    // squeezing the buttons.
    ui->railLayout->setSizeConstraint(QLayout::SetMinimumSize);

    createRoomButton = new QPushButton(QStringLiteral("+"), ui->serverRail);
    createRoomButton->setObjectName(QStringLiteral("createRoom"));
    makeRailButton(createRoomButton);
    createRoomButton->setToolTip(QStringLiteral("Создать комнату"));
    ui->railLayout->insertWidget(1, createRoomButton);
}

QString MainWindow::reportFolder()
{
    // Looked up on the first call and kept; a folder that was set beforehand is used as it is.
    if (diagnosticsFolder.isEmpty())
        diagnosticsFolder = AppFolders::folder(AppFolders::Kind::Diagnostics);
    return diagnosticsFolder;
}

void MainWindow::writeDiagnosticsReport()
{
    // The general snapshot comes first, then this window's stream and audio settings; insert
    // replaces a member of the same name.
    QJsonObject report = Diagnostics::snapshot();
    report.insert(QStringLiteral("stream_fps"), streamFps);
    report.insert(QStringLiteral("stream_quality"), streamQuality);
    report.insert(QStringLiteral("encoder_preference"), streamEncoder);
    report.insert(QStringLiteral("noise_suppression"), noiseSuppression);
    report.insert(QStringLiteral("mic_muted"), controller->micMuted);
    report.insert(QStringLiteral("deafened"), controller->deafened);

    const QString folder = reportFolder();
    // UTC down to the millisecond makes the names sort by time and keeps two reports from the same
    // second apart.
    const QString path = folder + QStringLiteral("/report-") +
                         QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz")) + QStringLiteral(".json");
    // mkpath also succeeds when the folder already exists; when it fails, no write is tried and
    // the failure message is shown.
    if (QDir().mkpath(folder) && Diagnostics::writeReport(path, report)) {
        statusBar()->showMessage(QStringLiteral("Диагностика сохранена: %1").arg(path));
        // The path stays readable in the tooltip after another message has replaced this one.
        statusBar()->setToolTip(path);
    } else {
        statusBar()->showMessage(QStringLiteral("Не удалось сохранить диагностику"));
        // Removes the path of an earlier report, which would otherwise look like the result of
        // this failed attempt.
        statusBar()->setToolTip(QString());
    }
}
