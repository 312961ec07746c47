/*
 * Captures microphone audio into a byte buffer, cuts it into fixed-length packets on a timer,
 * encodes them with Opus and emits those worth sending. StartCapture builds format, encoder,
 * source and timer; handleAudioData only fills the buffer, and processAudioBuffer drains it
 * through sendPacket, which asks the voice detector when it is enabled. StopCapture tears all of
 * that down, and settings changed while idle take effect at the next start.
 */
#include "audio/audio_capturer.h"

#include "app/logger.h"
#include "audio/audio_device_retire.h"

#include <QAudioSource>
#include <QDebug>
#include <QMediaDevices>
#include <QTimer>

#include <opus/opus.h>

#include <climits>
#include <utility>
#include <cmath>

Audio_Capturer::Audio_Capturer(QObject* parent)
    : QObject(parent)
    , inputDevice(QMediaDevices::defaultAudioInput())
    , encodeBuffer(4000, 0)
{
}

Audio_Capturer::~Audio_Capturer()
{
    StopCapture();
    deleteRetiredAudioDevices<QAudioSource>(this);
}

bool Audio_Capturer::StartCapture()
{
    const QString signature = QStringLiteral("bool Audio_Capturer::StartCapture()");
    if (capturing)
        return true;

    emit InputDeviceChanged(inputDevice);
    delete packetTimer;
    packetTimer = new QTimer(this);
    connect(packetTimer, &QTimer::timeout, this, &Audio_Capturer::processAudioBuffer);

    // The format comes first because packetSize, the encoder and the source are all built from it.
    if (!setupAudioFormat()) {
        emit errorOccurred(QStringLiteral("Failed to setup audio format"));
        return false;
    }
    if (inputDevice.isNull()) {
        emit errorOccurred(QStringLiteral("No audio input device found"));
        return false;
    }
    if (!initOpusEncoder()) {
        emit errorOccurred(QStringLiteral("Failed to initialize Opus encoder"));
        return false;
    }

    source = new QAudioSource(inputDevice, format, this);
    // Must be set before start. At 20 ms mono this is 4 * 1920 = 7680 bytes, 80 ms of sound.
    source->setBufferSize(4 * packetSize);
    inputIo = source->start();
    if (!inputIo) {
        emit errorOccurred(QStringLiteral("Failed to start audio capture"));
        retireAudioDevice(std::exchange(source, nullptr), this);
        cleanupOpusEncoder();
        return false;
    }

    capturing = true;
    // Leftover bytes and counters belong to the previous run; packet numbers restart at 0 on each
    // start, a device change included.
    buffer.clear();
    sequenceNumber = 0;
    silentFrames = 0;
    logMethodLine(signature, QStringLiteral("Mic capture started ") + inputDevice.description(), LogInfo);
    connect(inputIo, &QIODevice::readyRead, this, &Audio_Capturer::handleAudioData);
    packetTimer->start(packetDurationMs);
    return true;
}

bool Audio_Capturer::setupAudioFormat()
{
    format = QAudioFormat();
    format.setSampleRate(48000);
    format.setChannelCount(1);
    format.setSampleFormat(QAudioFormat::Int16);
    if (!inputDevice.isFormatSupported(format)) {
        qWarning() << "Format not supported, using preferred format";
        format = inputDevice.preferredFormat();
        // The channel count is not tested: it is taken from the device and flows into packetSize
        // and the encoder, and Opus refuses more than two.
        if (format.sampleRate() != 48000 || format.sampleFormat() != QAudioFormat::Int16) {
            emit errorOccurred(QStringLiteral("Audio format not compatible with Opus (needs 48kHz, Int16)"));
            return false;
        }
    }
    packetSize = bytesPerPacket();
    return true;
}

bool Audio_Capturer::initOpusEncoder()
{
    cleanupOpusEncoder();
    int error = OPUS_OK;
    encoder = opus_encoder_create(format.sampleRate(), format.channelCount(), OPUS_APPLICATION_VOIP, &error);
    if (error != OPUS_OK || !encoder) {
        encoder = nullptr;
        emit errorOccurred(QStringLiteral("Failed to create Opus encoder: %1").arg(QString::fromUtf8(opus_strerror(error))));
        return false;
    }
    auto warnOnFailure = [](int result, const char* what) {
        if (result != OPUS_OK)
            qWarning() << what << opus_strerror(result);
    };
    warnOnFailure(opus_encoder_ctl(encoder, OPUS_SET_BITRATE(bitrate)), "Failed to set bitrate:");
    warnOnFailure(opus_encoder_ctl(encoder, OPUS_SET_COMPLEXITY(5)), "Failed to set complexity:");
    warnOnFailure(opus_encoder_ctl(encoder, OPUS_SET_INBAND_FEC(1)), "Failed to set FEC:");
    warnOnFailure(opus_encoder_ctl(encoder, OPUS_SET_PACKET_LOSS_PERC(15)), "Failed to set packet loss percent:");
    warnOnFailure(opus_encoder_ctl(encoder, OPUS_SET_DTX(1)), "Failed to set DTX:");
    logMethodLine(QStringLiteral("bool Audio_Capturer::initOpusEncoder()"),
                  QStringLiteral("Opus encoder initialized: %1 kbps, %2 Hz").arg(bitrate / 1000).arg(format.sampleRate()), LogInfo);
    return true;
}

void Audio_Capturer::cleanupOpusEncoder()
{
    if (encoder)
        opus_encoder_destroy(encoder);
    encoder = nullptr;
}

void Audio_Capturer::handleAudioData()
{
    if (!inputIo)
        return;
    const QByteArray data = inputIo->readAll();
    if (!data.isEmpty())
        buffer.append(data);
}

void Audio_Capturer::processAudioBuffer()
{
    // Drains every whole packet so a late tick catches up: 5000 bytes at 1920 give two packets and
    // leave 1160. The conditions are tested again each round because a slot on the emitted signals
    // may stop capture, and without the test on packetSize a size of 0 would never end the loop.
    while (capturing && packetSize > 0 && buffer.size() >= packetSize) {
        const QByteArray packet = buffer.left(packetSize);
        buffer.remove(0, packetSize);
        if (encoder)
            sendPacket(packet);
    }
}

void Audio_Capturer::sendPacket(const QByteArray& pcm)
{
    const bool voice = !vadEnabled || isVoiceActivity(pcm);
    const int channels = qMax(1, format.channelCount());
    const int frameSamples = int(pcm.size() / (2 * channels));
    // Silent packets are encoded too, so the encoder's state follows the continuous input even
    // when the result is not sent.
    const int encoded = opus_encode(encoder, reinterpret_cast<const opus_int16*>(pcm.constData()), frameSamples,
                                    reinterpret_cast<unsigned char*>(encodeBuffer.data()), int(encodeBuffer.size()));
    if (encoded < 0) {
        emit errorOccurred(QStringLiteral("Opus encoding failed: %1").arg(QString::fromUtf8(opus_strerror(encoded))));
        return;
    }
    // DTX frames (a byte or two) carry nothing worth a number; after speech one silent packet
    // still goes out so the far end hears the talk spurt end.
    if (encoded > 9 && (voice || (vadEnabled && silentFrames == 1))) {
        // Numbers count sent packets only, so withheld silence leaves no gap in them.
        emit audioPacketReady(encodeBuffer.left(encoded), format.sampleRate(), format.channelCount(), bitrate, sequenceNumber);
        ++sequenceNumber;
    }
}

// Gives the verdict for this packet alone, while voiceActive and its signal lag behind: with a
// hang-over of 5, five silent packets (100 ms at 20 ms each) must follow before false is emitted.
// sendPacket reads silentFrames right after this call, so it must count exactly once per packet.
bool Audio_Capturer::isVoiceActivity(const QByteArray& pcm)
{
    if (pcm.isEmpty())
        return false;
    const float rms = calculateRMS(reinterpret_cast<const short*>(pcm.constData()), int(pcm.size() / 2));
    if (rms > vadThreshold) {
        silentFrames = 0;
        if (!voiceActive)
            emit voiceActivityDetected(true);
        voiceActive = true;
        return true;
    }
    // Stops at the maximum, as long silence would otherwise overflow the counter.
    if (silentFrames < INT_MAX)
        ++silentFrames;
    if (silentFrames >= hangoverFrames) {
        if (voiceActive)
            emit voiceActivityDetected(false);
        voiceActive = false;
    }
    return false;
}

float Audio_Capturer::calculateRMS(const short* samples, int count)
{
    if (!samples || count <= 0)
        return 0.0f;
    double sum = 0.0;
    for (int i = 0; i < count; ++i) {
        const double value = samples[i] / 32768.0;
        sum += value * value;
    }
    return float(std::sqrt(sum / count));
}

// Dividing by 500 combines 2 bytes per sample with 1000 ms per second: 1 * 48000 * 20 / 500 = 1920
// bytes.
int Audio_Capturer::bytesPerPacket() const
{
    return format.channelCount() * format.sampleRate() * packetDurationMs / 500;
}

void Audio_Capturer::StopCapture()
{
    if (packetTimer) {
        packetTimer->stop();
        // Deferred, because a slot reached from this timer's own timeout may be what called
        // StopCapture.
        packetTimer->deleteLater();
        packetTimer = nullptr;
    }
    inputIo = nullptr;
    retireAudioDevice(std::exchange(source, nullptr), this);
    capturing = false;
    buffer.clear();
    cleanupOpusEncoder();
    logMethodLine(QStringLiteral("void Audio_Capturer::StopCapture()"), QStringLiteral("Stop capturing"), LogInfo);
}

// A running capture is restarted, which drops buffered sound; if the restart fails, the new device
// stays selected and capture stays off.
void Audio_Capturer::SetInputDevice(QAudioDevice in_inputDevice)
{
    if (capturing) {
        StopCapture();
        inputDevice = in_inputDevice;
        StartCapture();
    } else {
        inputDevice = in_inputDevice;
    }
    emit InputDeviceChanged(inputDevice);
}

void Audio_Capturer::SetBitRate(int bitsPerSecond)
{
    // Out-of-range rates are ignored. A live encoder changes at once, otherwise initOpusEncoder
    // applies the stored value.
    if (bitsPerSecond < 6000 || bitsPerSecond > 510000)
        return;
    bitrate = bitsPerSecond;
    if (encoder)
        opus_encoder_ctl(encoder, OPUS_SET_BITRATE(bitrate));
    logMethodLine(QStringLiteral("void Audio_Capturer::SetBitRate(int)"), QStringLiteral("Bitrate changed to %1 kbps").arg(bitrate / 1000),
                  LogInfo);
}

void Audio_Capturer::SetVadEnabled(bool enabled)
{
    vadEnabled = enabled;
    logMethodLine(QStringLiteral("void Audio_Capturer::SetVadEnabled(bool)"),
                  QStringLiteral("VAD %1").arg(enabled ? QStringLiteral("enabled") : QStringLiteral("disabled")), LogInfo);
    if (encoder)
        opus_encoder_ctl(encoder, OPUS_SET_DTX(enabled ? 1 : 0));
}

void Audio_Capturer::SetVadThreshold(float threshold)
{
    // Written as a negated range so that NaN is rejected as well.
    if (!(threshold >= 0.0f && threshold <= 1.0f))
        return;
    vadThreshold = threshold;
    logMethodLine(QStringLiteral("void Audio_Capturer::SetVadThreshold(float)"), QStringLiteral("VAD threshold set to %1").arg(threshold),
                  LogInfo);
}

void Audio_Capturer::SetPacketDurationMs(int durationMs)
{
    if (durationMs < 10 || durationMs > 60)
        return;
    // The running timer keeps its interval, and the draining loop makes up for it: switching from
    // 20 to 10 ms yields about two packets per tick.
    packetDurationMs = durationMs;
    if (capturing)
        packetSize = bytesPerPacket();
}
