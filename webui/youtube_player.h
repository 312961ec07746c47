#pragma once

#include <QString>
#include <QUrl>
#include <QWidget>

#include <memory>

// One video of the video service played inside the client: the player's own page from the "web"
// folder, in a browser with a profile of its own, gets the video id in its query. That browser
// may show only the player's page at top level; it gets no permission and opens no window.
class YoutubePlayer : public QWidget
{
public:
    explicit YoutubePlayer(const QUrl& url, QWidget* parent = nullptr);
    ~YoutubePlayer() override;

    // The 11-character id of a link to a video of the service; empty for anything else.
    static QString videoId(const QUrl& url);

    // May come before the browser exists: it is applied once the page loads.
    void setMuted(bool muted);
    bool ready() const;
    QString error() const;

private:
    struct Impl;

    void browserStarted(quint32 result);
    void report(quint32 code);

    std::unique_ptr<Impl> d;
};
