#pragma once

#include <QString>
#include <QStringList>

// The web music service the player shows: its site and the owner's sign-in hosts, which are the
// only places the player's browser goes. Tests point the hosts at pages of their own.
struct MusicService
{
    QString host;                // the site; its root page is the player's first page
    QStringList signInHosts;     // the owner's sign-in pages, opened as popups
    QString displayName;         // "<name> недоступна (0x…)"
    QString displayNameGenitive; // "Загрузка <genitive>…"
    QString ownerName;           // "Вход в <owner>"

    static MusicService& current();
    static MusicService defaults();
};
