// The session as the main window sees it: connecting and cancelling, the reactions to the
// controller and the main chat client, the members of the room with their sounds, the room
// roster and the user directory, labels and the profile fingerprint.
#include "ui/mainwindow.h"

#include "app/logger.h"
#include "chat/chat_client.h"
#include "chat/chat_view.h"
#include "session/pellwick_controller.h"
#include "ui/notification_sound.h"
#include "ui/profile_rules.h"
#include "ui/user_list_widget.h"
#include "ui_mainwindow.h"
#include "video/encoder_diagnostics.h"
#include "video/encoder_probe.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QSoundEffect>
#include <QStatusBar>
#include <QTimer>

#include <algorithm>
#include <utility>

namespace {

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

void MainWindow::onConnectButton()
{
    if (!connected && !connecting) {
        beginConnection(false);
        return;
    }
    // Cancel: a deferred reconnect sees the new generation and stays put.
    ++connectGeneration;
    channelSwitchTimer.invalidate();
    connectAfterRegistration = false;
    rejoinWatched.clear();
    emit sendDisconnectRequest();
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
    registerAfterOutage = false;
    registrationWaits = false;
    pendingFingerprint = connectionProfileFingerprint();
    chatClient->registerProfile(profileRegistration(name));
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
    ui->connectionStatus->setProperty("connected", true);
    ui->connectionStatus->setStyleSheet(QStringLiteral("color: #3ddc97; font-weight: 600;"));
    statusBar()->showMessage(QStringLiteral("Вы в комнате %1").arg(roomName));
    ui->startStreamButton->setEnabled(true);
    connected = true;
    ui->ConnectButton->setText(QStringLiteral("Отключиться"));
    // The member is in the room under the name the session was opened with, which is not the
    // field's when a rename was accepted while this session was on its way.
    const QString own = controller->nickname.isEmpty() ? ui->nickNameEdit->text() : controller->nickname;
    addUser(own);
    ui->nickNameEdit->setEnabled(false);
    if (!profileEditPending && !connectAfterRegistration && own != ui->nickNameEdit->text()) {
        rejoinAsEditedName();
        return;
    }
    for (const QString& streamer : std::exchange(rejoinWatched, {}))
        emit sendShowStreamRequest(streamer, controller->nickname);
    registerAgainAfterOutage();
}

void MainWindow::registerAgainAfterOutage()
{
    // Back after the session was lost on its own: the server may have restarted and forgotten
    // the profile (the others would then see no avatar). The same registration again is
    // harmless; it waits for the voice session and the chat connection both, and for no other
    // registration to be in flight.
    if (!registerAfterOutage || !connected || !chatClient->ready || connectAfterRegistration || profileEditPending || testMode)
        return;
    registerAfterOutage = false;
    pendingFingerprint = connectionProfileFingerprint();
    chatClient->registerProfile(profileRegistration(ui->nickNameEdit->text()));
}

void MainWindow::onDisconnected()
{
    // The end of the old session when a new attempt already waits for its registration (a room
    // switch): that attempt goes on, and this is not its outcome.
    const bool attemptWaits = connectAfterRegistration;
    closeOwnPreview();
    if (!attemptWaits)
        statusBar()->showMessage(connecting ? QStringLiteral("Не удалось подключиться. Проверьте соединение и никнейм.")
                                            : QStringLiteral("Вы отключились от комнаты"));
    connecting = attemptWaits;
    ui->connectionStatus->setText(attemptWaits ? QStringLiteral("Подключение…") : QStringLiteral("Не подключено"));
    ui->connectionStatus->setProperty("connected", false);
    ui->connectionStatus->setStyleSheet(QStringLiteral("color: #b5bac1; font-weight: 600;"));
    ui->startStreamButton->setText(QStringLiteral("Показать экран"));
    ui->startStreamButton->setEnabled(false);
    ui->startStreamButton->setChecked(false);
    connected = false;
    ui->ConnectButton->setText(attemptWaits ? QStringLiteral("Отменить") : QStringLiteral("Подключиться"));
    deleteUser(ui->nickNameEdit->text());
    ui->nickNameEdit->setEnabled(!attemptWaits);
    members.clear();
    userList->Clear();
    updateMembers();
    if (rejoinGeneration != 0) {
        const qint64 generation = std::exchange(rejoinGeneration, 0);
        QTimer::singleShot(0, this, [this, generation] {
            if (generation == connectGeneration && !closing && !connected && !connecting)
                beginConnection(true);
        });
    }
}

void MainWindow::disconnectFromServer()
{
    ++connectGeneration;
    channelSwitchTimer.invalidate();
    connectAfterRegistration = false;
    rejoinWatched.clear();
    emit sendDisconnectRequest();
}

void MainWindow::onReconnecting(int delayMs)
{
    registerAfterOutage = true;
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
    if (ready) {
        // The server is back: a registration it could not answer goes again, and the failure
        // it caused is no longer news.
        if (std::exchange(registrationWaits, false) && (profileEditPending || connectAfterRegistration)) {
            if (connectAfterRegistration)
                pendingFingerprint = connectionProfileFingerprint();
            chatClient->registerProfile(profileRegistration(ui->nickNameEdit->text()));
        }
        if (!registrationFailure.isEmpty() && statusBar()->currentMessage() == registrationFailure)
            statusBar()->clearMessage();
        registrationFailure.clear();
        registerAgainAfterOutage();
    }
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
    registrationWaits = false;
    if (connectAfterRegistration) {
        pendingProfile = QJsonObject();
        profileEditPending = false;
        connectAfterRegistration = false;
        controller->setProfile(profileId, profileSecret);
        emit sendConnectionRequest(ui->nickNameEdit->text());
        return;
    }
    const QString name = ui->nickNameEdit->text();
    controller->reconnectNickname = name;
    pendingProfile = QJsonObject();
    profileEditPending = false;
    // A new name takes effect at once, as the profile dialog promises: the voice session (and the
    // chat session it grants) only knows the name it was opened with, so it is opened again in
    // the same room under the new one. The registration just accepted is the current profile.
    // A session still on its way is opened again by onConnected; the automatic reconnect's next
    // attempt already takes the new name.
    if (connected && name != controller->nickname)
        rejoinAsEditedName();
}

void MainWindow::rejoinAsEditedName()
{
    ++connectGeneration;
    channelSwitchTimer.invalidate();
    connectAfterRegistration = false;
    // The new session is asked for once the old one has ended: asked for earlier, the end of the
    // old one would read as a lost session and start the automatic reconnect.
    rejoinGeneration = connectGeneration;
    // The disconnect forgets the streams being watched; the new session watches them again (and
    // those of a rejoin still on its way, should this one replace it).
    for (const auto& [streamer, window] : controller->streamWindows)
        if (!rejoinWatched.contains(streamer))
            rejoinWatched.append(streamer);
    emit sendDisconnectRequest();
}

void MainWindow::onProfileRejected(const QString& reason)
{
    // Unanswered because the chat server cannot be reached (an outage): the attempt or edit waits
    // for the server and registers again once it is back, rather than being dropped.
    if ((profileEditPending || connectAfterRegistration) && chatClient->active && !chatClient->ready) {
        registrationWaits = true;
        return;
    }
    registrationWaits = false;
    if (profileEditPending && !pendingProfile.isEmpty()) {
        // A refused edit: everything the edit changed goes back, and is saved so.
        ui->nickNameEdit->setText(pendingProfile.value(QLatin1String("nickname")).toString());
        profileAbout = pendingProfile.value(QLatin1String("about")).toString();
        profileAvatar = QByteArray::fromBase64(pendingProfile.value(QLatin1String("avatar")).toString().toLatin1());
        pendingProfile = QJsonObject();
        profileEditPending = false;
        SaveSettings();
        // A session under a name other than the restored one (opened while the edit was on its
        // way) is opened again under it.
        if (connected && ui->nickNameEdit->text() != controller->nickname)
            rejoinAsEditedName();
        // A registration that stopped counting since the server last took one (replaced before
        // its answer came, or given up on) may have been taken all the same, and the server would
        // hold a name the client no longer shows: the restored profile is registered again over
        // it. A connection waiting for the edit registers it anew below.
        if (chatClient->profileOutcomeUnsure && chatClient->ready && !connectAfterRegistration) {
            logMethodLine(QStringLiteral("void MainWindow::onProfileRejected(const QString&)"),
                          QStringLiteral("Registering the restored profile again over an edit the server may hold"), LogInfo);
            pendingFingerprint = connectionProfileFingerprint();
            chatClient->registerProfile(profileRegistration(ui->nickNameEdit->text()));
        }
        // The server's words, shown as they are: never read as markup.
        QMessageBox box(QMessageBox::Warning, QStringLiteral("Профиль не изменён"), reason, QMessageBox::Ok, this);
        box.setTextFormat(Qt::PlainText);
        box.exec();
        if (connectAfterRegistration) {
            connectAfterRegistration = false;
            onDisconnected();
            // The restored profile registers anew, unless the user cancelled or moved on meanwhile.
            const qint64 generation = connectGeneration;
            QTimer::singleShot(200, this, [this, generation] {
                if (generation == connectGeneration)
                    beginConnection(false);
            });
        }
        return;
    }
    if (!connectAfterRegistration)
        return;
    connectAfterRegistration = false;
    onDisconnected();
    statusBar()->showMessage(reason);
    registrationFailure = reason;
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
    // While a connection lives, the voice server's presence rules the members.
    if (connected || connecting)
        return;
    beginIdentityBatch();
    QSet<QString> seen;
    for (const QJsonValue& entry : users) {
        const QJsonObject user = entry.toObject();
        const QString nickname = user.value(QLatin1String("nickname")).toString();
        if (nickname.isEmpty() || nickname.size() > 32)
            continue;
        applyUserIdentity(nickname, user.value(QLatin1String("profile_id")).toString());
        seen.insert(nickname);
        if (!members.count(nickname))
            addUser(nickname);
        userList->Set_Streaming(nickname, user.value(QLatin1String("is_streaming")).toBool(false));
    }
    QStringList gone;
    for (const QString& nickname : members)
        if (!seen.contains(nickname))
            gone.append(nickname);
    for (const QString& nickname : std::as_const(gone))
        deleteUser(nickname);
    updateMembers();
    endIdentityBatch();
}

void MainWindow::applyDirectory(const QJsonArray& users)
{
    directory = users;
    beginIdentityBatch();
    for (const QJsonValue& entry : users) {
        const QJsonObject user = entry.toObject();
        const QString nickname = user.value(QLatin1String("nickname")).toString();
        if (nickname.isEmpty())
            continue;
        const QJsonValue display = user.value(QLatin1String("display_name"));
        displayNames.insert(nickname, display.isString() ? display.toString() : nickname);
        remoteAudio.insert(nickname, QJsonObject{{QStringLiteral("micMuted"), user.value(QLatin1String("mic_muted")).toBool(false)},
                                                 {QStringLiteral("deafened"), user.value(QLatin1String("deafened")).toBool(false)}});
        applyUserIdentity(nickname, user.value(QLatin1String("profile_id")).toString());
    }
    endIdentityBatch();
}

void MainWindow::notifyUserPing(const QString& sender)
{
    if (pingEffect) {
        // Chosen anew each time: the configured output may have come or gone since.
        pingEffect->stop();
        moveSoundEffect(pingEffect, chosenOutputDevice());
        pingEffect->play();
    }
    emit userPingNotified(sender);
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
