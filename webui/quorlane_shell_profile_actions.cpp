// Page actions of the profile form (the avatar being edited is held here between actions) and of
// the overlay settings.
#include "ui/quorlane_shell.h"

#include "ui/game_overlay.h"
#include "ui/mainwindow.h"
#include "ui/native_dialogs.h"
#include "ui/overlay_profiles.h"
#include "webui/page_action.h"
#include "webui/page_values.h"
#include "webui/quorlane_web_view.h"

#include <QPointer>

bool QuorlaneShell::profileAction(const QString& name, const QJsonObject& action)
{
    MainWindow* window = mainWindow;
    if (name == QLatin1String("beginProfile")) {
        editedAvatar = window->profileAvatar;
    } else if (name == QLatin1String("editAvatar")) {
        QPointer<QuorlaneShell> alive(this);
        const QString path = nativeDialogs().chooseFile(window, QStringLiteral("Аватар"), QString(),
                                                        QStringLiteral("Изображения (*.png *.jpg *.jpeg *.webp *.gif)"));
        if (!alive || path.isEmpty())
            return true;
        const QByteArray bytes = nativeDialogs().cropAvatar(mainWindow, path);
        if (!alive || bytes.isEmpty())
            return true;
        // Whatever the form did meanwhile, the picture just cropped is the one being edited now.
        editedAvatar = bytes;
        if (webView)
            webView->send({{QStringLiteral("type"), QStringLiteral("editedAvatar")}, {QStringLiteral("image"), avatarUrl(bytes)}});
    } else if (name == QLatin1String("resetAvatar")) {
        editedAvatar.clear();
    } else if (name == QLatin1String("saveProfile")) {
        window->applyEditedProfile(PageAction::text(action, QLatin1String("name")), PageAction::text(action, QLatin1String("about")),
                                   editedAvatar);
    } else if (name == QLatin1String("overlayGames")) {
        // The overlay lives from the web interface's start to shutdown; without one there is no list.
        if (overlay && webView)
            webView->send({{QStringLiteral("type"), QStringLiteral("overlayGames")}, {QStringLiteral("games"), overlay->games()}});
    } else if (name == QLatin1String("saveOverlay")) {
        const std::optional<QJsonObject> profiles = cleanOverlayProfiles(PageAction::object(action, QLatin1String("profiles")));
        if (!profiles)
            return true;
        window->overlayProfiles = *profiles;
        if (overlay)
            overlay->configure(*profiles);
        window->SaveSettings();
        publishWebState();
    } else {
        return false;
    }
    return true;
}
