#pragma once

#include "app/monotonic_clock.h"

#include <QByteArray>
#include <QMutex>

#include <memory>
#include <optional>

// One 960-sample echo-cancelling filter: far end in, near end in, cleaned near end out.
class EchoCanceller
{
public:
    static constexpr int FrameSamples = 960;
    virtual ~EchoCanceller() = default;
    virtual void playback(const qint16* farEnd) = 0;
    virtual void capture(const qint16* nearEnd, qint16* cleaned) = 0;
    virtual void reset() = 0;

    // speexdsp with a 200 ms tail at 48 kHz; null when the library cannot create one.
    static std::unique_ptr<EchoCanceller> createSpeex();
};

// Acoustic echo cancellation of the captured voice against what the client plays: the room's
// voice mix, with the watched streams' audio added in, or the stream audio alone when no voice
// mix has been fed for a while. Shared by the capture thread (process) and the playback thread
// (playback, streamPlayback); every operation holds `mutex`.
class AudioEcho
{
public:
    static constexpr int FrameBytes = 1920;       // mono voice frame
    static constexpr int StreamFrameBytes = 3840; // stereo stream-audio frame
    static constexpr qint64 StreamFreshMs = 39;   // newest stream frame still added to voice
    static constexpr qint64 VoiceQuietMs = 35;    // after this, stream audio feeds alone

    explicit AudioEcho(std::unique_ptr<EchoCanceller> canceller = EchoCanceller::createSpeex(),
                       MonotonicClock clock = monotonicNowMs);

    // Echo-cancelled capture audio: the input unchanged while disabled, otherwise whole cleaned
    // frames (possibly none) with any remainder kept for the next call; an odd-sized input is
    // dropped.
    QByteArray process(QByteArray const& capture);
    // Far end: the mixed room voices (mono voice frames).
    void playback(QByteArray const& voiceMix);
    // Far end: the mixed stream audio (stereo frames of 3840 bytes); remembered even while off.
    void streamPlayback(QByteArray const& streamMix);

    // Switching clears both buffers and starts the canceller afresh.
    void setEnabled(bool enabled);
    // On a change of capture format: the same without touching the switch.
    void reset();
    bool isEnabled();

    QMutex mutex;
    std::unique_ptr<EchoCanceller> state;
    bool enabled = false;
    QByteArray nearPending;
    QByteArray streamFrame;
    std::optional<qint64> streamClock; // when the last stream frame arrived
    std::optional<qint64> voiceClock;  // when the voice mix was last fed while enabled

private:
    void resetLocked();
    MonotonicClock clock;
    qint16 farEnd[EchoCanceller::FrameSamples];
};
