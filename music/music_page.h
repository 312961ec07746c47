#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QUrl>
#include <QWidget>

// What the music controller asks of the music service page shown in the player dialog, and what
// the page reports back. The embedded page view implements it; this base shows nothing and
// ignores every request, so the dialog works before a page exists.
class MusicPage : public QWidget
{
    Q_OBJECT

public:
    using QWidget::QWidget;

    // Starts loading the service's page. The owner connects the signals first: a start can fail
    // at once, and says so with failed.
    virtual void start() {}
    // Opens a page of the service (the view decides which addresses it takes).
    virtual void navigate(const QUrl& url) { Q_UNUSED(url); }
    // Runs a playback command: "command" and "position" as the room's members sent them.
    virtual void control(const QJsonObject& command) { Q_UNUSED(command); }
    // Switches the capture of the page's audio into pcmReady frames.
    virtual void setCapture(bool on) { Q_UNUSED(on); }
    // Silences the page's own sound.
    virtual void setMuted(bool muted) { Q_UNUSED(muted); }

signals:
    // 20 ms of 48 kHz stereo signed 16-bit PCM while capturing.
    void pcmReady(QByteArray pcm);
    // The current track; its "available" flag says whether the page has something to play.
    void trackChanged(QJsonObject track);
    // Capture failed, or the page could not be started or loaded; the text is for the user.
    void failed(QString reason);
};
