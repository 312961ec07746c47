#pragma once

#include "app/monotonic_clock.h"
#include "music/music_page.h"

#include <QJsonObject>
#include <QSize>
#include <QString>
#include <QUrl>

#include <memory>

// The web music service's page in an embedded browser with a profile of its own per profile
// identity, joined to the room's music: a capture script injected into every document posts the
// page's audio as 20 ms frames, the current track, errors and its readiness; the view checks each
// message and hands frames on with pcmReady. The other way it switches capture, ticks once a
// second, acknowledges frames and runs playback commands through functions the script defines.
// Top-level navigation stays on the service and its sign-in hosts, whose windows open as popups
// of the view's own.
class MusicView : public MusicPage
{
    Q_OBJECT

public:
    static constexpr int PcmFrameBytes = 3840;
    static constexpr int MaxMessageChars = 7000;
    static constexpr int MaxMessagesPerSecond = 80;
    static constexpr int ReasonChars = 80;
    static constexpr double MaxPosition = 86400;

    // `clock` (milliseconds) keys the message rate; empty: the steady clock. The browser starts
    // with start().
    explicit MusicView(const QString& profileId, QWidget* parent = nullptr, MonotonicClock clock = {});
    ~MusicView() override;

    // Starts the browser set-up for the profile identity, once; failures come with failed.
    void start() override;

    // Only an https page of the service itself (no user information, no port but 443).
    void navigate(const QUrl& url) override;
    void control(const QJsonObject& command) override;
    void setCapture(bool on) override;
    void setMuted(bool muted) override;
    void updateAudio();
    void script(const QString& text);

    // The browser profile folder of a profile identity; empty when the text is no UUID.
    static QString profileFolder(const QString& profileId);
    // Whether top-level navigation may go to `url`: https on the service or a sign-in host.
    static bool allowed(const QUrl& url);

    bool isCapturing() const;
    bool isReady() const;
    QUrl target() const;
    QUrl workletUrl() const;
    QString statusText() const;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    struct Impl;

    void browserStarted(quint32 result);
    void loaded(bool loadFailed);
    void report(quint32 code);
    void updateBounds();
    void tick();
    void receive(const QUrl& source, const QString& json);

    std::unique_ptr<Impl> d;
};

// The sign-in popup's size on a screen with this much available room (logical pixels).
QSize musicSignInPopupSize(const QSize& available);
