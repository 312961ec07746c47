// The session as the main window sees it: connecting and cancelling, the reactions to the
// controller and the main chat client, the members of the room, labels, the profile
// fingerprint and the per-user menu.
#include "ui/mainwindow.h"

#include "app/logger.h"
#include "chat/chat_client.h"
#include "chat/chat_view.h"
#include "session/pellwick_controller.h"
#include "ui/user_list_widget.h"
#include "ui_mainwindow.h"
#include "video/encoder_diagnostics.h"
#include "video/encoder_probe.h"

#include <QCryptographicHash>
#include <QInputDialog>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpression>
#include <QSlider>
#include <QSoundEffect>
#include <QStatusBar>
#include <QTimer>
#include <QWidgetAction>

namespace {

bool validNickname(const QString& name)
{
    static const QRegularExpression forbidden(QStringLiteral("[\\s\\p{C}]"),
                                              QRegularExpression::UseUnicodePropertiesOption);
    // An unpaired surrogate would make the expression report no match at all: check UTF-16 first.
    const bool wellFormed = QString::fromUtf8(name.toUtf8()) == name;
    return !name.isEmpty() && name.size() <= 32 && wellFormed && !forbidden.match(name).hasMatch();
}

QString encoderLabel(const QString& backend)
{
    if (backend == QLatin1String("h264_nvenc"))
        return QStringLiteral("NVIDIA NVENC");
    if (backend == QLatin1String("h264_qsv"))
        return QStringLiteral("Intel Quick Sync");
    if (backend == QLatin1String("h264_amf"))
        return QStringLiteral("AMD AMF");
    if (backend == QLatin1String("libx264"))
        return QStringLiteral("программный H.264");
    return backend;
}

// The classic audio buttons' pictures: a microphone or headphones, struck through when "on".
QIcon audioIcon(bool headphones, bool on)
{
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(on ? "#f37d87" : "#b8bdc8"), 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    if (headphones) {
        p.drawArc(QRectF(5, 5, 22, 24), 0, 180 * 16);
        p.drawRoundedRect(QRectF(5, 16, 5, 11), 2, 2);
        p.drawRoundedRect(QRectF(22, 16, 5, 11), 2, 2);
    } else {
        p.drawRoundedRect(QRectF(12, 4, 8, 15), 4, 4);
        p.drawArc(QRectF(8, 9, 16, 15), 180 * 16, 180 * 16);
        p.drawLine(QPointF(16, 24), QPointF(16, 28));
        p.drawLine(QPointF(11, 28), QPointF(21, 28));
    }
    if (on)
        p.drawLine(QPointF(4, 3), QPointF(28, 29));
    return QIcon(pixmap);
}

} // namespace

void MainWindow::wireSession()
{
    userList = new UserListWidget(this);
    userList->setObjectName(QStringLiteral("userList"));
    ui->chatLayout->addWidget(userList);

    connect(this, &MainWindow::sendConnectionRequest, controller, &Pellwick_Controller::onConnectionRequest);
    connect(this, &MainWindow::sendDisconnectRequest, controller, &Pellwick_Controller::onDisconnectRequest);
    connect(this, &MainWindow::sendDisconnectRequest, chatView, &ChatView::closeSession);
    connect(this, &MainWindow::sendShowStreamRequest, controller, &Pellwick_Controller::onStartWatching);
    connect(this, &MainWindow::sendUnshowStreamRequest, controller, &Pellwick_Controller::onStopWatching);
    connect(this, &MainWindow::sendUserVolume, controller, &Pellwick_Controller::onSetUserVolume);
    connect(this, &MainWindow::sendMicVolume, controller, &Pellwick_Controller::onSetMicVolume);
    connect(this, &MainWindow::sendMasterVolume, controller, &Pellwick_Controller::onSetMasterVolume);

    connect(controller, &Pellwick_Controller::ChatSession, chatView, &ChatView::open);
    connect(controller, &Pellwick_Controller::Disconnected, chatView, &ChatView::closeSession);
    connect(controller, &Pellwick_Controller::ConnectionApproved, this, &MainWindow::onConnected);
    connect(controller, &Pellwick_Controller::Disconnected, this, &MainWindow::onDisconnected);
    connect(controller, &Pellwick_Controller::Reconnecting, this, &MainWindow::onReconnecting);
    connect(controller, &Pellwick_Controller::VoiceProcessingError, this,
            [this](const QString& text) { statusBar()->showMessage(text); });
    connect(controller, &Pellwick_Controller::StreamAudioError, this,
            [this](const QString& text) { statusBar()->showMessage(text, 15000); });
    connect(controller, &Pellwick_Controller::StreamingError, this, &MainWindow::onStreamingError);
    connect(controller, &Pellwick_Controller::StreamEncoderChanged, this, &MainWindow::onStreamEncoderChanged);
    connect(controller, &Pellwick_Controller::AudioStateChanged, this, &MainWindow::updateAudioButtons);
    connect(controller, &Pellwick_Controller::UserJoined, this, &MainWindow::onUserJoined);
    connect(controller, &Pellwick_Controller::UserLeft, this, &MainWindow::onUserLeft);
    connect(controller, &Pellwick_Controller::UserStartedStream, this, &MainWindow::onUserStartedStream);
    connect(controller, &Pellwick_Controller::UserStoppedStream, this, &MainWindow::onUserStoppedStream);
    connect(controller, &Pellwick_Controller::Speaking, userList, &UserListWidget::Speaking);
    connect(controller, &Pellwick_Controller::InputDeviceChanged, this, &MainWindow::onInputDeviceChanged);
    connect(controller, &Pellwick_Controller::OutputDeviceChanged, this, &MainWindow::onOutputDeviceChanged);

    connect(chatClient, &ChatClient::readyChanged, this, &MainWindow::onChatReadyChanged);
    connect(chatClient, &ChatClient::profileReady, this, &MainWindow::onProfileReady);
    connect(chatClient, &ChatClient::profileRejected, this, &MainWindow::onProfileRejected);
    connect(chatClient, &ChatClient::rosterReceived, this, &MainWindow::applyRoster);
    connect(userList, &UserListWidget::User_Context_Menu, this, &MainWindow::showUserContextMenu);
    connect(chatView, &ChatView::userContextRequested, this,
            [this](const QString& nickname, const QPoint& position) { showUserContextMenu(nickname, false, position); });

    connect(ui->ConnectButton, &QPushButton::clicked, this, [this] {
        if (connected || connecting)
            disconnectFromServer();
        else
            beginConnection(false);
    });
    connect(ui->nickNameEdit, &QLineEdit::returnPressed, this, [this] {
        if (!connected && !connecting)
            beginConnection(false);
    });
    connect(ui->MuteMicButton, &QPushButton::clicked, this, &MainWindow::muteMic);
    connect(ui->MuteAllButton, &QPushButton::clicked, this, &MainWindow::muteAll);
    connect(ui->AudioSettingsButton, &QPushButton::clicked, this, &MainWindow::openConfiguration);
    ui->MuteMicButton->setCheckable(true);
    ui->MuteAllButton->setCheckable(true);
    updateAudioButtons(controller->micMuted, controller->deafened);
    updateMembers();
}

void MainWindow::connectToServer()
{
    beginConnection(false);
}

void MainWindow::beginConnection(bool reuseProfile)
{
    if (closing)
        return;
    if (!testMode && !SaveSettings())
        return;
    const QString name = ui->nickNameEdit->text().trimmed();
    if (!validNickname(name)) {
        statusBar()->showMessage(QStringLiteral("Никнейм: 1–32 символа без пробелов и управляющих знаков"));
        ui->nickNameEdit->setFocus();
        return;
    }
    ui->nickNameEdit->setText(name);
    members.clear();
    userList->Clear();
    updateMembers();
    connecting = true;
    ui->ConnectButton->setText(QStringLiteral("Отменить"));
    ui->nickNameEdit->setEnabled(false);
    ui->connectionStatus->setText(QStringLiteral("Подключение…"));

    if (testMode || reuseProfile) {
        if (channelSwitchTimer.isValid())
            logMethodLine(QStringLiteral("void MainWindow::beginConnection(bool)"),
                          QStringLiteral("Channel switch: UDP connect queued at %1 ms; profile reused=%2")
                              .arg(channelSwitchTimer.elapsed())
                              .arg(reuseProfile ? 1 : 0),
                          LogInfo);
        emit sendConnectionRequest(name);
        return;
    }
    connectAfterRegistration = true;
    pendingFingerprint = connectionProfileFingerprint();
    chatClient->registerProfile(QJsonObject{
        {QStringLiteral("profile_id"), profileId},
        {QStringLiteral("profile_secret"), profileSecret},
        {QStringLiteral("nickname"), name},
        {QStringLiteral("about"), profileAbout},
        {QStringLiteral("avatar"), QString::fromLatin1(profileAvatar.toBase64())},
    });
}

void MainWindow::switchRoom(const QString& id, const QString& name)
{
    if (id == roomId)
        return;
    bool reconnect = false;
    bool reuse = false;
    if (connected) {
        reconnect = true;
        reuse = !connectAfterRegistration && !profileEditPending && !registeredFingerprint.isEmpty()
                && connectionProfileFingerprint() == registeredFingerprint;
    } else if (connecting) {
        reconnect = true;
    }
    QElapsedTimer switchTimer;
    switchTimer.start();
    if (connected)
        controller->prepareRoomSwitch(id);
    ++connectGeneration;
    channelSwitchTimer.invalidate();
    connectAfterRegistration = false;
    emit sendDisconnectRequest();
    const qint64 generation = connectGeneration;
    channelSwitchTimer = switchTimer;

    roomId = id;
    roomName = name;
    controller->setRoom(id);
    chatClient->room = id;
    chatClient->observe(controller->serverAddress.toString(), controller->serverPort, false);
    chatView->setRoom(id, name);
    setWindowTitle(QStringLiteral("Quorlane • ") + name);
    SaveSettings();

    if (!reconnect)
        return;
    QTimer::singleShot(0, this, [this, generation, reuse] {
        if (generation != connectGeneration || closing)
            return;
        beginConnection(reuse && connectionProfileFingerprint() == registeredFingerprint);
    });
}

void MainWindow::onConnected()
{
    if (channelSwitchTimer.isValid()) {
        logMethodLine(QStringLiteral("void MainWindow::onConnected()"),
                      QStringLiteral("Channel switch: voice ready after %1 ms").arg(channelSwitchTimer.elapsed()), LogInfo);
        channelSwitchTimer.invalidate();
    }
    connecting = false;
    ui->connectionStatus->setText(QStringLiteral("●  Голос подключён"));
    ui->connectionStatus->setStyleSheet(QStringLiteral("color: #3ddc97; font-weight: 600;"));
    statusBar()->showMessage(QStringLiteral("Вы в комнате %1").arg(roomName));
    ui->startStreamButton->setEnabled(true);
    connected = true;
    ui->ConnectButton->setText(QStringLiteral("Отключиться"));
    addUser(ui->nickNameEdit->text());
    ui->nickNameEdit->setEnabled(false);
}

void MainWindow::onDisconnected()
{
    closeOwnPreview();
    statusBar()->showMessage(connecting ? QStringLiteral("Не удалось подключиться. Проверьте соединение и никнейм.")
                                        : QStringLiteral("Вы отключились от комнаты"));
    connecting = false;
    ui->connectionStatus->setText(QStringLiteral("Не подключено"));
    ui->connectionStatus->setStyleSheet(QStringLiteral("color: #b5bac1; font-weight: 600;"));
    ui->startStreamButton->setText(QStringLiteral("Показать экран"));
    ui->startStreamButton->setEnabled(false);
    ui->startStreamButton->setChecked(false);
    connected = false;
    ui->ConnectButton->setText(QStringLiteral("Подключиться"));
    deleteUser(ui->nickNameEdit->text());
    ui->nickNameEdit->setEnabled(true);
    members.clear();
    userList->Clear();
    updateMembers();
}

void MainWindow::disconnectFromServer()
{
    ++connectGeneration;
    channelSwitchTimer.invalidate();
    connectAfterRegistration = false;
    emit sendDisconnectRequest();
}

void MainWindow::onReconnecting(int delayMs)
{
    connecting = true;
    ui->nickNameEdit->setEnabled(false);
    ui->ConnectButton->setText(QStringLiteral("Отменить"));
    ui->connectionStatus->setText(QStringLiteral("Повтор подключения через %1 с…").arg(delayMs / 1000));
}

void MainWindow::onStreamingError(const QString& text)
{
    closeOwnPreview();
    ui->startStreamButton->setChecked(false);
    ui->startStreamButton->setText(QStringLiteral("Показать экран"));
    userList->Set_Streaming(controller->nickname, false);
    QMessageBox::warning(this, QStringLiteral("Трансляция"), text, QMessageBox::Ok);
}

void MainWindow::onStreamEncoderChanged(const QString& backend, bool fallback)
{
    userList->Set_Streaming(controller->nickname, true);
    // Under "auto" on a machine whose hardware encoders cannot open, software is the plan, not a failure.
    if (fallback && backend == QLatin1String("libx264") && EncoderProbe::shared()->fallbackIsFailure(streamEncoder))
        statusBar()->showMessage(EncoderDiagnostics::fallbackHint());
    else
        statusBar()->showMessage(QStringLiteral("Кодирование трансляции: %1").arg(encoderLabel(backend)));
}

void MainWindow::onChatReadyChanged(bool ready)
{
    chatReady = ready;
    if (!ready && !connected && !connecting) {
        members.clear();
        userList->Clear();
        updateMembers();
    }
}

void MainWindow::onProfileReady()
{
    registeredFingerprint = pendingFingerprint;
    pendingFingerprint.clear();
    if (connectAfterRegistration) {
        pendingProfile = QJsonObject();
        profileEditPending = false;
        connectAfterRegistration = false;
        controller->setProfile(profileId, profileSecret);
        emit sendConnectionRequest(ui->nickNameEdit->text());
        return;
    }
    controller->reconnectNickname = ui->nickNameEdit->text();
    pendingProfile = QJsonObject();
    profileEditPending = false;
}

void MainWindow::onProfileRejected(const QString& reason)
{
    if (profileEditPending || !connectAfterRegistration)
        return;
    connectAfterRegistration = false;
    onDisconnected();
    statusBar()->showMessage(reason);
}

void MainWindow::updateMembers()
{
    ui->membersTitle->setText(QStringLiteral("В КОМНАТЕ — %1").arg(members.size()));
    if (!members.empty())
        ui->membersHint->setText(QStringLiteral("Правый клик: громкость и экран"));
    else
        ui->membersHint->setText(chatReady ? QStringLiteral("Комната свободна") : QStringLiteral("Ожидание состава комнаты…"));
}

void MainWindow::addUser(const QString& nickname)
{
    members.insert(nickname);
    updateMembers();
    if ((connected || connecting) && nickname == controller->nickname) {
        userList->Add_User(nickname, true);
        return;
    }
    userList->Add_User(nickname, false);
    const int percent = userVolumes.value(nickname, 100);
    const bool muted = mutedUsers.contains(nickname);
    userList->Set_User_Volume_Percent(nickname, percent);
    userList->Set_Muted(nickname, muted);
    emit sendUserVolume(nickname, muted ? 0.0f : percent / 100.0f);
}

void MainWindow::deleteUser(const QString& nickname)
{
    members.erase(nickname);
    updateMembers();
    userList->Remove_User(nickname);
}

void MainWindow::applyRoster(const QJsonArray& users)
{
    if (connected || connecting)
        return;
    QSet<QString> seen;
    for (const QJsonValue& entry : users) {
        const QJsonObject user = entry.toObject();
        const QString nickname = user.value(QLatin1String("nickname")).toString();
        if (nickname.isEmpty() || nickname.size() > 32)
            continue;
        if (const QString id = user.value(QLatin1String("profile_id")).toString(); !id.isEmpty())
            identities.insert(nickname, id);
        seen.insert(nickname);
        if (!members.count(nickname))
            addUser(nickname);
        userList->Set_Streaming(nickname, user.value(QLatin1String("is_streaming")).toBool());
    }
    const std::unordered_set<QString> current = members;
    for (const QString& nickname : current)
        if (!seen.contains(nickname))
            deleteUser(nickname);
    updateMembers();
}

void MainWindow::playNotification(QSoundEffect* effect)
{
    if (!effect || controller->deafened)
        return;
    effect->setVolume(std::clamp(notificationVolume / 100.0, 0.0, 1.0));
    effect->play();
}

void MainWindow::onUserJoined(QString nickname)
{
    if (connected && !members.count(nickname) && joinNotifications)
        playNotification(joinEffect);
    addUser(nickname);
}

void MainWindow::onUserLeft(QString nickname)
{
    if (!closing && connected && members.count(nickname) && leaveNotifications)
        playNotification(leaveEffect);
    streamers.remove(nickname);
    deleteUser(nickname);
}

void MainWindow::onUserStartedStream(QString nickname)
{
    if (!streamers.contains(nickname) && connected && streamNotifications)
        playNotification(streamEffect);
    streamers.insert(nickname);
    userList->Set_Streaming(nickname, true);
}

void MainWindow::onUserStoppedStream(QString nickname)
{
    streamers.remove(nickname);
    userList->Set_Streaming(nickname, false);
}

QString MainWindow::userLabel(const QString& nickname) const
{
    const QString key = identities.value(nickname, nickname);
    const QJsonValue stored = userAliases.value(key);
    const QString alias = stored.isString() ? stored.toString() : QString();
    const QString name = displayNames.value(nickname, nickname);
    return alias.isEmpty() ? name : name + QStringLiteral(" (") + alias + QLatin1Char(')');
}

QByteArray MainWindow::connectionProfileFingerprint() const
{
    // QJsonDocument writes an object's members in ascending key order: exactly the layout wanted.
    // The text holds the profile secret: it is hashed here and never kept or logged.
    const QJsonObject profile{
        {QStringLiteral("host"), controller->serverAddress.toString()},
        {QStringLiteral("port"), int(controller->serverPort)},
        {QStringLiteral("profile_id"), profileId},
        {QStringLiteral("profile_secret"), profileSecret},
        {QStringLiteral("nickname"), ui->nickNameEdit->text().trimmed()},
        {QStringLiteral("about"), profileAbout},
        {QStringLiteral("avatar"), QString::fromLatin1(profileAvatar.toBase64())},
    };
    return QCryptographicHash::hash(QJsonDocument(profile).toJson(QJsonDocument::Compact), QCryptographicHash::Sha256);
}

void MainWindow::syncAliases()
{
    QHash<QString, QString> table;
    // Aliases are stored by profile id when one is known, else by nickname.
    for (auto it = identities.cbegin(); it != identities.cend(); ++it)
        if (const QString alias = userAliases.value(it.value()).toString(); !alias.isEmpty())
            table.insert(it.key(), alias);
    for (auto it = userAliases.begin(); it != userAliases.end(); ++it)
        if (const QString alias = it.value().toString(); !alias.isEmpty() && !identities.contains(it.key())
                                                         && !table.contains(it.key()))
            table.insert(it.key(), alias);
    chatView->aliases = table;
    if (!chatView->renderSignature.isEmpty())
        chatView->renderSignature.clear();
    chatView->render();
}

void MainWindow::createRoom()
{
    bool accepted = false;
    const QString name = QInputDialog::getText(this, QStringLiteral("Новая комната"),
                                               QStringLiteral("Название (до 32 символов)"), QLineEdit::Normal,
                                               QString(), &accepted);
    if (accepted && !name.trimmed().isEmpty())
        chatView->chatClient->createRoom(name);
}

void MainWindow::editProfile()
{
    // The profile editor comes with the identity dialogs; the classic settings page already
    // offers its button.
}

void MainWindow::showUserContextMenu(QString nickname, bool streaming, QPoint globalPos)
{
    if (nickname.isEmpty() || nickname == controller->nickname)
        return;
    QMenu menu(this);
    menu.setObjectName(QStringLiteral("userContextMenu"));
    QAction* ping = menu.addAction(QStringLiteral("Разбудить"));
    ping->setEnabled(chatView->supportsUserPing());
    connect(ping, &QAction::triggered, this, [this, nickname] { chatView->pingUser(nickname); });
    menu.addAction(QStringLiteral("Подпись для меня…"));
    QAction* profile = menu.addAction(QStringLiteral("Профиль"));
    connect(profile, &QAction::triggered, this, [this, nickname] { chatView->chatClient->requestProfile(nickname); });
    QAction* mute = menu.addAction(QStringLiteral("Выключить звук участника для меня"));
    mute->setCheckable(true);
    mute->setChecked(mutedUsers.contains(nickname));

    auto* volume = new QWidgetAction(&menu);
    auto* slider = new QSlider(Qt::Horizontal);
    slider->setObjectName(QStringLiteral("userVolume"));
    slider->setRange(0, 200);
    slider->setValue(userVolumes.value(nickname, 100));
    volume->setDefaultWidget(slider);
    menu.addAction(volume);

    QAction* watch = menu.addAction(QStringLiteral("Смотреть экран"));
    QAction* unwatch = menu.addAction(QStringLiteral("Закрыть просмотр"));
    watch->setEnabled(streaming);
    unwatch->setEnabled(streaming);
    // The streaming flag is the one the menu opened with, not the state when an item is chosen.
    connect(watch, &QAction::triggered, this, [this, nickname, streaming] {
        if (streaming)
            emit sendShowStreamRequest(nickname, controller->nickname);
    });
    connect(unwatch, &QAction::triggered, this, [this, nickname, streaming] {
        if (streaming)
            emit sendUnshowStreamRequest(nickname, controller->nickname);
    });
    menu.exec(globalPos);
}

void MainWindow::updateAudioButtons(bool micMuted, bool deafened)
{
    chatView->setAudioMuted(deafened);
    if (deafened && joinEffect)
        joinEffect->stop();
    const bool micBlocked = ui->MuteMicButton->blockSignals(true);
    const bool allBlocked = ui->MuteAllButton->blockSignals(true);
    ui->MuteMicButton->setChecked(micMuted || deafened);
    ui->MuteMicButton->setEnabled(!deafened);
    ui->MuteMicButton->setText(QString());
    ui->MuteMicButton->setIcon(audioIcon(false, micMuted || deafened));
    ui->MuteMicButton->setIconSize(QSize(28, 28));
    ui->MuteMicButton->setAccessibleName(QStringLiteral("Микрофон"));
    ui->MuteAllButton->setChecked(deafened);
    ui->MuteAllButton->setText(QString());
    ui->MuteAllButton->setIcon(audioIcon(true, deafened));
    ui->MuteAllButton->setIconSize(QSize(28, 28));
    ui->MuteAllButton->setAccessibleName(QStringLiteral("Весь звук"));
    ui->MuteMicButton->blockSignals(micBlocked);
    ui->MuteAllButton->blockSignals(allBlocked);
    ui->audioStateLabel->setText(deafened ? QStringLiteral("Звук и микрофон выключены")
                                          : micMuted ? QStringLiteral("Микрофон выключен") : QStringLiteral("Микрофон готов"));
}

void MainWindow::muteMic(bool muted)
{
    controller->setMicMuted(muted);
    SaveSettings();
}

void MainWindow::muteAll(bool deafened)
{
    controller->setDeafened(deafened);
    if (deafened)
        stopStartupSound();
    SaveSettings();
}
