/*
 * Turns the page's JSON into profiles fit to store: each one is read into a GameOverlay::Profile
 * and written back field by field, while the map version applies the limits on count and key
 * length.
 */
#include "ui/overlay_profiles.h"

#include "ui/game_overlay.h"
#include "ui/profile_rules.h"

QJsonObject cleanOverlayProfile(const QJsonObject& profile)
{
    // The overlay's own reader holds the defaults and clamps; storing what it reads keeps the
    // two from drifting apart.
    const GameOverlay::Profile p = GameOverlay::Profile::from(profile);
    QJsonObject clean{{QStringLiteral("enabled"), p.enabled},
                      {QStringLiteral("position"), p.position},
                      {QStringLiteral("scale"), p.scale},
                      {QStringLiteral("backgroundTransparency"), p.backgroundTransparency},
                      {QStringLiteral("participantsTransparency"), p.participantsTransparency},
                      {QStringLiteral("onlySpeaking"), p.onlySpeaking},
                      {QStringLiteral("hotkey"), leftUtf16(p.hotkey, MaxOverlayHotkeyLength)}};
    if (p.anchored) {
        clean.insert(QStringLiteral("x"), p.x);
        clean.insert(QStringLiteral("y"), p.y);
    }
    return clean;
}

std::optional<QJsonObject> cleanOverlayProfiles(const QJsonObject& profiles)
{
    if (profiles.size() > MaxOverlayProfiles)
        return std::nullopt;
    QJsonObject result;
    for (auto it = profiles.begin(); it != profiles.end(); ++it) {
        // A key that is too long or a value that is not an object costs only its own entry; the
        // other games are still kept.
        if (it.key().size() > MaxOverlayKeyLength || !it.value().isObject())
            continue;
        // QJsonObject iterates in key order, and capitals sort before small letters: of "Game" and
        // "game", "game" comes second and its insert replaces the first.
        result.insert(it.key().toLower(), cleanOverlayProfile(it.value().toObject()));
    }
    return result;
}
