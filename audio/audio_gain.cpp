/*
 * Scales and measures 16-bit PCM held in byte arrays. Both Apply functions settle the unity and
 * silence cases themselves and leave the rest to scaleInt16, which can fill a new buffer or
 * overwrite its source; the level functions share one mean-square sum.
 */
#include "audio/audio_gain.h"

#include <QtNumeric>

#include <cmath>
#include <cstring>

float Audio_Gain::Clamp(float gain)
{
    if (std::isnan(gain))
        return 0.0f;
    if (gain > MaxGain)
        return MaxGain;
    return gain > 0.0f ? gain : 0.0f;
}

namespace {

void scaleInt16(const char* src, char* dst, qsizetype bytes, float gain)
{
    const qsizetype samples = bytes / 2;
    for (qsizetype i = 0; i < samples; ++i) {
        qint16 s;
        // memcpy is used because a byte buffer need not be aligned for qint16. Each sample is read
        // before it is written, so src and dst may be the same.
        std::memcpy(&s, src + 2 * i, 2);
        // At gain 0.5 a sample of 3 becomes 1.5, then 2.0, and is stored as 2; 20000 at gain 2
        // clips to 32767.
        const float v = float(s) * gain;
        // Clip before the cast so an infinite gain stays defined; a silent sample times an
        // infinite gain is NaN, which no comparison catches, and stays silent.
        const float rounded = v + (v < 0.0f ? -0.5f : 0.5f);
        qint16 r;
        if (rounded >= 32767.0f)
            r = 32767;
        else if (rounded <= -32768.0f)
            r = -32768;
        else if (std::isnan(rounded))
            r = 0;
        else
            r = static_cast<qint16>(static_cast<int>(rounded));
        std::memcpy(dst + 2 * i, &r, 2);
    }
    if (bytes % 2)
        dst[bytes - 1] = src[bytes - 1];
}

} // namespace

QByteArray Audio_Gain::Apply_Int16(QByteArray const& pcm, float gain)
{
    if (pcm.isEmpty())
        return pcm;
    // "!(gain > 0)" also catches NaN, which would otherwise reach an undefined float-to-int cast.
    if (!(gain > 0.0f))
        return QByteArray(pcm.size(), '\0');
    if (qFuzzyCompare(gain, 1.0f))
        return pcm;

    QByteArray out(pcm.size(), Qt::Uninitialized);
    scaleInt16(pcm.constData(), out.data(), pcm.size(), gain);
    return out;
}

void Audio_Gain::Apply_Int16_In_Place(QByteArray& pcm, float gain)
{
    if (pcm.isEmpty() || qFuzzyCompare(gain, 1.0f))
        return;
    if (!(gain > 0.0f)) {
        pcm.fill('\0');
        return;
    }
    // data() detaches a shared array, so other holders keep their samples; source and destination
    // both use the pointer obtained after that.
    char* data = pcm.data();
    scaleInt16(data, data, pcm.size(), gain);
}

float Audio_Gain::Rms_Int16(QByteArray const& pcm)
{
    return float(std::sqrt(Mean_Square_Int16(pcm)));
}

double Audio_Gain::Mean_Square_Int16(QByteArray const& pcm)
{
    const qsizetype samples = pcm.size() / 2;
    if (samples < 1)
        return 0.0;
    const char* src = pcm.constData();
    double sum = 0.0;
    for (qsizetype i = 0; i < samples; ++i) {
        qint16 s;
        std::memcpy(&s, src + 2 * i, 2);
        // Dividing by 32768 keeps each square within 0..1: samples 16384 and -16384 give a mean of
        // 0.25, an RMS of 0.5.
        const double x = s / 32768.0;
        sum += x * x;
    }
    return sum / double(samples);
}
