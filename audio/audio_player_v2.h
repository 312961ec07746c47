#pragma once

#include "app/monotonic_clock.h"
#include "audio/playback_watchdog.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QByteArray>
#include <QObject>
#include <QPointer>

#include <optional>

class QAudioSink;
class PlaybackRing;

// Plays PCM frames on one output device in the device's own format, announced with
// Audio_Format_Changed so the converter in front can follow it. The server's side of the stream
// and, in front of it, a 40 ms ring that the sink pulls from as soon as the server has room
// (pull mode: a push-mode sink is drained on every underflow, which can silence pipewire-pulse
// for good) hold at most 100 ms together; what does not fit is lost. A sink whose played position
// stops while frames keep coming is recreated. Lives on the voice engine's playback thread (the
// check tools and the room's music keep theirs on the GUI thread).
class Audio_Player_V2 : public QObject
{
    Q_OBJECT

public:
    // The server's side of the stream as asked for (granted: about 70 ms), the ring in front of
    // it, and the bound on what the two hold together.
    static constexpr qint64 DeviceBufferUs = 100000;
    static constexpr qint64 RingBufferUs = 40000;
    static constexpr qint64 AheadBoundUs = 100000;

    explicit Audio_Player_V2(QObject* parent = nullptr, MonotonicClock clock = monotonicNowMs);
    ~Audio_Player_V2() override;

    bool Is_Sink_Active() const { return sinkActive; }
    QAudioFormat Playback_Format() const { return playbackFormat; }
    QAudioDevice Output_Device() const { return outputDevice; }
    // How long a frame written now waits before it is heard: what the ring and the server's side
    // of the stream hold (the device's own latency beyond is not counted); 0 while no sink plays.
    qint64 Queued_Ahead_Ms() const;
    // Where the output stands, in µs of its line of samples (all the sink pulled since it started,
    // silence included): the next write is played at `nextUs`, and the server has played up to
    // `playedUs` by its own clock, which stands still while the stream runs dry. Playback thread;
    // none while no sink plays.
    struct Position
    {
        qint64 nextUs = 0;
        qint64 playedUs = 0;
        qint64 ranDry = 0; // times the server's side was found empty or a new sink started
    };
    std::optional<Position> Output_Position() const;

public slots:
    void Start_Playback();
    void Stop_Playback();
    void Set_Muted(bool in_bMute);
    void Set_Output_Device(QAudioDevice in_outputDevice);
    void onAudioPacketReceived(const QByteArray& data);

signals:
    void Output_Device_Changed(QAudioDevice in_outputDevice);
    void Audio_Format_Changed(QAudioFormat playbackFormat);

private:
    void startSink();
    void stopSink();
    void recreateStalledSink(qint64 stalledMs);

    bool playbackRequested = false;
    QAudioSink* sink = nullptr;
    // The ring the sink pulls from; a child of the sink.
    QPointer<PlaybackRing> sinkDevice;
    QAudioDevice outputDevice;
    QAudioFormat playbackFormat;
    bool sinkActive = false;
    bool muted = false;
    int writeCount = 0;
    MonotonicClock clock;
    PlaybackWatchdog watchdog;
    // What the sink pulls at once to fill the server's side: not yet played.
    qint64 initialFillBytes = 0;
    qint64 sinkStarts = 0;
};
