/*
 * Records from one input device and emits the audio as packets of fixed size. Start_Capture opens
 * the source, whose readyRead drives handle_Audio_Data to append to m_pendingPcm; a 20 ms timer
 * then slices off whole packets and emits packetReady. Stop_Capture, a device change and a source
 * error all tear the stream down and drop unsent audio, so Start_Capture begins with a fresh
 * source, timer and clock offset. resolveCaptureFormat settles the format, and with it the packet
 * size, before the source is opened.
 */
#include "audio/audio_engine.h"

#include "app/monotonic_clock.h"
#include "audio/audio_device_retire.h"
#include "audio/audio_log.h"
#include "audio/audio_realtime.h"

#include <QMediaDevices>
#include <QMutexLocker>

#include <utility>

Audio_Engine::Audio_Engine(QAudioFormat const& format, QObject* parent)
    : QObject(parent), m_inputDeviceInfo(QMediaDevices::defaultAudioInput()), m_requestedFormat(format)
{
    resolveCaptureFormat();
}

Audio_Engine::~Audio_Engine()
{
    // The timer goes first so that no tick can fire while the source is being closed.
    delete m_packetTimer;
    m_packetTimer = nullptr;
    // A source's destructor runs the event loop: whatever reaches the engine meanwhile finds it idle.
    m_capturing = false;
    m_sourceDevice = nullptr;
    if (QAudioSource* closing = std::exchange(m_audioSource, nullptr)) {
        closing->disconnect(this);
        closing->stop();
        delete closing;
    }
    deleteRetiredAudioDevices<QAudioSource>(this);
}

int Audio_Engine::packetBytes(QAudioFormat const& format)
{
    // One fiftieth of a second: 16-bit mono at 48000 Hz gives 2 * 48000 * 1 / 50 = 1920 bytes.
    return format.bytesPerSample() * format.sampleRate() * format.channelCount() / 50;
}

int Audio_Engine::Get_Bytes_Per_Packet() const
{
    return packetBytes(m_captureFormat);
}

QList<QByteArray> Audio_Engine::takeWholePackets(QByteArray& pending, int packetBytes)
{
    QList<QByteArray> packets;
    if (packetBytes < 1)
        return packets;
    // With 5000 bytes pending and 1920 per packet, count is 2: 3840 bytes leave and 1160 stay at
    // the front for the next call.
    const qsizetype count = pending.size() / packetBytes;
    packets.reserve(count);
    for (qsizetype i = 0; i < count; ++i)
        packets.append(pending.mid(i * packetBytes, packetBytes));
    pending.remove(0, count * packetBytes);
    return packets;
}

void Audio_Engine::resolveCaptureFormat()
{
    // Each resolution starts from the requested format, not from the last fallback, so moving to a
    // device that supports it brings it back.
    QAudioFormat candidate = m_requestedFormat;
    if (!m_inputDeviceInfo.isNull() && !m_inputDeviceInfo.isFormatSupported(candidate)) {
        logMethodLine(QStringLiteral("void Audio_Engine::resolveCaptureFormat()"),
                      QStringLiteral("Format is not supported, using supported format"), LogInfo, LogDash::Hyphen);
        candidate = m_inputDeviceInfo.preferredFormat();
    }
    // The signal goes out only on a real change, so Start_Capture can resolve again after
    // Set_Input_Device without a second notification.
    if (candidate.sampleRate() == m_captureFormat.sampleRate()
        && candidate.sampleFormat() == m_captureFormat.sampleFormat()
        && candidate.channelCount() == m_captureFormat.channelCount())
        return;
    m_captureFormat = candidate;
    emit CaptureFormatChanged(candidate);
}

bool Audio_Engine::Start_Capture()
{
    if (m_capturing)
        return true;

    delete m_packetTimer;
    m_packetTimer = new QTimer(this);
    connect(m_packetTimer, &QTimer::timeout, this, &Audio_Engine::on_Packet_Timer_Timeout);

    const QString method = QStringLiteral("bool Audio_Engine::Start_Capture()");
    if (m_inputDeviceInfo.isNull()) {
        logMethodLine(method, QStringLiteral("m_inputDeviceInfo is Null"), LogError, LogDash::Hyphen);
        return false;
    }

    resolveCaptureFormat();

    retireAudioDevice(std::exchange(m_audioSource, nullptr), this);
    m_audioSource = new QAudioSource(m_inputDeviceInfo, m_captureFormat, this);
    // Room for four packets, 80 ms. The size has to be set before start to take effect.
    m_audioSource->setBufferSize(4 * Get_Bytes_Per_Packet());
    // A new stream counts its time from zero, so the previous stream's offset and origin must go
    // before data arrives.
    m_captureOffset.reset();
    m_captureOriginUs = NoOrigin;
    connect(m_audioSource, &QAudioSource::stateChanged, this, &Audio_Engine::onSourceStateChanged);

    m_sourceDevice = m_audioSource->start();
    if (!m_sourceDevice) {
        logMethodLine(method, QStringLiteral("Failed to start audio capture"), LogError, LogDash::Hyphen);
        retireAudioDevice(std::exchange(m_audioSource, nullptr), this);
        return false;
    }

    m_capturing = true;
    raiseAudioClientThreads();
    QMutexLocker locker(&m_bufferMutex);
    m_pendingPcm.clear();
    logMethodLine(method, QStringLiteral("Mic capture started ") + m_inputDeviceInfo.description(), LogInfo,
                  LogDash::Hyphen);
    logMethodLine(method, formatTraceText(m_captureFormat), LogDebug);
    connect(m_sourceDevice, &QIODevice::readyRead, this, &Audio_Engine::handle_Audio_Data);
    m_packetTimer->start(20);
    return true;
}

std::optional<qint64> Audio_Engine::Capture_Origin_Us() const
{
    // The atomic is read once, so the value tested is the value returned even if the capture
    // thread stores a new one in between.
    const qint64 origin = m_captureOriginUs;
    if (origin == NoOrigin)
        return std::nullopt;
    return origin;
}

void Audio_Engine::Stop_Capture()
{
    if (m_packetTimer) {
        m_packetTimer->stop();
        delete m_packetTimer;
        m_packetTimer = nullptr;
    }
    if (m_sourceDevice) {
        disconnect(m_sourceDevice, &QIODevice::readyRead, this, &Audio_Engine::handle_Audio_Data);
        m_sourceDevice = nullptr;
    }
    // Forgotten before it closes, deleted from the event loop (see retireAudioDevice).
    retireAudioDevice(std::exchange(m_audioSource, nullptr), this);
    m_capturing = false;
    QMutexLocker locker(&m_bufferMutex);
    m_pendingPcm.clear();
    logMethodLine(QStringLiteral("void Audio_Engine::Stop_Capture()"), QStringLiteral("Stop capturing"), LogInfo);
}

void Audio_Engine::Set_Input_Device(QAudioDevice in_inputDevice)
{
    const bool wasCapturing = m_capturing;
    if (wasCapturing)
        Stop_Capture();
    m_inputDeviceInfo = in_inputDevice;
    // Resolved here even when idle, so listeners learn of a new format before InputDeviceChanged
    // and without waiting for a start.
    resolveCaptureFormat();
    emit InputDeviceChanged(in_inputDevice);
    if (wasCapturing)
        Start_Capture();
}

void Audio_Engine::handle_Audio_Data()
{
    if (!m_sourceDevice || !m_capturing)
        return;
    const QByteArray data = m_sourceDevice->readAll();
    if (data.isEmpty())
        return;
    // processedUSecs counts the audio since the stream started, so the current time minus that
    // count estimates when the first sample was taken: 5000000 - 200000 gives 4800000. At zero
    // there is nothing to estimate from and the origin is left alone.
    if (const qint64 recordedUs = m_audioSource ? m_audioSource->processedUSecs() : 0; recordedUs > 0) {
        m_captureOriginUs = m_captureOffset.update(monotonicNowUs() - recordedUs);
    }
    QMutexLocker locker(&m_bufferMutex);
    m_pendingPcm.append(data);
}

void Audio_Engine::on_Packet_Timer_Timeout()
{
    if (!m_capturing)
        return;
    QList<QByteArray> packets;
    {
        // The lock ends before the packets are emitted: a directly connected slot may call
        // Stop_Capture, which takes the same non-recursive mutex and would deadlock.
        QMutexLocker locker(&m_bufferMutex);
        packets = takeWholePackets(m_pendingPcm, Get_Bytes_Per_Packet());
    }
    for (const QByteArray& packet : packets)
        emit packetReady(packet);
}

// A device that vanishes or fails mid-capture stops the source with an error. The engine then
// goes idle (so a later Start_Capture opens the device again) instead of waiting forever on
// a dead stream.
void Audio_Engine::onSourceStateChanged(QAudio::State state)
{
    // A stop without an error is ordinary, and one caused by Stop_Capture finds m_audioSource
    // already null; neither needs a teardown here.
    if (state != QAudio::StoppedState || !m_audioSource || m_audioSource->error() == QAudio::NoError)
        return;
    logMethodLine(QStringLiteral("void Audio_Engine::onSourceStateChanged(QAudio::State)"),
                  QStringLiteral("Audio source stopped with error %1").arg(int(m_audioSource->error())), LogError,
                  LogDash::Hyphen);

    if (m_packetTimer)
        m_packetTimer->stop();
    if (m_sourceDevice)
        disconnect(m_sourceDevice, &QIODevice::readyRead, this, &Audio_Engine::handle_Audio_Data);
    m_sourceDevice = nullptr;
    // We are inside the source's own signal: it goes from the event loop.
    retireAudioDevice(std::exchange(m_audioSource, nullptr), this);
    m_capturing = false;
    QMutexLocker locker(&m_bufferMutex);
    m_pendingPcm.clear();
}
