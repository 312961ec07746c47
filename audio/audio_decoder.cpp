/*
 * Turns Opus packets into PCM, creating the decoder lazily on the first frame from the format's
 * rate and channel count. Each packet is decoded into a scratch buffer sized for the longest case,
 * then exactly the decoded bytes are copied out and emitted. The decoder carries state from one
 * frame to the next, so packets, recoveries and concealments must arrive in stream order.
 */
#include "audio/audio_decoder.h"

#include "audio/audio_log.h"

#include <opus/opus.h>

#include <climits>
#include <cstring>

Audio_Decoder::Audio_Decoder(QAudioFormat const& format_, QObject* parent) : QObject(parent), format(format_) {}

Audio_Decoder::~Audio_Decoder()
{
    cleanupOpusDecoder();
}

bool Audio_Decoder::initOpusDecoder()
{
    cleanupOpusDecoder();

    const QString signature = QStringLiteral("bool Audio_Decoder::initOpusDecoder()");
    int error = OPUS_OK;
    OpusDecoder* created = opus_decoder_create(format.sampleRate(), format.channelCount(), &error);
    if (error != OPUS_OK || !created) {
        if (created)
            opus_decoder_destroy(created);
        logMethodLine(signature, QString::fromUtf8(opus_strerror(error)), LogError);
        return false;
    }
    decoder = created;
    decoderSampleRate = format.sampleRate();
    decoderChannels = format.channelCount();
    logMethodLine(signature,
                  QStringLiteral("Opus decoder created: %1 Hz, %2 channels").arg(decoderSampleRate).arg(decoderChannels),
                  LogInfo);
    return true;
}

void Audio_Decoder::cleanupOpusDecoder()
{
    if (decoder) {
        opus_decoder_destroy(decoder);
        decoder = nullptr;
    }
}

void Audio_Decoder::DecodeFrame(const QByteArray& data, bool recoverPrevious)
{
    // A failed creation leaves the decoder null, so the next frame tries again.
    if (!decoder && !initOpusDecoder())
        return;

    // 120 ms is the longest Opus packet: 5760 samples per channel at 48 kHz, 23040 bytes in
    // stereo.
    const int maxSamples = decoderSampleRate * 120 / 1000;
    pcmBuffer.resize(qsizetype(maxSamples) * decoderChannels * 2);
    // Recovery and concealment must be told the missing duration, taken as 20 ms: 960 samples at
    // 48 kHz.
    const int frame = decoderSampleRate / 50;
    auto* pcm = reinterpret_cast<opus_int16*>(pcmBuffer.data());
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.constData());
    // A payload beyond what an int can count is no Opus packet; the library rejects it as corrupt.
    const opus_int32 length = data.size() > INT_MAX ? INT_MAX : opus_int32(data.size());

    int samples;
    // Empty data means concealment, even when recoverPrevious is set.
    if (data.isEmpty())
        samples = opus_decode(decoder, nullptr, 0, pcm, frame, 0);
    else if (recoverPrevious)
        samples = opus_decode(decoder, bytes, length, pcm, frame, 1);
    else
        samples = opus_decode(decoder, bytes, length, pcm, maxSamples, 0);

    if (samples < 0) {
        logMethodLine(QStringLiteral("void Audio_Decoder::DecodeFrame(const QByteArray&, bool)"),
                      QStringLiteral("Opus decoding failed: %1").arg(QString::fromUtf8(opus_strerror(samples))), LogError);
        return;
    }
    const qsizetype decodedBytes = qsizetype(samples) * decoderChannels * 2;
    // Resizing a shared array would first copy its old samples, so the reference is dropped
    // instead.
    if (!decodedFrame.isDetached())
        decodedFrame = QByteArray();
    decodedFrame.resize(decodedBytes);
    std::memcpy(decodedFrame.data(), pcmBuffer.constData(), size_t(decodedBytes));
    emit Decoded_Ready(decodedFrame);
}

void Audio_Decoder::Decode(const QByteArray& in_Data)
{
    DecodeFrame(in_Data, false);
}
