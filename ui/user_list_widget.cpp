/*
 * Shows the room's members as a scrolling list of cards and reports what the user does with them.
 * UserListWidget finds cards by nickname and passes state changes on to them; calls for an unknown
 * nickname do nothing. In the other direction, a card's volume and menu signals are relayed
 * through the list's own signals, so listeners need not know the cards. Each card rebuilds its
 * name text from its flags, and a timer takes its speaking frame off again.
 */
#include "ui/user_list_widget.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QStyle>
#include <QTextBoundaryFinder>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// The second rule matches the dynamic property `speaking`, which setSpeaking changes.
const char* const cardStyle =
    "UserVolumeRow { background:#292b32; border:1px solid #3b3e49; border-radius:7px; }\n"
    "UserVolumeRow[speaking=\"true\"] { border:2px solid #3ddc97; background:#263b35; }";

const char* const badgeStyle =
    "QLabel { background:#4b5185; border:0; border-radius:16px; color:#ffffff; font-weight:600; }";

} // namespace

UserVolumeRow::UserVolumeRow(const QString& nicknameArg, bool isSelfArg, QWidget* parent)
    : QWidget(parent)
    , nickname(nicknameArg)
    , isSelf(isSelfArg)
{
    setObjectName(QStringLiteral("participantCard"));
    // A plain QWidget subclass does not paint a style sheet's background and border without this
    // attribute.
    setAttribute(Qt::WA_StyledBackground);
    setProperty("speaking", false);
    setStyleSheet(QLatin1String(cardStyle));

    speakingTimer = new QTimer(this);
    speakingTimer->setSingleShot(true);
    connect(speakingTimer, &QTimer::timeout, this, [this] { setSpeaking(false); });

    auto* rowLayout = new QHBoxLayout(this);
    rowLayout->setContentsMargins(8, 10, 8, 10);
    rowLayout->setSpacing(8);

    auto* badge = new QLabel(badgeText(nickname), this);
    badge->setObjectName(QStringLiteral("participantAvatar"));
    badge->setTextFormat(Qt::PlainText);
    badge->setFixedSize(32, 32);
    badge->setAlignment(Qt::AlignCenter);
    badge->setStyleSheet(QLatin1String(badgeStyle));
    rowLayout->addWidget(badge);

    nameLabel = new QLabel(this);
    nameLabel->setWordWrap(true);
    nameLabel->setTextFormat(Qt::PlainText);
    rowLayout->addWidget(nameLabel, 1);
    refresh_Name_Label();

    setContextMenuPolicy(Qt::CustomContextMenu);
    // Sends the streaming state as it is when the menu is asked for, and the point in screen
    // coordinates, ready for placing a menu.
    connect(this, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        emit Context_Menu_Requested(nickname, streaming, mapToGlobal(at));
    });
}

QString UserVolumeRow::badgeText(const QString& nickname)
{
    // Cut at a character boundary so that an emoji or an accented letter is never split.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, nickname);
    qsizetype end = 0;
    // Takes at most two whole characters: "anna" gives "AN", a one-letter name gives one letter
    // and an empty name gives an empty badge.
    for (int taken = 0; taken < 2 && end < nickname.size(); ++taken) {
        const qsizetype next = finder.toNextBoundary();
        if (next < 0)
            break;
        end = next;
    }
    return nickname.left(end).toUpper();
}

void UserVolumeRow::Set_Volume_Percent(int percent)
{
    // The user's own row has no adjustable volume, so it keeps its value and sends no signal.
    if (isSelf)
        return;
    percent = std::clamp(percent, 0, 200);
    if (percent == volumePercent)
        return;
    volumePercent = percent;
    // The gain is the percent over 100: 150 sends 1.5, and 250 is first clamped to 200 and sends
    // 2.0. The field is already updated, so a listener reading it sees the new value.
    emit Volume_Changed(nickname, float(percent) / 100.0f);
}

void UserVolumeRow::Set_Muted(bool on)
{
    muted = on;
    refresh_Name_Label();
}

void UserVolumeRow::Set_Streaming(bool on)
{
    if (streaming == on)
        return;
    streaming = on;
    refresh_Name_Label();
}

void UserVolumeRow::Speaking()
{
    if (!property("speaking").toBool())
        setSpeaking(true);
    // Each report restarts the 350 ms hold: reports at 0 and 200 ms keep the frame until about 550
    // ms. Restyling happens only on the first, since the property is already true for the second.
    speakingTimer->start(speakingHoldMs);
}

void UserVolumeRow::setSpeaking(bool on)
{
    setProperty("speaking", on);
    // Changing a dynamic property does not make Qt match the style sheet again; unpolishing and
    // polishing does, and without them the card would keep its old look.
    style()->unpolish(this);
    style()->polish(this);
    update();
}

void UserVolumeRow::refresh_Name_Label()
{
    // Starts from the bare nickname each time, so marks never pile up and one that no longer
    // applies disappears.
    QString text = nickname;
    if (muted)
        text += tr("  · звук выключен");
    if (isSelf)
        text += tr(" (вы)");
    if (streaming)
        text += tr("  • В ЭФИРЕ");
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
    // The stretch must stay the last item: it takes the spare height and keeps the cards at the
    // top. Add_User relies on it by inserting at count() - 1.
    layout->addStretch(1);
    setWidget(container);
}

void UserListWidget::Add_User(const QString& nickname, bool isSelf)
{
    // A second call for the same nickname keeps the existing card with its volume and marks, and
    // ignores the new isSelf.
    if (nickname.isEmpty() || rows.contains(nickname))
        return;
    auto* card = new UserVolumeRow(nickname, isSelf, container);
    connect(card, &UserVolumeRow::Volume_Changed, this, &UserListWidget::User_Volume_Changed);
    connect(card, &UserVolumeRow::Context_Menu_Requested, this, &UserListWidget::User_Context_Menu);
    layout->insertWidget(layout->count() - 1, card);
    rows.insert(nickname, card);
}

void UserListWidget::Remove_User(const QString& nickname)
{
    // Taken out of the map first, so the same nickname can be added again at once while the old
    // card awaits deletion.
    UserVolumeRow* card = rows.take(nickname);
    if (!card)
        return;
    layout->removeWidget(card);
    // Later, not now: the card may be the sender of a menu that is still open.
    card->hide();
    card->deleteLater();
}

void UserListWidget::Clear()
{
    // Works on a copy of the keys because Remove_User changes the map.
    const QList<QString> nicknames = rows.keys();
    for (const QString& nickname : nicknames)
        Remove_User(nickname);
}

// Sets a member's volume without announcing it: the field is written directly, not through
// Set_Volume_Percent, so Volume_Changed is not sent. The value is clamped to 0 to 200, and the own
// row stays as it is.
void UserListWidget::Set_User_Volume_Percent(const QString& nickname, int percent)
{
    UserVolumeRow* card = rows.value(nickname);
    if (!card)
        return;
    const bool wasBlocked = card->blockSignals(true);
    if (!card->isSelf)
        card->volumePercent = std::clamp(percent, 0, 200);
    card->blockSignals(wasBlocked);
}

void UserListWidget::Set_Muted(const QString& nickname, bool muted)
{
    if (UserVolumeRow* card = rows.value(nickname))
        card->Set_Muted(muted);
}

void UserListWidget::Set_Streaming(const QString& nickname, bool streaming)
{
    if (UserVolumeRow* card = rows.value(nickname))
        card->Set_Streaming(streaming);
}

void UserListWidget::Speaking(const QString& nickname)
{
    if (UserVolumeRow* card = rows.value(nickname))
        card->Speaking();
}
