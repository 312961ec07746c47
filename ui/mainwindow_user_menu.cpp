// The per-user menu of another member: wake him, a private alias, his profile, mute him for
// oneself, his volume from 0 to 200 %, and his stream while one's own voice connection is up.
#include "ui/mainwindow.h"

#include "chat/chat_client.h"
#include "chat/chat_view.h"
#include "session/pellwick_controller.h"
#include "ui/profile_rules.h"
#include "ui/user_list_widget.h"
#include "ui_mainwindow.h"

#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSlider>
#include <QVBoxLayout>
#include <QWidgetAction>

namespace {

// Counted in UTF-16 units, as QString counts its length, so a character outside the basic plane
// takes two of the 32.
constexpr qsizetype MaxAliasUnits = 32;

} // namespace

// Builds the menu on the stack and blocks in exec until it closes. The name is taken by value and
// copied into each handler, so it stays valid while the nested event loop runs.
void MainWindow::showUserContextMenu(QString nickname, bool streaming, QPoint globalPos)
{
    // No menu for oneself. Both the name field and the session's nickname are compared, since the
    // field may have been edited after connecting.
    if (nickname.isEmpty() || nickname == ui->nickNameEdit->text() || nickname == controller->nickname)
        return;
    QMenu menu(this);
    menu.setTitle(QStringLiteral("Участник"));
    menu.setObjectName(QStringLiteral("userContextMenu"));

    QAction* ping = menu.addAction(QStringLiteral("Разбудить"));
    ping->setEnabled(chatView->supportsUserPing());
    connect(ping, &QAction::triggered, this, [this, nickname] { chatView->pingUser(nickname); });
    connect(menu.addAction(QStringLiteral("Подпись для меня…")), &QAction::triggered, this,
            [this, nickname] { editAlias(nickname); });
    connect(menu.addAction(QStringLiteral("Профиль")), &QAction::triggered, this,
            [this, nickname] { chatView->chatClient->requestProfile(nickname); });
    QAction* mute = menu.addAction(QStringLiteral("Выключить звук участника для меня"));
    mute->setCheckable(true);
    // Set before the handler is connected, so showing the current state doesn't count as a toggle
    // and saves nothing.
    mute->setChecked(mutedUsers.contains(nickname));
    connect(mute, &QAction::toggled, this, [this, nickname](bool muted) { setUserMuted(nickname, muted); });

    // Created without a parent because setDefaultWidget below hands ownership to the action, which
    // goes away with the menu.
    auto* box = new QWidget;
    box->setMinimumWidth(230);
    auto* boxLayout = new QVBoxLayout(box);
    auto* caption = new QLabel(box);
    auto* slider = new QSlider(Qt::Horizontal, box);
    slider->setObjectName(QStringLiteral("userVolumeSlider"));
    slider->setRange(0, 200);
    // A member without a stored volume starts at 100. As with the mute item, the value is set
    // before connecting, so opening the menu changes no volume.
    slider->setValue(userVolumes.value(nickname, 100));
    slider->setAccessibleName(QStringLiteral("Громкость %1").arg(nickname));
    caption->setText(QStringLiteral("Громкость: %1%").arg(slider->value()));
    boxLayout->addWidget(caption);
    boxLayout->addWidget(slider);
    // Runs on each slider step. The list gets the percentage and onUserVolumeChanged gets a
    // factor: 150 becomes 1.5.
    connect(slider, &QSlider::valueChanged, this, [this, nickname, caption](int value) {
        caption->setText(QStringLiteral("Громкость: %1%").arg(value));
        userList->Set_User_Volume_Percent(nickname, value);
        onUserVolumeChanged(nickname, value / 100.0f);
    });
    auto* volume = new QWidgetAction(&menu);
    volume->setDefaultWidget(box);
    menu.addAction(volume);

    // Watching needs one's own voice connection, which the enabled stream button stands for.
    if (streaming && ui->startStreamButton->isEnabled()) {
        // Both stream items are offered together, whether or not the stream is being watched. The
        // requests name the streamer first and then the session's own nickname, not the text of
        // the name field.
        connect(menu.addAction(QStringLiteral("Смотреть экран")), &QAction::triggered, this,
                [this, nickname] { emit sendShowStreamRequest(nickname, controller->nickname); });
        connect(menu.addAction(QStringLiteral("Закрыть просмотр")), &QAction::triggered, this,
                [this, nickname] { emit sendUnshowStreamRequest(nickname, controller->nickname); });
    }
    menu.exec(globalPos);
}

void MainWindow::editAlias(const QString& nickname)
{
    // The alias is filed under the member's identity when one is known, otherwise under the
    // nickname. The key is fixed before the dialog's nested event loop, so the answer goes to the
    // entry that was shown.
    const QString key = identities.value(nickname, nickname);
    const QJsonValue stored = userAliases.value(key);
    bool accepted = false;
    const QString answer = QInputDialog::getText(this, QStringLiteral("Подпись участника"),
                                                 QStringLiteral("Видна только вам, в скобках после ника. Пустое поле "
                                                                "удаляет подпись."),
                                                 QLineEdit::Normal, stored.isString() ? stored.toString() : QString(),
                                                 &accepted);
    // Tells a cancelled dialog, which changes nothing, from an accepted empty field, which deletes
    // the alias.
    if (!accepted)
        return;
    // Trimming comes before the cut, so three leading spaces don't use up part of the 32 units. An
    // answer of spaces alone becomes empty and removes the entry.
    const QString alias = leftUtf16(answer.trimmed(), MaxAliasUnits);
    if (alias.isEmpty())
        userAliases.remove(key);
    else
        userAliases.insert(key, alias);
    syncAliases();
    SaveSettings();
}

// Muting sends gain 0 and leaves userVolumes alone, so unmuting can restore the earlier level: a
// stored 150 gives 1.5, and no entry gives 1.0.
void MainWindow::setUserMuted(const QString& nickname, bool muted)
{
    float gain = 0.0f;
    if (muted) {
        mutedUsers.insert(nickname);
    } else {
        mutedUsers.remove(nickname);
        gain = userVolumes.value(nickname, 100) / 100.0f;
    }
    userList->Set_Muted(nickname, muted);
    emit sendUserVolume(nickname, gain);
    saveUserPreference(nickname);
    SaveSettings();
}
