/*
 * Decodes Opus packets as they arrive, converts the PCM to the sink's format and keeps it in a
 * jitter buffer sorted by sender timestamp. Playback starts by itself once the buffer reaches a
 * depth derived from the measured jitter; from then on processJitterBuffer moves whole packets
 * into the ring the sink pulls from. Two repeating timers, single shots and the sink's idle signal
 * all lead to that one method. Stopping empties the jitter buffer, so sound resumes only after it
 * has filled again. The player's members have no lock, so its calls belong on one thread.
 */
#include "audio/audio_player.h"

#include "app/logger.h"
#include "audio/audio_device_retire.h"
#include "audio/playback_ring.h"

#include <QAudioSink>
#include <QDateTime>
#include <QElapsedTimer>
#include <QMediaDevices>
#include <QTimer>

#include <opus/opus.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <utility>
#include <cmath>
#include <vector>

namespace {

// The server's side of the stream; the ring in front of it holds the rest of the 300 ms.
constexpr qint64 DeviceBufferUs = 100000;

const QString ReceiveSignature = QStringLiteral("void Audio_Player::onAudioPacketReceived(QByteArray, int, int, int, uint, qlonglong)");
const QString StartSignature = QStringLiteral("void Audio_Player::StartPlayback()");

// Counts the packets of every player together; every 50th brings a statistics report.
std::atomic<int> packetsSeenByAllPlayers{0};

QAudioFormat defaultPlaybackFormat()
{
    QAudioFormat format;
    format.setSampleRate(48000);
    format.setChannelCount(2);
    format.setSampleFormat(QAudioFormat::Int16);
    return format;
}

QString describe(const QAudioFormat& format)
{
    return QStringLiteral("%1 Hz, %2 channels, %3").arg(format.sampleRate()).arg(format.channelCount()).arg(Audio_Player::formatToString(format));
}

} // namespace

// The decode buffer starts at the largest 48 kHz stereo packet: 5760 samples * 2 channels * 2
// bytes = 23040. No decoder is created here, because its rate and channel count come with the
// packets.
Audio_Player::Audio_Player(QObject* parent)
    : QObject(parent)
    , outputDevice(QMediaDevices::defaultAudioOutput())
    , playbackFormat(defaultPlaybackFormat())
    , decodeBuffer(23040, 0)
    , clock([] { return QDateTime::currentMSecsSinceEpoch(); })
{
}

// StopPlayback retires the current sink, so the deletion of retired sinks has to come after it to
// cover that one as well.
Audio_Player::~Audio_Player()
{
    StopPlayback();
    deleteRetiredAudioDevices<QAudioSink>(this);
    cleanupOpusDecoder();
    if (bufferLevelTimer)
        bufferLevelTimer->stop();
    if (processingTimer)
        processingTimer->stop();
}

// The clock must be callable and count milliseconds on the scale of the packet timestamps, since
// packet delay is the difference of the two. Arrival times already stored are compared with the
// new clock, so it belongs before the first packet.
void Audio_Player::setClock(MonotonicClock newClock)
{
    clock = std::move(newClock);
}

void Audio_Player::onAudioPacketReceived(QByteArray in_encodedData, int in_sampleRate, int in_channels, int in_bitrate,
                                         uint sequenceNumber, qlonglong timestamp)
{
    const quint32 sequence = sequenceNumber;
    // The first packet has no predecessor, so whatever number it carries is accepted without
    // counting a loss.
    if (packetsReceived > 0) {
        // Serial-number order, so a wrap of the 32-bit counter or a late packet from just before
        // it is not taken for billions of lost packets.
        const quint32 expected = lastSequence + 1;
        // After 4294967295 the expected number wraps to 0, so packet 2 gives a gap of 2. A repeat
        // of packet 10 is compared with 11 and gives -1, which is logged as out of order.
        const qint32 gap = qint32(sequence - expected);
        if (gap > 0) {
            packetsLost = int(std::min<qint64>(qint64(packetsLost) + gap, INT_MAX));
            logMethodLine(ReceiveSignature, QStringLiteral("Lost %1 packets").arg(gap), LogInfo);
        } else if (gap < 0) {
            logMethodLine(ReceiveSignature, QStringLiteral("Out of order packet: expected %1, got %2").arg(expected).arg(sequence), LogInfo);
        }
    }
    lastSequence = sequence;
    ++packetsReceived;

    const qint64 now = clock();
    // The difference also contains any offset between the two machines' clocks. A constant offset
    // ends up in the smoothed average and cancels out of the deviation that drives the jitter
    // value.
    updateDelayStats(now - timestamp);
    adaptJitterBuffer();

    // While muted, packets still feed the loss and delay statistics but are neither decoded nor
    // buffered.
    if (!muted) {
        AudioPacketInfo info;
        info.sequenceNumber = sequence;
        info.sampleRate = in_sampleRate;
        info.channels = in_channels;
        info.bitrate = in_bitrate;
        info.timestamp = timestamp;
        info.arrivalTime = now;

        QElapsedTimer decodeTime;
        decodeTime.start();
        const QByteArray decoded = decodeOpusPacket(in_encodedData, info);
        if (decoded.isEmpty()) {
            // An empty packet and a decoder that could not be created count here too.
            ++decodeErrors;
            return;
        }
        DecodedPacket packet;
        packet.pcm = convertAudioFormat(decoded, decoderSampleRate, decoderChannels, playbackFormat);
        packet.info = info;
        // Covers decoding and format conversion together, in whole milliseconds, so work that
        // takes less than one counts as 0.
        packet.decodeTimeMs = decodeTime.elapsed();
        ++decodeCount;
        totalDecodeTimeMs += packet.decodeTimeMs;
        ++packetsDecoded;

        // Before the first packet that is not older, so equal timestamps put the newest first.
        const auto at = std::find_if(jitterBuffer.begin(), jitterBuffer.end(),
                                     [timestamp](const DecodedPacket& p) { return p.info.timestamp >= timestamp; });
        jitterBuffer.insert(at, packet);
        // The limit has to stay above 25, the deepest target adaptJitterBuffer sets, or playback
        // could never reach its starting depth. What goes is the lowest timestamp, which can be
        // the packet just inserted.
        while (jitterBuffer.size() > 50) {
            jitterBuffer.removeFirst();
            ++packetsLost;
            logMethodLine(ReceiveSignature, QStringLiteral("Jitter buffer overflow, dropping oldest packet"), LogInfo);
        }

        if (playing) {
            // With more than 70% of the ring free a pass is requested soon, without waiting for
            // the repeating timer.
            if (sinkIo && sinkIo->room() > 0.7 * sinkBufferBytes())
                QTimer::singleShot(5, this, &Audio_Player::delayedProcessJitterBuffer);
        } else if (jitterBuffer.size() >= targetBufferSize) {
            logMethodLine(ReceiveSignature, QStringLiteral("Starting playback: buffer at %1/%2").arg(jitterBuffer.size()).arg(targetBufferSize),
                          LogInfo);
            // If the device cannot be started, playing stays false and the next decoded packet
            // tries again.
            StartPlayback();
        }
    }

    // The count is shared, so the report comes from whichever player receives the 50th packet and
    // describes that player alone.
    if (++packetsSeenByAllPlayers % 50 == 0)
        emit audioStatsUpdated(GetStats());
}

void Audio_Player::updateDelayStats(qint64 delayMs)
{
    // Zero stands for no average yet, so the first delay is taken over whole instead of creeping
    // up from 0.
    if (smoothedDelayMs == 0) {
        smoothedDelayMs = delayMs;
        return;
    }
    smoothedDelayMs = qint64(0.9 * double(smoothedDelayMs) + 0.1 * double(delayMs));
    // Measured against the average just updated: an average of 100 and a delay of 150 give 105, a
    // deviation of 45, and a jitter that rises from 0 to 13 (0.3 * 45, cut to whole milliseconds).
    const qint64 deviation = std::abs(smoothedDelayMs - delayMs);
    // Rises fast on a burst of jitter and settles slowly once arrivals are steady again; a
    // value that could only rise would keep the buffer as deep as the worst moment ever seen.
    if (jitterMs < deviation)
        jitterMs = qint64(0.7 * double(jitterMs) + 0.3 * double(deviation));
    else
        jitterMs = qint64(0.95 * double(jitterMs) + 0.05 * double(deviation));
}

void Audio_Player::adaptJitterBuffer()
{
    // One packet more for each 20 ms of jitter on top of 4: a jitter of 45 gives 6, and 420 or
    // more gives 25. The target only decides when playback starts; a running stream is not held
    // back to reach it.
    targetBufferSize = int(std::clamp<qint64>(jitterMs / 20 + 4, 4, 25));
}

// The old decoder goes first, and with it the rate and channel count. After a failure they remain
// 0 with no decoder, so the next packet tries to create one again and reports its own error.
bool Audio_Player::initOpusDecoder(int sampleRate, int channels)
{
    cleanupOpusDecoder();
    int error = OPUS_OK;
    decoder = opus_decoder_create(sampleRate, channels, &error);
    if (error != OPUS_OK || !decoder) {
        decoder = nullptr;
        emit errorOccurred(QStringLiteral("Failed to create Opus decoder: %1").arg(QString::fromUtf8(opus_strerror(error))));
        return false;
    }
    decoderSampleRate = sampleRate;
    decoderChannels = channels;
    logMethodLine(QStringLiteral("bool Audio_Player::initOpusDecoder(int, int)"),
                  QStringLiteral("Opus decoder created: %1 Hz, %2 channels").arg(sampleRate).arg(channels), LogInfo);
    return true;
}

void Audio_Player::cleanupOpusDecoder()
{
    if (decoder)
        opus_decoder_destroy(decoder);
    decoder = nullptr;
    decoderSampleRate = 0;
    decoderChannels = 0;
}

QByteArray Audio_Player::decodeOpusPacket(const QByteArray& data, const AudioPacketInfo& info)
{
    // A change of rate or channel count in mid-stream brings a new decoder, which starts without
    // the history of the previous one.
    if (!decoder || info.sampleRate != decoderSampleRate || info.channels != decoderChannels)
        if (!initOpusDecoder(info.sampleRate, info.channels))
            return {};
    // No data would ask the library for concealment, which this path does not do.
    if (data.isEmpty())
        return {};
    // 120 ms is the longest an Opus packet can last, so any valid packet fits: 5760 samples per
    // channel at 48 kHz.
    const int maxSamples = decoderSampleRate * 120 / 1000;
    decodeBuffer.resize(maxSamples * decoderChannels * 2);
    const int samples = opus_decode(decoder, reinterpret_cast<const unsigned char*>(data.constData()), int(data.size()),
                                    reinterpret_cast<opus_int16*>(decodeBuffer.data()), maxSamples, 0);
    if (samples < 0) {
        emit errorOccurred(QStringLiteral("Opus decode failed: %1").arg(QString::fromUtf8(opus_strerror(samples))));
        return {};
    }
    // opus_decode returns samples per channel, so 960 for stereo means 960 * 2 * 2 = 3840 bytes.
    return decodeBuffer.left(samples * decoderChannels * 2);
}

// Expects interleaved 16-bit input and works in three stages: channels, rate, sample format. Input
// that already matches is returned unchanged, as is input with an unusable source or target
// description. Bytes after the last whole frame are ignored.
QByteArray Audio_Player::convertAudioFormat(const QByteArray& pcm, int sampleRate, int channels, const QAudioFormat& target)
{
    const int targetRate = target.sampleRate();
    const int targetChannels = target.channelCount();
    if (sampleRate <= 0 || channels <= 0 || targetRate <= 0 || targetChannels <= 0 || target.sampleFormat() == QAudioFormat::Unknown)
        return pcm;
    if (sampleRate == targetRate && channels == targetChannels && target.sampleFormat() == QAudioFormat::Int16)
        return pcm;

    const auto* in = reinterpret_cast<const qint16*>(pcm.constData());
    const qsizetype frames = pcm.size() / (2 * channels);

    // Channels: a mono source goes to every channel, a mono target gets the average (truncated
    // toward zero), otherwise channels are kept in order and missing ones stay silent.
    std::vector<qint16> mapped(size_t(frames * targetChannels));
    for (qsizetype f = 0; f < frames; ++f) {
        const qint16* frame = in + f * channels;
        qint16* out = mapped.data() + f * targetChannels;
        if (targetChannels == 1 && channels > 1) {
            int sum = 0;
            for (int c = 0; c < channels; ++c)
                sum += frame[c];
            out[0] = qint16(sum / channels);
        } else {
            for (int c = 0; c < targetChannels; ++c)
                out[c] = channels == 1 ? frame[0] : c < channels ? frame[c] : qint16(0);
        }
    }

    // Rate: linear interpolation, so a stream decoded at another rate keeps its speed and pitch.
    std::vector<qint16> resampled;
    const std::vector<qint16>* samples = &mapped;
    qsizetype outFrames = frames;
    if (sampleRate != targetRate && frames > 0) {
        // Adding half the divisor rounds to the nearest frame: 441 frames from 44100 to 48000 Hz
        // give 480.
        outFrames = (frames * targetRate + sampleRate / 2) / sampleRate;
        resampled.resize(size_t(outFrames * targetChannels));
        for (qsizetype o = 0; o < outFrames; ++o) {
            // From 16000 to 48000 Hz, output frame 4 lies at position 1.33: a third of the way
            // from input frame 1 to frame 2.
            const double position = double(o) * sampleRate / targetRate;
            const qsizetype i0 = std::min<qsizetype>(qsizetype(position), frames - 1);
            // Each packet is converted on its own, so past its last frame there is nothing to
            // interpolate towards; the last sample is held instead of reading beyond the end.
            const qsizetype i1 = std::min<qsizetype>(i0 + 1, frames - 1);
            const double fraction = position - double(i0);
            for (int c = 0; c < targetChannels; ++c) {
                const double a = mapped[size_t(i0 * targetChannels + c)];
                const double b = mapped[size_t(i1 * targetChannels + c)];
                resampled[size_t(o * targetChannels + c)] = qint16(std::lround(a + (b - a) * fraction));
            }
        }
        samples = &resampled;
    }

    // Sample format of the sink: 16-bit bytes in a wider sink would play at the wrong speed.
    const size_t count = samples->size();
    QByteArray out;
    switch (target.sampleFormat()) {
    case QAudioFormat::UInt8:
        out.resize(qsizetype(count));
        // Unsigned 8-bit audio has its silence at 128: -32768 becomes 0, 0 becomes 128 and 32767
        // becomes 255.
        for (size_t i = 0; i < count; ++i)
            out[qsizetype(i)] = char(quint8(((*samples)[i] >> 8) + 128));
        break;
    case QAudioFormat::Int32: {
        out.resize(qsizetype(count * 4));
        auto* dst = reinterpret_cast<qint32*>(out.data());
        // The sample moves to the upper 16 bits; even -32768 * 65536 still fits, being exactly the
        // 32-bit minimum.
        for (size_t i = 0; i < count; ++i)
            dst[i] = qint32((*samples)[i]) * 65536;
        break;
    }
    case QAudioFormat::Float: {
        out.resize(qsizetype(count * 4));
        auto* dst = reinterpret_cast<float*>(out.data());
        for (size_t i = 0; i < count; ++i)
            dst[i] = float((*samples)[i]) / 32768.0f;
        break;
    }
    default:
        // Copies the bytes, because the vectors end with this call.
        out = QByteArray(reinterpret_cast<const char*>(samples->data()), qsizetype(count * 2));
        break;
    }
    return out;
}

// The ring's capacity alone, without the device's own buffer; the fill thresholds in this class
// are fractions of it.
int Audio_Player::sinkBufferBytes() const
{
    return sinkIo ? int(sinkIo->capacity()) : 0;
}

// Moves packets from the jitter buffer into the ring, oldest timestamp first, until the ring is
// full, the buffer is empty or 30 packets are written. It may be called at any time: without a
// sink or packets it returns at once.
void Audio_Player::processJitterBuffer()
{
    if (!sink || !sinkIo || jitterBuffer.isEmpty())
        return;
    // Read once and then counted down. The sink may drain the ring meanwhile, so the count errs
    // only towards too little room.
    qint64 freeBytes = sinkIo->room();
    const qint64 now = clock();
    int written = 0;
    while (!jitterBuffer.isEmpty()) {
        const DecodedPacket& oldest = jitterBuffer.first();
        // Aged by the local arrival time: the sender's clock may be off by any amount.
        if (now - oldest.info.arrivalTime > 2000) {
            jitterBuffer.removeFirst();
            continue;
        }
        // Packets are never split: one that does not fit whole stays first in line for a later
        // pass.
        if (oldest.pcm.size() > freeBytes)
            break;
        // `oldest` refers into the list and is invalid after removeFirst, so the data needs a
        // holder of its own.
        const QByteArray pcm = oldest.pcm;
        jitterBuffer.removeFirst();
        if (!writeDataToDevice(pcm))
            break;
        freeBytes -= pcm.size();
        if (++written >= 30)
            break;
    }
    // A pass can end at its packet limit with room left. Above 30% free a follow-up comes in 5 ms;
    // otherwise the repeating timers are soon enough.
    if (!jitterBuffer.isEmpty() && freeBytes > 0.3 * sinkBufferBytes())
        QTimer::singleShot(5, this, &Audio_Player::delayedProcessJitterBuffer);
}

// Single shots cannot be called back, so one may fire after StopPlayback; the checks in
// processJitterBuffer then end it.
void Audio_Player::delayedProcessJitterBuffer()
{
    processJitterBuffer();
}

bool Audio_Player::writeDataToDevice(const QByteArray& pcm)
{
    if (!playing || !sinkIo)
        return false;
    // Callers check the room first; a partial write counts as a failure and not as a played
    // packet.
    if (sinkIo->write(pcm) != pcm.size())
        return false;
    Logger::Log(QStringLiteral("[%1] - [%2]").arg(QStringLiteral("bool Audio_Player::writeDataToDevice(const QByteArray&)"),
                                                  QStringLiteral("Playing audio")),
                LogDebug);
    ++packetsPlayed;
    return true;
}

// Runs every 20 ms as a second trigger beside the 10 ms timer: it feeds an idle sink whatever the
// ring holds, and otherwise refills once the ring is down to 29%.
void Audio_Player::checkBufferLevel()
{
    if (!sink || jitterBuffer.isEmpty())
        return;
    if (sink->state() == QAudio::IdleState)
        processJitterBuffer();
    // Read after the idle pass, which may have filled the ring already.
    const qint64 filled = sinkIo ? sinkIo->queued() : 0;
    if (!jitterBuffer.isEmpty() && filled <= 0.29 * sinkBufferBytes())
        processJitterBuffer();
}

void Audio_Player::StartPlayback()
{
    if (playing)
        return;
    emit OutputDeviceChanged(outputDevice);
    if (playbackFormat.sampleRate() <= 0 || playbackFormat.channelCount() <= 0) {
        playbackFormat = defaultPlaybackFormat();
        logMethodLine(StartSignature, QStringLiteral("Using default audio format"), LogInfo);
    }
    // Both timers are created once and outlive StopPlayback, so a restart finds them running. With
    // nothing to play their passes return early.
    if (!bufferLevelTimer) {
        bufferLevelTimer = new QTimer(this);
        connect(bufferLevelTimer, &QTimer::timeout, this, &Audio_Player::checkBufferLevel);
        bufferLevelTimer->start(20);
    }
    if (!processingTimer) {
        processingTimer = new QTimer(this);
        connect(processingTimer, &QTimer::timeout, this, &Audio_Player::delayedProcessJitterBuffer);
        processingTimer->start(10);
    }
    if (outputDevice.isNull()) {
        logMethodLine(StartSignature, QStringLiteral("ERROR: No audio output device available"), LogError);
        return;
    }
    logMethodLine(StartSignature, QStringLiteral("Output device: ") + outputDevice.description(), LogInfo);
    if (!outputDevice.isFormatSupported(playbackFormat)) {
        playbackFormat = outputDevice.preferredFormat();
        logMethodLine(StartSignature, QStringLiteral("Requested format not supported. Using preferred: ") + describe(playbackFormat), LogInfo);
    }
    logMethodLine(StartSignature, QStringLiteral("Starting playback with format: ") + describe(playbackFormat), LogInfo);

    // 300 ms in all: the server's side of the stream and the ring it pulls from (pull mode, so the
    // stream is never drained; see PlaybackRing).
    sink = new QAudioSink(outputDevice, playbackFormat, this);
    // The handler tests playing, so idle reports during start-up, before the flag is set, schedule
    // nothing.
    connect(sink, &QAudioSink::stateChanged, this, [this](QAudio::State state) {
        if (state == QAudio::IdleState && playing && !jitterBuffer.isEmpty())
            QTimer::singleShot(5, this, &Audio_Player::delayedProcessJitterBuffer);
    });
    sink->setVolume(0.8);
    // 100000 of the 300000 microseconds go to the device and the remaining 200000 to the ring.
    sinkIo = startRingSink(sink, DeviceBufferUs, 300000 - DeviceBufferUs);
    if (!sinkIo) {
        logMethodLine(StartSignature, QStringLiteral("ERROR: Failed to start audio device"), LogError);
        // The member is cleared as the sink is handed over, so timer passes see no sink and the
        // next attempt starts from nothing.
        retireAudioDevice(std::exchange(sink, nullptr), this);
        return;
    }
    logMethodLine(StartSignature, QStringLiteral("Output device started playback successfully"), LogInfo);
    // Set only once the ring exists, because writeDataToDevice refuses data until then and
    // processJitterBuffer has by that time taken the packet off the list.
    playing = true;
    QTimer::singleShot(50, this, &Audio_Player::delayedProcessJitterBuffer);
}

void Audio_Player::StopPlayback()
{
    // Cleared before the sink is retired, so a state change caused by stopping it cannot schedule
    // another pass.
    playing = false;
    sinkIo = nullptr;
    retireAudioDevice(std::exchange(sink, nullptr), this);
    jitterBuffer.clear();
}

// While playing this also closes the sink; the next packets then build up the starting depth and
// open it again.
void Audio_Player::ClearBuffer()
{
    jitterBuffer.clear();
    if (playing)
        StopPlayback();
}

// Muting empties the jitter buffer and nothing is added until unmuting, so sound returns once
// enough new packets have arrived.
void Audio_Player::SetMuted(bool in_bMute)
{
    if (in_bMute == muted)
        return;
    muted = in_bMute;
    if (muted) {
        logMethodLine(QStringLiteral("void Audio_Player::SetMuted(bool)"), QStringLiteral("Sound muted"), LogInfo);
        StopPlayback();
    } else {
        logMethodLine(QStringLiteral("void Audio_Player::SetMuted(bool)"), QStringLiteral("Sound unmuted"), LogInfo);
        if (!jitterBuffer.isEmpty() && !playing)
            StartPlayback();
    }
}

// A sink is bound to its device, so playback is stopped around the change and buffered packets are
// lost. When it was playing, StartPlayback announces the device as well, so listeners hear of it
// twice.
void Audio_Player::SetOutputDevice(QAudioDevice in_outputDevice)
{
    const bool wasPlaying = playing;
    if (wasPlaying)
        StopPlayback();
    outputDevice = in_outputDevice;
    if (wasPlaying)
        StartPlayback();
    emit OutputDeviceChanged(outputDevice);
}

// Belongs before playback: packets are converted to playbackFormat on arrival, while the sink
// takes it over only in StartPlayback.
void Audio_Player::SetupAudioFormat(const QAudioFormat& format)
{
    playbackFormat = format;
    logMethodLine(QStringLiteral("void Audio_Player::SetupAudioFormat(const QAudioFormat&)"), QStringLiteral("Audio format set: ") + describe(format),
                  LogInfo);
}

// Values are not checked here. StartPlayback replaces a rate or channel count of 0 or less with
// the default format, and a format the device does not support with the device's preferred one.
void Audio_Player::SetAudioFormat(int sampleRate, int channels, QAudioFormat::SampleFormat sampleFormat)
{
    QAudioFormat format;
    format.setSampleRate(sampleRate);
    format.setChannelCount(channels);
    format.setSampleFormat(sampleFormat);
    playbackFormat = format;
    logMethodLine(QStringLiteral("void Audio_Player::SetAudioFormat(int, int, QAudioFormat::SampleFormat)"),
                  QStringLiteral("Audio format set manually: ") + describe(format), LogInfo);
}

QString Audio_Player::formatToString(const QAudioFormat& format)
{
    switch (format.sampleFormat()) {
    case QAudioFormat::UInt8:
        return QStringLiteral("UInt8");
    case QAudioFormat::Int16:
        return QStringLiteral("Int16");
    case QAudioFormat::Int32:
        return QStringLiteral("Int32");
    case QAudioFormat::Float:
        return QStringLiteral("Float");
    default:
        return QStringLiteral("Unknown");
    }
}

// Looks at no more than the first 100 samples, 50 frames in stereo, so sound that begins later is
// not noticed. The data must be 16-bit; less than one sample counts as silence.
bool Audio_Player::isSilence(const QByteArray& pcm)
{
    if (pcm.size() < 2)
        return true;
    const auto* samples = reinterpret_cast<const qint16*>(pcm.constData());
    const qsizetype count = std::min<qsizetype>(pcm.size() / 2, 100);
    for (qsizetype i = 0; i < count; ++i)
        if (std::abs(int(samples[i])) > 100)
            return false;
    return true;
}

Audio_Player::AudioStats Audio_Player::GetStats() const
{
    AudioStats stats;
    stats.packetsReceived = packetsReceived;
    stats.packetsLost = packetsLost;
    stats.packetsPlayed = packetsPlayed;
    stats.packetsDecoded = packetsDecoded;
    stats.decodeErrors = decodeErrors;
    stats.bufferedPackets = int(jitterBuffer.size());
    stats.playing = playing;
    stats.muted = muted;
    stats.smoothedDelayMs = smoothedDelayMs;
    stats.jitterMs = jitterMs;
    // Audio in the ring only; packets still waiting in the jitter buffer are counted in
    // bufferedPackets.
    stats.bytesQueued = sinkIo ? int(sinkIo->queued()) : 0;
    stats.targetBufferSize = targetBufferSize;
    // Averaged over all successful decodes of this player, and 0 before the first one.
    stats.averageDecodeTimeMs = decodeCount > 0 ? float(totalDecodeTimeMs) / float(decodeCount) : 0.0f;
    stats.decoderSampleRate = decoderSampleRate;
    stats.decoderChannels = decoderChannels;
    return stats;
}
