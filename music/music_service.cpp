/*
 * Keeps one process-wide set of service hosts and display names, filled with the defaults on first
 * use.
 */
#include "music/music_service.h"

MusicService MusicService::defaults()
{
    MusicService service;
    service.host = QStringLiteral("music.lornet.app");
    service.signInHosts = {QStringLiteral("passport.lornet.ru"), QStringLiteral("passport.lornet.com"),
                           QStringLiteral("id.lornet.app"), QStringLiteral("oauth.lornet.app")};
    service.displayName = QStringLiteral("Лорнет Музыка");
    service.displayNameGenitive = QStringLiteral("Лорнет Музыки");
    service.ownerName = QStringLiteral("Лорнет");
    return service;
}

MusicService& MusicService::current()
{
    // Returned by reference, so a change made through it shows in later calls to current().
    static MusicService service = defaults();
    return service;
}
