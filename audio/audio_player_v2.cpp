#include "audio/audio_player_v2.h"

#include "audio/audio_device_retire.h"
#include "audio/audio_log.h"
#include "audio/audio_realtime.h"
#include "audio/playback_ring.h"

#include <QAudioSink>
#include <QMediaDevices>

#include <utility>

namespace {

const QString StartSignature = QStringLiteral("void Audio_Player_V2::startSink()");
const QString WriteSignature = QStringLiteral("void Audio_Player_V2::onAudioPacketReceived(const QByteArray&)");
const QString StallSignature = QStringLiteral("void Audio_Player_V2::recreateStalledSink(qint64)");

} // namespace

Audio_Player_V2::Audio_Player_V2(QObject* parent, MonotonicClock clockArg)
    : QObject(parent)
    , outputDevice(QMediaDevices::defaultAudioOutput())
    , playbackFormat(outputDevice.preferredFormat())
    , clock(std::move(clockArg))
{
}

Audio_Player_V2::~Audio_Player_V2()
{
    // A sink's destructor runs the event loop: whatever reaches the player meanwhile finds it
    // closed and asked for nothing. Sinks retired earlier and not yet deleted go now too.
    playbackRequested = false;
    sinkActive = false;
    sinkDevice = nullptr;
    // Stopped before it goes: Qt 6.4 deletes a running pull-mode sink while a feed of its own is
    // still queued, which then reads a stream already gone.
    if (QAudioSink* closing = std::exchange(sink, nullptr)) {
        closing->disconnect(this);
        closing->stop();
        delete closing;
    }
    deleteRetiredAudioDevices<QAudioSink>(this);
}

qint64 Audio_Player_V2::Queued_Ahead_Ms() const
{
    if (!sinkActive || !sinkDevice)
        return 0;
    return playbackFormat.durationForBytes(sinkDevice->queued() + sinkDevice->queuedInServer()) / 1000;
}

std::optional<Audio_Player_V2::Position> Audio_Player_V2::Output_Position() const
{
    if (!sinkActive || !sinkDevice || !sink || playbackFormat.bytesPerFrame() <= 0 || playbackFormat.sampleRate() <= 0)
        return std::nullopt;
    const qint64 frames = (sinkDevice->pulled() + sinkDevice->queued()) / playbackFormat.bytesPerFrame();
    return Position{frames * 1000000 / playbackFormat.sampleRate(), sink->processedUSecs(), sinkDevice->serverRanDry() + sinkStarts};
}

void Audio_Player_V2::Start_Playback()
{
    playbackRequested = true;
    startSink();
}

void Audio_Player_V2::Stop_Playback()
{
    playbackRequested = false;
    stopSink();
}

void Audio_Player_V2::Set_Muted(bool in_bMute)
{
    muted = in_bMute;
    if (muted)
        stopSink();
    else
        startSink();
}

void Audio_Player_V2::Set_Output_Device(QAudioDevice in_outputDevice)
{
    stopSink();
    outputDevice = in_outputDevice;
    playbackFormat = outputDevice.preferredFormat();
    emit Output_Device_Changed(in_outputDevice);
    startSink();
}

void Audio_Player_V2::startSink()
{
    if (sinkActive || muted || !playbackRequested)
        return;
    if (outputDevice.isNull()) {
        logMethodLine(StartSignature, QStringLiteral("ERROR: No audio output device available"), LogError);
        return;
    }
    logMethodLine(StartSignature, QStringLiteral("Output device: ") + outputDevice.description(), LogInfo);
    logMethodLine(StartSignature, formatTraceText(playbackFormat), LogDebug);

    retireAudioDevice(std::exchange(sink, nullptr), this);
    sink = new QAudioSink(outputDevice, playbackFormat, this);
    sink->setVolume(1.0);
    sinkDevice = startRingSink(sink, DeviceBufferUs, RingBufferUs, AheadBoundUs);
    if (sinkDevice) {
        playbackFormat = sink->format();
        // The sink fills the server's side at once; only what it pulls beyond that was played.
        initialFillBytes = sink->bufferSize();
        ++sinkStarts;
        watchdog.reset();
        logMethodLine(StartSignature, QStringLiteral("Output device started playback successfully"), LogInfo);
        raiseAudioClientThreads();
        emit Audio_Format_Changed(playbackFormat);
        sinkActive = true;
    } else {
        logMethodLine(StartSignature, QStringLiteral("ERROR: Failed to start audio device"), LogError);
        retireAudioDevice(std::exchange(sink, nullptr), this);
    }
}

// The sink is forgotten before it closes and is deleted from the event loop: nothing that Qt or
// the audio server still delivers to it can reach the player, or a freed sink.
void Audio_Player_V2::stopSink()
{
    sinkActive = false;
    sinkDevice = nullptr;
    retireAudioDevice(std::exchange(sink, nullptr), this);
}

// Once per stall: the new sink is watched only after it has played.
void Audio_Player_V2::recreateStalledSink(qint64 stalledMs)
{
    logMethodLine(StallSignature,
                  QStringLiteral("Output stalled for %1 ms while frames arrived, sink recreated").arg(stalledMs), LogError);
    stopSink();
    startSink();
}

void Audio_Player_V2::onAudioPacketReceived(const QByteArray& data)
{
    if (muted || !playbackRequested)
        return;
    if (data.isEmpty()) {
        logMethodLine(WriteSignature, QStringLiteral("data.isEmpty()"), LogDebug, LogDash::Hyphen);
        return;
    }
    if (!sink || !sinkDevice)
        return;
    const QAudio::State state = sink->state();
    if (state != QAudio::ActiveState && state != QAudio::IdleState)
        return;

    const qint64 now = clock();
    const qint64 played = std::max<qint64>(0, sinkDevice->pulled() - initialFillBytes);
    if (watchdog.frameArrived(now, played) == PlaybackWatchdog::Verdict::Stalled) {
        recreateStalledSink(watchdog.stalledMs(now));
        if (!sinkDevice)
            return;
    }

    if (writeCount == 1500)
        logMethodLine(WriteSignature,
                      QStringLiteral("try write data size %1, buffer free: %2").arg(data.size()).arg(sinkDevice->room()),
                      LogDebug, LogDash::Hyphen);
    const qint64 written = sinkDevice->write(data);
    if (writeCount == 1500) {
        logMethodLine(WriteSignature, QStringLiteral("bytesWritten %1").arg(written), LogDebug, LogDash::Hyphen);
        writeCount = 1;
    } else {
        ++writeCount;
    }
    if (written == -1)
        Logger::Log(QStringLiteral("Write error"), LogError);
}
