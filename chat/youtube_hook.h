#pragma once

#include <QString>
#include <QUrl>

#include <functional>

class QWidget;

// How the chat view reaches the YouTube player, which lives in the desktop layer: the desktop
// sets the hook at start-up, tests set a recording one. Until then every link is a web link.
struct YoutubeHook
{
    // The 11-character video id of a YouTube video link; empty when the URL is not one.
    std::function<QString(const QUrl& url)> videoId;
    // A widget that plays the linked video inside `parent`.
    std::function<QWidget*(const QUrl& url, QWidget* parent)> createPlayer;
    // Mutes or unmutes a player made by createPlayer.
    std::function<void(QWidget* player, bool muted)> setMuted;
};

void setYoutubeHook(YoutubeHook hook);
const YoutubeHook& youtubeHook();
