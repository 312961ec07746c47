// The workspace: the tab widget that holds the chat and the docked streams, the own preview's
// tab, the rooms rail and the widget shell.
#include "ui/mainwindow.h"

#include "chat/chat_client.h"
#include "chat/chat_view.h"
#include "session/pellwick_controller.h"
#include "ui/quorlane_shell.h"
#include "ui/user_list_widget.h"
#include "ui_mainwindow.h"
#include "video/stream_display_widget.h"

#include <QHBoxLayout>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>

void MainWindow::setupWorkspace()
{
    workspaceTabs = new QTabWidget(this);
    workspaceTabs->setObjectName(QStringLiteral("workspaceTabs"));
    workspaceTabs->setDocumentMode(true);
    workspaceTabs->setTabsClosable(true);
    if (QLayoutItem* item = ui->chatLayout->replaceWidget(chatView, workspaceTabs))
        delete item;
    else
        ui->chatLayout->addWidget(workspaceTabs);
    workspaceTabs->addTab(chatView, QStringLiteral("Чат"));
    workspaceTabs->tabBar()->setTabButton(0, QTabBar::LeftSide, nullptr);
    workspaceTabs->tabBar()->setTabButton(0, QTabBar::RightSide, nullptr);
    controller->setStreamHost(workspaceTabs);
    connect(workspaceTabs, &QTabWidget::tabCloseRequested, this, &MainWindow::onWorkspaceTabClose);
    connect(controller, &Pellwick_Controller::PreviewFrame, this, [this](const QImage& frame, qlonglong timestamp) {
        if (!ownPreview)
            return;
        if (auto* display = ownPreview->findChild<Stream_Display_Widget*>())
            display->enqueueFrame(frame, timestamp, int(quint32(timestamp)));
    });
    createTrayIcon();

    auto* rail = new QWidget;
    rail->setObjectName(QStringLiteral("roomsRail"));
    auto* railLayout = new QHBoxLayout(rail);
    railLayout->setContentsMargins(0, 0, 0, 0);
    createRoomButton = new QPushButton(QStringLiteral("Создать комнату"), rail);
    createRoomButton->setObjectName(QStringLiteral("createRoom"));
    railLayout->addWidget(createRoomButton);
    railLayout->addStretch();
    ui->mainLayout->insertWidget(0, rail);
    setRoomButtons({});
    connect(chatClient, &ChatClient::roomsReceived, this, &MainWindow::setRoomButtons);
    // Everyone the chat server knows, for the shell's profile sweep.
    connect(chatClient, &ChatClient::directoryReceived, this, [this](const QJsonArray& users) { directory = users; });
    connect(createRoomButton, &QPushButton::clicked, this, &MainWindow::createRoom);
    connect(ui->startStreamButton, &QPushButton::clicked, this, &MainWindow::startStopStream);
}

void MainWindow::onWorkspaceTabClose(int index)
{
    QWidget* tab = workspaceTabs->widget(index);
    if (!tab || tab == chatView)
        return;
    if (ownPreview && ownPreview == tab) {
        ui->startStreamButton->setChecked(false);
        emit ui->startStreamButton->clicked(false);
        return;
    }
    // The watcher is the session's own nickname: the field may hold a name edited since.
    controller->onStopWatching(tab->property("streamer").toString(), controller->nickname);
}

void MainWindow::closeOwnPreview()
{
    if (!ownPreview)
        return;
    QWidget* preview = ownPreview;
    ownPreview = nullptr;
    if (const int index = workspaceTabs->indexOf(preview); index >= 0)
        workspaceTabs->removeTab(index);
    preview->deleteLater();
}

void MainWindow::shutdownShell()
{
    if (shell)
        shell->shutdown();
}

void MainWindow::setRoomButtons(const QJsonArray& rooms)
{
    QList<std::pair<QString, QString>> wanted{{QStringLiteral("lobby"), SettingKeys::roomName.defaultValue()}};
    for (const QJsonValue& value : rooms) {
        const QJsonObject room = value.toObject();
        const QString id = room.value(QStringLiteral("id")).toString();
        const QString name = room.value(QStringLiteral("name")).toString();
        if (id.isEmpty() || name.isEmpty())
            continue;
        auto known = std::find_if(wanted.begin(), wanted.end(), [&id](const auto& entry) { return entry.first == id; });
        if (known != wanted.end())
            known->second = name;
        else
            wanted.append({id, name});
    }

    auto* railLayout = static_cast<QHBoxLayout*>(createRoomButton->parentWidget()->layout());
    for (QPushButton* old : std::as_const(roomButtons)) {
        railLayout->removeWidget(old);
        old->hide();
        old->deleteLater();
    }
    roomButtons.clear();
    for (const auto& [id, name] : wanted) {
        auto* room = new QPushButton(name, createRoomButton->parentWidget());
        room->setObjectName(QStringLiteral("room_") + id);
        room->setToolTip(name);
        room->setCheckable(true);
        room->setChecked(id == roomId);
        connect(room, &QPushButton::clicked, this, [this, id = id, name = name] {
            if (id != roomId)
                switchRoom(id, name);
            else if (!connected && !connecting)
                connectToServer();
        });
        railLayout->insertWidget(int(roomButtons.size()), room);
        roomButtons.append(room);
    }
}
