// Identities, profiles and per-user preferences: which profile id a nickname belongs to, the
// volume, mute and alias kept per profile id so that they follow a user across renames, display
// names and avatars from the servers, another user's profile, and the edit of one's own.
#include "ui/mainwindow.h"

#include "chat/attachment_path.h"
#include "chat/chat_client.h"
#include "chat/chat_view.h"
#include "session/pellwick_controller.h"
#include "ui/avatar_crop.h"
#include "ui/native_dialogs.h"
#include "ui/profile_rules.h"
#include "ui_mainwindow.h"

#include <QCoreApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace {

constexpr qsizetype MaxAboutUnits = 280;

// A stored percent: a number, rounded and limited to 0..200; anything else gives `fallback`.
int percentOf(const QJsonValue& value, int fallback)
{
    if (!value.isDouble())
        return fallback;
    return int(std::lround(std::clamp(value.toDouble(), 0.0, 200.0)));
}

// Avatar bytes from base64 text; empty for text that is not base64 or would decode to more than
// an avatar may hold (the size is known before anything is decoded).
QByteArray avatarFromBase64(const QJsonValue& value, bool& usable)
{
    usable = false;
    if (value.isUndefined()) {
        usable = true; // no avatar
        return {};
    }
    const QString text = value.toString();
    if (!value.isString() || text.size() > (maxAvatarBytes + 2) / 3 * 4)
        return {};
    const auto result = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!result || result.decoded.size() > maxAvatarBytes)
        return {};
    usable = true;
    return result.decoded;
}

QLabel* plainLabel(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

} // namespace

void MainWindow::beginIdentityBatch()
{
    ++identityBatch;
}

void MainWindow::endIdentityBatch()
{
    if (--identityBatch > 0)
        return;
    if (std::exchange(identityAliasesDirty, false))
        syncAliases();
    if (std::exchange(identitySaveDue, false))
        SaveSettings();
}

void MainWindow::applyUserIdentity(QString nickname, QString id)
{
    if (!isUuidText(id))
        return;
    const auto known = identities.constFind(nickname);
    if (known != identities.cend() && *known == id)
        return;
    identities.insert(nickname, id);
    if (identityBatch > 0)
        identityAliasesDirty = true;
    else
        syncAliases();

    if (profilePreferences.contains(id)) {
        const QJsonObject preference = profilePreferences.value(id).toObject();
        userVolumes.insert(nickname, percentOf(preference.value(QLatin1String("volume")), 100));
        if (preference.value(QLatin1String("muted")).toBool(false))
            mutedUsers.insert(nickname);
        else
            mutedUsers.remove(nickname);
    } else {
        saveUserPreference(nickname);
    }
    if (members.count(nickname))
        addUser(nickname);
    if (identityBatch > 0)
        identitySaveDue = true;
    else
        SaveSettings();
}

void MainWindow::saveUserPreference(const QString& nickname)
{
    const QString id = identities.value(nickname);
    if (id.isEmpty())
        return;
    profilePreferences.insert(id, QJsonObject{{QStringLiteral("volume"), userVolumes.value(nickname, 100)},
                                              {QStringLiteral("muted"), mutedUsers.contains(nickname)}});
}

void MainWindow::onUserVolumeChanged(QString nickname, float gain)
{
    userVolumes.insert(nickname, volumePercent(gain));
    saveUserPreference(nickname);
    emit sendUserVolume(nickname, mutedUsers.contains(nickname) ? 0.0f : gain);
}

void MainWindow::syncAliases()
{
    auto aliasOf = [this](const QString& key) {
        const QJsonValue alias = userAliases.value(key);
        return alias.isString() ? alias.toString() : QString();
    };
    QHash<QString, QString> table;
    // Everyone present, and everyone whose profile id is known: a known user's messages keep the
    // alias also when his identity came before his arrival, or after he left.
    for (const QString& member : members)
        table.insert(member, aliasOf(identities.value(member, member)));
    for (auto it = identities.cbegin(); it != identities.cend(); ++it)
        if (!table.contains(it.key()))
            table.insert(it.key(), aliasOf(it.value()));
    for (auto it = userAliases.begin(); it != userAliases.end(); ++it)
        if (!table.contains(it.key()))
            table.insert(it.key(), aliasOf(it.key()));
    chatView->aliases = table;
    chatView->renderSignature.clear();
    chatView->render();
}

void MainWindow::onPublicName(const QString& nickname, const QString& display)
{
    displayNames.insert(nickname, display);
}

void MainWindow::onRemoteAudioState(const QString& nickname, bool mic, bool deaf)
{
    remoteAudio.insert(nickname, QJsonObject{{QStringLiteral("micMuted"), mic}, {QStringLiteral("deafened"), deaf}});
}

void MainWindow::onProfileReceived(const QJsonObject& profile)
{
    const QString nickname = profile.value(QLatin1String("nickname")).toString();
    if (nickname.isEmpty())
        return;
    const QJsonValue lookupValue = profile.value(QLatin1String("lookup_name"));
    const QString lookup = lookupValue.isString() && !lookupValue.toString().isEmpty() ? lookupValue.toString() : nickname;
    // A reply for a renamed user shows him under his new nickname; a reply for an unrenamed one
    // must not overwrite the display name the servers gave him with his bare nickname.
    if (lookup != nickname || !displayNames.contains(lookup))
        displayNames.insert(lookup, nickname);
    bool usable = false;
    const QByteArray avatar = avatarFromBase64(profile.value(QLatin1String("avatar")), usable);
    if (!usable)
        return;
    // A server that holds no profile for the name (one just restarted, before the member
    // registers again) answers with the bare nickname: that says nothing about the avatar.
    if (avatar.isEmpty() && !profile.contains(QLatin1String("id")))
        return;
    for (const QString& name : {nickname, lookup}) {
        avatars.insert(name, avatar);
        chatView->setAvatar(name, avatar);
    }
}

void MainWindow::showProfile(QJsonObject profile)
{
    auto* dialog = new QDialog(this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(QStringLiteral("Профиль"));
    auto* layout = new QVBoxLayout(dialog);
    layout->addWidget(plainLabel(profile.value(QLatin1String("nickname")).toString(), dialog));
    auto* avatar = new QLabel(dialog);
    avatar->setObjectName(QStringLiteral("profileAvatar"));
    bool usable = false;
    setAnimatedAvatar(avatar, avatarFromBase64(profile.value(QLatin1String("avatar")), usable), 128);
    layout->addWidget(avatar);
    QLabel* about = plainLabel(profile.value(QLatin1String("about")).toString(), dialog);
    about->setWordWrap(true);
    layout->addWidget(about);
    layout->addWidget(plainLabel(QStringLiteral("ID: %1").arg(profile.value(QLatin1String("id")).toString()), dialog));
    dialog->resize(360, 260);
    dialog->show();
}

void MainWindow::editProfile()
{
    QDialog dialog(this);
    dialog.setWindowTitle(QStringLiteral("Мой профиль"));
    auto* form = new QFormLayout(&dialog);

    auto* name = new QLineEdit(ui->nickNameEdit->text(), &dialog);
    name->setObjectName(QStringLiteral("profileNickname"));
    name->setMaxLength(32);
    name->setEnabled(!connecting);
    form->addRow(QStringLiteral("Имя"), name);

    auto* about = new QPlainTextEdit(profileAbout, &dialog);
    about->setObjectName(QStringLiteral("profileAbout"));
    form->addRow(QStringLiteral("О себе (до 280 символов)"), about);

    QByteArray avatar = profileAvatar;
    auto* preview = new QLabel(&dialog);
    preview->setObjectName(QStringLiteral("profileAvatar"));
    preview->setFixedSize(96, 96);
    setAnimatedAvatar(preview, avatar, 96);
    form->addRow(preview);

    auto* choose = new QPushButton(QStringLiteral("Выбрать аватар…"), &dialog);
    choose->setObjectName(QStringLiteral("profileAvatarButton"));
    form->addRow(choose);
    connect(choose, &QPushButton::clicked, &dialog, [this, &dialog, &avatar, preview, choose] {
        const QString path = chooseAvatarFile
                                 ? chooseAvatarFile(&dialog)
                                 : QFileDialog::getOpenFileName(&dialog, QStringLiteral("Аватар"),
                                                                QCoreApplication::applicationDirPath(),
                                                                QStringLiteral("Изображения (*.png *.jpg *.jpeg *.webp *.gif)"));
        if (path.isEmpty())
            return;
        const QByteArray cropped = editAvatarCrop(&dialog, path);
        if (cropped.isEmpty())
            return;
        avatar = cropped;
        setAnimatedAvatar(preview, avatar, 96);
        choose->setText(QStringLiteral("Изменить аватар…"));
    });

    auto* note = new QLabel(QStringLiteral("Профиль применяется при сохранении. Смена имени переподключит вас к тому же "
                                           "каналу; текущая трансляция остановится."),
                            &dialog);
    note->setWordWrap(true);
    form->addRow(note);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel, &dialog);
    form->addRow(buttons);
    connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);

    name->setFocus();
    if (dialog.exec() == QDialog::Accepted)
        applyEditedProfile(name->text(), about->toPlainText(), avatar);
}

void MainWindow::applyEditedProfile(const QString& nickname, const QString& about, const QByteArray& avatar)
{
    const QString name = nickname.trimmed();
    if (!validNickname(name)) {
        nativeDialogs().warning(this, QStringLiteral("Имя"), QStringLiteral("Введите имя до 32 символов без пробелов."));
        return;
    }
    // A session that is open, being opened or coming back after an outage takes the edit through
    // the server, whose answer decides the name the session ends under. The profile a refusal
    // goes back to is the one before the first unanswered edit: a second edit made before the
    // first was answered replaces the first (its answer no longer counts) but not that profile.
    const bool live = connected || connecting;
    if (live && !profileEditPending) {
        profileEditPending = true;
        pendingProfile = QJsonObject{{QStringLiteral("nickname"), ui->nickNameEdit->text()},
                                     {QStringLiteral("about"), profileAbout},
                                     {QStringLiteral("avatar"), QString::fromLatin1(profileAvatar.toBase64())}};
    }
    profileAbout = leftUtf16(about, MaxAboutUnits);
    profileAvatar = avatar;
    avatars.insert(name, avatar);
    chatView->setAvatar(name, avatar);
    ui->nickNameEdit->setText(name);
    SaveSettings();
    if (!live)
        return;
    // A connection waiting for its registration now waits for this one, which replaces it.
    if (connectAfterRegistration)
        pendingFingerprint = connectionProfileFingerprint();
    registrationWaits = false;
    chatClient->registerProfile(profileRegistration(name));
}

QJsonObject MainWindow::profileRegistration(const QString& nickname) const
{
    return QJsonObject{{QStringLiteral("profile_id"), profileId},
                       {QStringLiteral("profile_secret"), profileSecret},
                       {QStringLiteral("nickname"), nickname},
                       {QStringLiteral("about"), profileAbout},
                       {QStringLiteral("avatar"), QString::fromLatin1(profileAvatar.toBase64())}};
}
