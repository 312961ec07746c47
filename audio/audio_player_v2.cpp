#include "audio/audio_player_v2.h"

#include "audio/audio_log.h"

#include <QAudioSink>
#include <QMediaDevices>

namespace {

const QString StartSignature = QStringLiteral("void Audio_Player_V2::startSink()");
const QString WriteSignature = QStringLiteral("void Audio_Player_V2::onAudioPacketReceived(const QByteArray&)");

} // namespace

Audio_Player_V2::Audio_Player_V2(QObject* parent)
    : QObject(parent), outputDevice(QMediaDevices::defaultAudioOutput()), playbackFormat(outputDevice.preferredFormat())
{
}

Audio_Player_V2::~Audio_Player_V2()
{
    delete sink;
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

    delete sink;
    sink = new QAudioSink(outputDevice, playbackFormat, this);
    sink->setBufferSize(playbackFormat.bytesForDuration(100000));
    sinkDevice = sink->start();
    if (sinkDevice) {
        sink->setVolume(1.0);
        playbackFormat = sink->format();
        logMethodLine(StartSignature, QStringLiteral("Output device started playback successfully"), LogInfo);
        emit Audio_Format_Changed(playbackFormat);
        sinkActive = true;
    } else {
        logMethodLine(StartSignature, QStringLiteral("ERROR: Failed to start audio device"), LogError);
        delete sink;
        sink = nullptr;
    }
}

void Audio_Player_V2::stopSink()
{
    sinkActive = false;
    if (sink) {
        sink->reset();
        delete sink;
        sink = nullptr;
    }
    sinkDevice = nullptr;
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

    if (writeCount == 1500)
        logMethodLine(WriteSignature,
                      QStringLiteral("try write data size %1, buffer free: %2").arg(data.size()).arg(sink->bytesFree()),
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
