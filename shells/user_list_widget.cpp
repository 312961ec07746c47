#include "shells/user_list_widget.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

UserVolumeRow::UserVolumeRow(const QString& nicknameArg, bool isSelfArg, QWidget* parent)
    : QWidget(parent)
    , nickname(nicknameArg)
    , isSelf(isSelfArg)
{
    setObjectName(QStringLiteral("participantCard"));
    setAttribute(Qt::WA_StyledBackground);
    setProperty("speaking", false);
    setStyleSheet(QStringLiteral("UserVolumeRow { background:#292b32; border:1px solid #3b3e49; border-radius:7px; }"
                                 "UserVolumeRow[speaking=\"true\"] { border:2px solid #3ddc97; background:#263b35; }"));
    speakingTimer = new QTimer(this);
    speakingTimer->setSingleShot(true);
    connect(speakingTimer, &QTimer::timeout, this, [this] {
        setProperty("speaking", false);
        style()->unpolish(this);
        style()->polish(this);
        update();
    });
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 10, 8, 10);
    row->setSpacing(8);
    auto* badge = new QLabel(nickname.left(2).toUpper(), this);
    badge->setTextFormat(Qt::PlainText);
    badge->setObjectName(QStringLiteral("participantAvatar"));
    badge->setFixedSize(32, 32);
    badge->setAlignment(Qt::AlignCenter);
    row->addWidget(badge);
    nameLabel = new QLabel(this);
    nameLabel->setWordWrap(true);
    nameLabel->setTextFormat(Qt::PlainText);
    row->addWidget(nameLabel, 1);
    refresh_Name_Label();
    setContextMenuPolicy(Qt::CustomContextMenu);
    connect(this, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { emit Context_Menu_Requested(nickname, streaming, mapToGlobal(at)); });
}

void UserVolumeRow::Set_Volume_Percent(int percent)
{
    if (isSelf)
        return;
    percent = qBound(0, percent, 200);
    if (percent == volumePercent)
        return;
    volumePercent = percent;
    emit Volume_Changed(nickname, percent / 100.0f);
}

void UserVolumeRow::Set_Muted(bool value)
{
    muted = value;
    refresh_Name_Label();
}

void UserVolumeRow::Set_Streaming(bool value)
{
    if (streaming == value)
        return;
    streaming = value;
    refresh_Name_Label();
}

void UserVolumeRow::Speaking()
{
    if (!property("speaking").toBool()) {
        setProperty("speaking", true);
        style()->unpolish(this);
        style()->polish(this);
        update();
    }
    speakingTimer->start(350);
}

void UserVolumeRow::refresh_Name_Label()
{
    QString text = nickname;
    if (muted)
        text += QStringLiteral("  · звук выключен");
    if (isSelf)
        text += QStringLiteral(" (вы)");
    if (streaming)
        text += QStringLiteral("  • В ЭФИРЕ");
    nameLabel->setText(text);
}

UserListWidget::UserListWidget(QWidget* parent)
    : QScrollArea(parent)
{
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setMinimumWidth(200);
    setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Expanding);
    setFrameShape(QFrame::StyledPanel);
    container = new QWidget(this);
    layout = new QVBoxLayout(container);
    layout->setContentsMargins(2, 2, 2, 2);
    layout->setSpacing(4);
    layout->addStretch();
    setWidget(container);
}

void UserListWidget::Add_User(const QString& nickname, bool isSelf)
{
    if (nickname.isEmpty() || rows.contains(nickname))
        return;
    auto* row = new UserVolumeRow(nickname, isSelf, container);
    connect(row, &UserVolumeRow::Volume_Changed, this, &UserListWidget::User_Volume_Changed);
    connect(row, &UserVolumeRow::Context_Menu_Requested, this, &UserListWidget::User_Context_Menu);
    layout->insertWidget(layout->count() - 1, row);
    rows.insert(nickname, row);
}

void UserListWidget::Remove_User(const QString& nickname)
{
    UserVolumeRow* row = rows.take(nickname);
    if (!row)
        return;
    layout->removeWidget(row);
    // Out of the list at once: readers that walk the list's descendants no longer see it.
    row->hide();
    row->setParent(nullptr);
    row->deleteLater();
}

void UserListWidget::Clear()
{
    const QStringList names = rows.keys();
    for (const QString& name : names)
        Remove_User(name);
}

void UserListWidget::Set_User_Volume_Percent(const QString& nickname, int percent)
{
    UserVolumeRow* row = rows.value(nickname);
    if (!row)
        return;
    const bool blocked = row->blockSignals(true);
    if (!row->isSelf)
        row->volumePercent = qBound(0, percent, 200);
    row->blockSignals(blocked);
}

void UserListWidget::Set_Muted(const QString& nickname, bool muted)
{
    if (UserVolumeRow* row = rows.value(nickname))
        row->Set_Muted(muted);
}

void UserListWidget::Set_Streaming(const QString& nickname, bool streaming)
{
    if (UserVolumeRow* row = rows.value(nickname))
        row->Set_Streaming(streaming);
}

void UserListWidget::Speaking(const QString& nickname)
{
    if (UserVolumeRow* row = rows.value(nickname))
        row->Speaking();
}
