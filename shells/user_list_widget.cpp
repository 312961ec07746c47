/*
 * Keeps one card per nickname in a scrollable column. The list finds a card by nickname and passes
 * each change to it, and the card rebuilds its label from its own state. Context menu requests
 * travel the other way, from the card through the list to whoever listens.
 */
#include "shells/user_list_widget.h"

#include <QContextMenuEvent>
#include <QLabel>
#include <QVBoxLayout>

#include <algorithm>

UserVolumeRow::UserVolumeRow(const QString& nicknameArg, bool isSelfArg, QWidget* parent)
    : QWidget(parent)
    , nickname(nicknameArg)
    , isSelf(isSelfArg)
{
    setObjectName(QStringLiteral("participantCard"));
    auto* layout = new QHBoxLayout(this);
    nameLabel = new QLabel(this);
    layout->addWidget(nameLabel);
    redraw();
}

void UserVolumeRow::Set_Streaming(bool on)
{
    streaming = on;
    redraw();
}

void UserVolumeRow::Set_Volume_Percent(int percent)
{
    // Clamped to 0..200, so 250 is kept as 200. The label does not show the volume, hence no
    // redraw.
    volumePercent = std::clamp(percent, 0, 200);
}

void UserVolumeRow::Set_Muted(bool on)
{
    muted = on;
    redraw();
}

void UserVolumeRow::contextMenuEvent(QContextMenuEvent* event)
{
    // The user's own card asks for no menu.
    if (!isSelf)
        emit contextRequested(nickname, streaming, event->globalPos());
}

void UserVolumeRow::redraw()
{
    // Built anew from the nickname each time, so marks never pile up and their order stays fixed.
    QString text = nickname;
    if (streaming)
        text += QStringLiteral("  ▶");
    if (muted)
        text += QStringLiteral("  🔇");
    nameLabel->setText(text);
}

UserListWidget::UserListWidget(QWidget* parent)
    : QScrollArea(parent)
{
    container = new QWidget(this);
    layout = new QVBoxLayout(container);
    // The stretch stays last and pushes the cards to the top.
    layout->addStretch(1);
    setWidget(container);
    setWidgetResizable(true);
}

void UserListWidget::Add_User(const QString& nickname, bool isSelf)
{
    // A repeated nickname keeps the existing card, including its isSelf value.
    if (rows.contains(nickname))
        return;
    auto* card = new UserVolumeRow(nickname, isSelf, container);
    connect(card, &UserVolumeRow::contextRequested, this, &UserListWidget::User_Context_Menu);
    // Inserts just before the stretch: with two cards the count is 3, so the new card goes to
    // index 2.
    layout->insertWidget(layout->count() - 1, card);
    rows.insert(nickname, card);
}

void UserListWidget::Remove_User(const QString& nickname)
{
    // The entry leaves the hash before the card is deleted, so no lookup can return a dead
    // pointer.
    if (UserVolumeRow* card = rows.take(nickname))
        delete card;
}

void UserListWidget::Clear()
{
    qDeleteAll(rows);
    rows.clear();
}

void UserListWidget::Set_Streaming(const QString& nickname, bool streaming)
{
    // An unknown nickname gives null and the call does nothing.
    if (UserVolumeRow* card = rows.value(nickname))
        card->Set_Streaming(streaming);
}

void UserListWidget::Set_User_Volume_Percent(const QString& nickname, int percent)
{
    if (UserVolumeRow* card = rows.value(nickname))
        card->Set_Volume_Percent(percent);
}

void UserListWidget::Set_Muted(const QString& nickname, bool muted)
{
    if (UserVolumeRow* card = rows.value(nickname))
        card->Set_Muted(muted);
}

void UserListWidget::Speaking(const QString&)
{
}
