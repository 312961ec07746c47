// Rooms: the chat server's room list, the rail's room buttons, the current room's voice bit rate,
// switching rooms with a reconnect that reuses the last accepted registration when it still
// holds, and the chat server's move notice.
#include "ui/mainwindow.h"

#include "app/logger.h"
#include "chat/chat_client.h"
#include "chat/chat_view.h"
#include "session/pellwick_controller.h"
#include "ui/main_window_style.h"
#include "ui/user_list_widget.h"
#include "ui_mainwindow.h"

#include <QEvent>
#include <QHelpEvent>
#include <QInputDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QToolTip>

#include <algorithm>

namespace {

constexpr qsizetype MaxRooms = 32;

// Shows a widget's tool tip as the plain text it is: a room name from the server that looks like
// markup is shown literally, never rendered.
class PlainToolTip : public QObject
{
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::ToolTip || !watched->isWidgetType())
            return false;
        auto* widget = static_cast<QWidget*>(watched);
        const QString text = widget->toolTip();
        if (text.isEmpty())
            QToolTip::hideText();
        else
            QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(),
                               QStringLiteral("<p style='white-space:pre'>") + text.toHtmlEscaped() + QStringLiteral("</p>"),
                               widget);
        return true;
    }
};

QString textOf(const QJsonObject& room, const char* key)
{
    return room.value(QLatin1String(key)).toString();
}

// kbit/s of a room entry, limited to 32..256; missing or not a number counts as 32.
int voiceBitrateOf(const QJsonObject& room)
{
    const QJsonValue value = room.value(QLatin1String("voiceBitrate"));
    const double kbps = value.isDouble() ? value.toDouble() : 32.0;
    return int(std::clamp(kbps, 32.0, 256.0));
}

} // namespace

void MainWindow::applyRooms(const QJsonArray& list)
{
    if (list.isEmpty() || list.size() > MaxRooms)
        return;
    rooms = list;

    bool current = false;
    for (const QJsonValue& value : list) {
        const QJsonObject room = value.toObject();
        if (textOf(room, "id") != roomId)
            continue;
        current = true;
        const QString name = textOf(room, "name");
        // The seed name stands until the server names the room: every place that shows it
        // follows.
        if (chatView && !name.isEmpty() && name != roomName)
            chatView->showRoomName(name);
        roomName = name;
        controller->setVoiceBitrate(voiceBitrateOf(room) * 1000);
    }
    if (!current && !connected) {
        // The first usable room: an entry without an id or a name leads nowhere.
        for (const QJsonValue& value : list) {
            const QJsonObject room = value.toObject();
            const QString id = textOf(room, "id");
            const QString name = textOf(room, "name");
            if (!id.isEmpty() && !name.isEmpty()) {
                switchRoom(id, name);
                break;
            }
        }
    }

    for (QPushButton* old : std::as_const(roomButtons)) {
        ui->railLayout->removeWidget(old);
        old->hide();
        old->deleteLater();
    }
    roomButtons.clear();
    int position = 1;
    for (const QJsonValue& value : list) {
        const QJsonObject room = value.toObject();
        const QString id = textOf(room, "id");
        const QString name = textOf(room, "name");
        if (id.isEmpty() || name.isEmpty())
            continue;
        auto* button = new QPushButton(ui->serverRail);
        button->setCheckable(true);
        makeRailButton(button);
        button->setObjectName(QStringLiteral("room_") + id);
        button->setToolTip(name);
        button->installEventFilter(new PlainToolTip(button));
        button->setAccessibleName(name);
        // "&" doubled: a name's ampersand is shown, never made a keyboard shortcut to the room.
        button->setText(id == QLatin1String("lobby") ? QStringLiteral("WT")
                                                     : UserVolumeRow::badgeText(name).replace(QLatin1Char('&'), QLatin1String("&&")));
        button->setChecked(id == roomId);
        ui->railLayout->insertWidget(position++, button);
        roomButtons.append(button);
        connect(button, &QPushButton::clicked, this, [this, id, name] { switchRoom(id, name); });
    }
}

void MainWindow::refreshRoomButtons()
{
    const QString current = QStringLiteral("room_") + roomId;
    for (QPushButton* button : std::as_const(roomButtons))
        button->setChecked(button->objectName() == current);
}

void MainWindow::switchRoom(const QString& id, const QString& name)
{
    if (id == roomId) {
        refreshRoomButtons();
        return;
    }
    bool reconnect = false;
    bool reuse = false;
    if (connected) {
        reconnect = true;
        reuse = !connectAfterRegistration && !profileEditPending && !registeredFingerprint.isEmpty() &&
                connectionProfileFingerprint() == registeredFingerprint;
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
    // The streams watched in the room left behind are not looked for in the next one.
    rejoinWatched.clear();
    emit sendDisconnectRequest();
    const qint64 generation = connectGeneration;
    channelSwitchTimer = switchTimer;

    roomId = id;
    roomName = name;
    controller->setRoom(id);
    chatClient->room = id;
    chatClient->observe(controller->serverAddress.toString(), controller->serverPort, false);
    chatView->setRoom(id, name);
    refreshRoomButtons();
    setWindowTitle(QStringLiteral("Quorlane • ") + name);
    SaveSettings();

    if (!reconnect)
        return;
    // Deferred: the disconnect runs its course first. A cancel, a disconnect or another switch
    // in between moves the generation on, and this one stays put.
    QTimer::singleShot(0, this, [this, generation, reuse] {
        if (generation != connectGeneration || closing)
            return;
        beginConnection(reuse && connectionProfileFingerprint() == registeredFingerprint);
    });
}

void MainWindow::onMovedToRoom(const QString& id, const QString& name)
{
    if (connected && id != roomId)
        switchRoom(id, name);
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
