#pragma once

#include "app/monotonic_clock.h"
#include "audio/far_end_queue.h"

#include <QByteArray>
#include <QMutex>

#include <memory>
#include <optional>

// One 960-sample echo-cancelling filter: a near-end frame and the far-end frame that goes with it
// in, the cleaned near end out. The caller pairs the two, so the filter keeps no far-end queue.
class EchoCanceller
{
public:
    static constexpr int FrameSamples = 960;
    virtual ~EchoCanceller() = default;
    virtual void cancel(const qint16* nearEnd, const qint16* farEnd, qint16* cleaned) = 0;
    virtual void reset() = 0;

    // speexdsp with a 200 ms tail at 48 kHz; null when the library cannot create one.
    static std::unique_ptr<EchoCanceller> createSpeex();
};

// Acoustic echo cancellation of the captured voice against what the client plays: the room's
// voice mix, with the watched streams' audio added in, or the stream audio alone when no voice
// mix has been fed for a while. The playback thread builds far-end frames (playback,
// streamPlayback) into `farEnd`, stamped with when they will be heard; the capture thread
// (process) pairs every captured frame with one of them. `mutex` guards the canceller and the near
// end, `playbackMutex` the far end's building; the playback thread never waits for the filter.
// Lock order: `mutex` before `playbackMutex`.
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
    // Far end: the mixed room voices (mono voice frames), heard `delayMs` from now.
    void playback(QByteArray const& voiceMix, qint64 delayMs = 0);
    // Far end: the mixed stream audio (stereo frames of 3840 bytes), heard `delayMs` from now;
    // remembered even while off.
    void streamPlayback(QByteArray const& streamMix, qint64 delayMs = 0);

    // Switching clears both buffers and starts the canceller afresh.
    void setEnabled(bool enabled);
    // On a change of capture format: the same without touching the switch.
    void reset();
    bool isEnabled();

    QMutex mutex;
    std::unique_ptr<EchoCanceller> state;
    bool enabled = false;
    QByteArray nearPending;
    FarEndQueue farEnd;

    QMutex playbackMutex;
    bool feeding = false; // `enabled` as the playback side sees it
    QByteArray streamFrame;
    std::optional<qint64> streamClock; // when the last stream frame arrived
    std::optional<qint64> voiceClock;  // when the voice mix was last fed while enabled

private:
    void resetLocked();
    MonotonicClock clock;
    qint16 farFrame[EchoCanceller::FrameSamples];  // built on the playback thread
    qint16 pairedFar[EchoCanceller::FrameSamples]; // taken on the capture thread
};
