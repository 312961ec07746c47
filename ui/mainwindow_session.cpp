// Stand-in for the session surface of the main window that the widget shell mirrors and
// clicks: members and participant rows from the controller's presence reports, the audio
// buttons, room switches, device and volume slots. No sounds, menus or profile registration;
// the window's session part replaces this file.
#include "ui/mainwindow.h"

#include "chat/chat_client.h"
#include "chat/chat_view.h"
#include "session/pellwick_controller.h"
#include "shells/user_list_widget.h"
#include "ui_mainwindow.h"

#include <QPushButton>
#include <QStyle>
#include <QTimer>

void MainWindow::wireSession()
{
    userList = new UserListWidget(this);
    userList->setObjectName(QStringLiteral("userList"));
    ui->mainLayout->insertWidget(1, userList);
    connect(controller, &Pellwick_Controller::UserJoined, this, &MainWindow::onUserJoined);
    connect(controller, &Pellwick_Controller::UserLeft, this, &MainWindow::onUserLeft);
    connect(controller, &Pellwick_Controller::UserStartedStream, this,
            [this](const QString& nickname) { onUserStreaming(nickname, true); });
    connect(controller, &Pellwick_Controller::UserStoppedStream, this,
            [this](const QString& nickname) { onUserStreaming(nickname, false); });
    connect(controller, &Pellwick_Controller::RemoteAudioState, this,
            [this](const QString& nickname, bool micMuted, bool) { userList->Set_Muted(nickname, micMuted); });
    connect(controller, &Pellwick_Controller::Speaking, userList, &UserListWidget::Speaking);
    connect(userList, &UserListWidget::User_Context_Menu, this, &MainWindow::showUserContextMenu);
    connect(chatClient, &ChatClient::directoryReceived, this, [this](const QJsonArray& users) { directory = users; });
    connect(this, &MainWindow::sendShowStreamRequest, controller, &Pellwick_Controller::onStartWatching);
    connect(this, &MainWindow::sendUnshowStreamRequest, controller, &Pellwick_Controller::onStopWatching);

    connect(ui->MuteMicButton, &QPushButton::clicked, this, &MainWindow::muteMic);
    connect(ui->MuteAllButton, &QPushButton::clicked, this, &MainWindow::muteAll);
    auto audioButtons = [this](bool micMuted, bool deafened) {
        ui->MuteMicButton->setChecked(micMuted);
        ui->MuteAllButton->setChecked(deafened);
        ui->MuteMicButton->setIcon(style()->standardIcon(micMuted ? QStyle::SP_MediaVolumeMuted : QStyle::SP_MediaVolume));
        ui->MuteAllButton->setIcon(style()->standardIcon(deafened ? QStyle::SP_DialogNoButton : QStyle::SP_DialogYesButton));
        ui->MuteMicButton->setEnabled(!deafened);
    };
    connect(controller, &Pellwick_Controller::AudioStateChanged, this, audioButtons);
    audioButtons(controller->micMuted, controller->deafened);
}

QString MainWindow::userLabel(const QString& nickname) const
{
    const QString alias = userAliases.value(nickname).toString();
    return alias.isEmpty() ? nickname : alias;
}

void MainWindow::connectToServer()
{
    beginConnection(false);
}

void MainWindow::disconnectFromServer()
{
    if (connected || connecting)
        emit sendDisconnectRequest();
}

void MainWindow::switchRoom(const QString& id, const QString& name)
{
    const bool active = connected || connecting;
    ++connectGeneration;
    if (active) {
        reconnectAfterSwitch = true;
        emit sendDisconnectRequest();
    }
    roomId = id;
    roomName = name;
    controller->setRoom(id);
    chatClient->room = id;
    chatView->setRoom(id, name);
    for (QPushButton* room : std::as_const(roomButtons))
        room->setChecked(room->objectName() == QStringLiteral("room_") + id);
    SaveSettings();
}

void MainWindow::muteMic(bool muted)
{
    controller->setMicMuted(muted);
    SaveSettings();
}

void MainWindow::muteAll(bool deafened)
{
    controller->setDeafened(deafened);
    SaveSettings();
}

void MainWindow::onUserJoined(const QString& nickname)
{
    if (nickname.isEmpty())
        return;
    members.insert(nickname);
    userList->Add_User(nickname, nickname == controller->nickname);
}

void MainWindow::onUserLeft(const QString& nickname)
{
    members.erase(nickname);
    userList->Remove_User(nickname);
}

void MainWindow::onUserStreaming(const QString& nickname, bool streaming)
{
    userList->Set_Streaming(nickname, streaming);
}

void MainWindow::showUserContextMenu(QString, bool, QPoint)
{
    // The user menu is not built yet.
}

void MainWindow::onInputDeviceChanged(const QAudioDevice& device)
{
    micro = device.description();
    inputDeviceId = device.id();
}

void MainWindow::onOutputDeviceChanged(const QAudioDevice& device)
{
    headph = device.description();
    outputDeviceId = device.id();
}

void MainWindow::onMicVolumeChanged(float gain)
{
    micVolume = qBound(0, int(std::lround(gain * 100.0f)), 200);
    emit sendMicVolume(gain);
}

void MainWindow::onOutputVolumeChanged(float gain)
{
    outputVolume = qBound(0, int(std::lround(gain * 100.0f)), 200);
    emit sendMasterVolume(gain);
}
