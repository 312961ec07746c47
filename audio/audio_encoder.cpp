/*
 * Turns frames of 16-bit PCM into Opus packets and emits each one through Encoded_Ready. Encode
 * creates the encoder when none exists, checks that the buffer holds whole samples and compresses
 * into the reused packetBuffer. A bitrate set before the encoder exists is stored and applied at
 * creation; later ones go straight to the running encoder. Encode returns nothing, so a refused or
 * failed frame shows to listeners only as a missing signal.
 */
#include "audio/audio_encoder.h"

#include "audio/audio_log.h"

#include <QDebug>

#include <opus/opus.h>

#include <algorithm>
#include <climits>

namespace {

const QString InitSignature = QStringLiteral("bool Audio_Encoder::initOpusEncoder()");

void warnOnFailure(int rc, const char* what)
{
    if (rc != OPUS_OK)
        qWarning() << what << opus_strerror(rc);
}

} // namespace

Audio_Encoder::Audio_Encoder(QAudioFormat const& format_, QObject* parent) : QObject(parent), format(format_)
{
    packetBuffer.resize(4000);
}

Audio_Encoder::~Audio_Encoder()
{
    cleanupOpusEncoder();
}

bool Audio_Encoder::initOpusEncoder()
{
    int error = OPUS_OK;
    encoder = opus_encoder_create(format.sampleRate(), format.channelCount(), OPUS_APPLICATION_VOIP, &error);
    // The pointer must be null after a failure, because Encode takes a non-null encoder as ready;
    // the next frame then tries the creation again.
    if (error != OPUS_OK || !encoder) {
        if (encoder)
            cleanupOpusEncoder();
        logMethodLine(InitSignature,
                      QStringLiteral("Failed to create Opus encoder: %1").arg(QString::fromUtf8(opus_strerror(error))),
                      LogError);
        return false;
    }

    warnOnFailure(opus_encoder_ctl(encoder, OPUS_SET_BITRATE(bitrate)), "Failed to set bitrate:");
    warnOnFailure(opus_encoder_ctl(encoder, OPUS_SET_COMPLEXITY(5)), "Failed to set complexity:");
    opus_encoder_ctl(encoder, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
    opus_encoder_ctl(encoder, OPUS_SET_VBR_CONSTRAINT(1));
    warnOnFailure(opus_encoder_ctl(encoder, OPUS_SET_INBAND_FEC(1)), "Failed to set FEC:");
    warnOnFailure(opus_encoder_ctl(encoder, OPUS_SET_PACKET_LOSS_PERC(20)), "Failed to set packet loss percent:");
    warnOnFailure(opus_encoder_ctl(encoder, OPUS_SET_DTX(1)), "Failed to set DTX:");

    logMethodLine(InitSignature,
                  QStringLiteral("Opus encoder initialized: %1 kbps, %2 Hz").arg(bitrate / 1000).arg(format.sampleRate()),
                  LogInfo);
    return true;
}

void Audio_Encoder::cleanupOpusEncoder()
{
    if (encoder) {
        opus_encoder_destroy(encoder);
        encoder = nullptr;
    }
}

void Audio_Encoder::Encode(const QByteArray& in_Data)
{
    if (!encoder && !initOpusEncoder())
        return;

    const int channels = format.channelCount();
    // The channel check comes first because it keeps the modulo from dividing by zero. Stereo
    // needs steps of 4 bytes: 3840 bytes give 960 samples per channel, 3842 are refused.
    if (channels < 1 || in_Data.isEmpty() || in_Data.size() % (2 * channels) != 0)
        return;

    // Durations Opus does not know are refused by the library before it reads the samples.
    const int samplesPerChannel = int(std::min<qsizetype>(in_Data.size() / (2 * channels), INT_MAX));
    const opus_int32 bytes =
        opus_encode(encoder, reinterpret_cast<const opus_int16*>(in_Data.constData()), samplesPerChannel,
                    reinterpret_cast<unsigned char*>(packetBuffer.data()), MaxPacketBytes);
    if (bytes < 0) {
        logMethodLine(QStringLiteral("void Audio_Encoder::Encode(const QByteArray&)"),
                      QStringLiteral("Opus encoding failed: %1").arg(QString::fromUtf8(opus_strerror(bytes))), LogError);
        return;
    }
    if (bytes == 0)
        return;
    // The packet is copied out because the next Encode overwrites packetBuffer while a queued
    // receiver may still hold this one.
    emit Encoded_Ready(QByteArray(packetBuffer.constData(), bytes));
}

void Audio_Encoder::setBitrate(int bitsPerSecond)
{
    // A value out of range is ignored, not clamped: 16000 leaves the current rate in force.
    if (bitsPerSecond < MinBitrate || bitsPerSecond > MaxBitrate)
        return;
    bitrate = bitsPerSecond;
    if (encoder)
        warnOnFailure(opus_encoder_ctl(encoder, OPUS_SET_BITRATE(bitrate)), "Failed to set bitrate:");
}

void Audio_Encoder::resetState()
{
    if (encoder)
        opus_encoder_ctl(encoder, OPUS_RESET_STATE);
}
