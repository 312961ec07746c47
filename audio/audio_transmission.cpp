#include "audio/audio_transmission.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Mean of (s/32768)^2 over the frame's samples; 0 for fewer than one sample.
double meanSquare(const QByteArray& frame)
{
    const qsizetype n = frame.size() / 2;
    if (n < 1)
        return 0.0;
    const char* bytes = frame.constData();
    double sum = 0.0;
    for (qsizetype i = 0; i < n; ++i) {
        qint16 s;
        std::memcpy(&s, bytes + 2 * i, sizeof s);
        sum += double(s) * double(s);
    }
    return sum / double(n) / (32768.0 * 32768.0);
}

} // namespace

double AudioTransmission::levelDb(const QByteArray& frame)
{
    const double power = meanSquare(frame);
    if (power <= 1e-12)
        return SilenceDb;
    return std::max(SilenceDb, 10.0 * std::log10(power));
}

bool AudioTransmission::isSpeakingLevel(const QByteArray& frame)
{
    return meanSquare(frame) > 6.4e-5;
}

double AudioTransmission::thresholdDbLocked() const
{
    if (autoSensitivity)
        return std::clamp(noiseFloorDb + 10.0, -60.0, -35.0);
    return double(voiceThreshold);
}

void AudioTransmission::advanceCaptureGenerationLocked()
{
    if (!gate)
        return;
    std::lock_guard<std::mutex> lock(gate->mutex);
    ++gate->captureGeneration;
}

void AudioTransmission::releaseResetLocked()
{
    resetEncoderPending = true;
    pttReleaseDeadlineMs = 0;
    hangoverDeadlineMs = 0;
    noiseFloorDb = -60.0;
    pttHeld = false;
    transmitting = false;
    advanceCaptureGenerationLocked();
}

void AudioTransmission::releaseReset()
{
    std::lock_guard<std::mutex> lock(mutex);
    releaseResetLocked();
}

void AudioTransmission::setSpeechProbability(float probability, bool suppressorEnabled,
                                             int strength, int mode)
{
    const bool fromRnnoise = suppressorEnabled && strength > 0 && mode == 2;
    std::lock_guard<std::mutex> lock(mutex);
    speechProbability = fromRnnoise ? probability : -1.0f;
}

AudioTransmission::Decision AudioTransmission::gateFrameLocked(const QByteArray& frame,
                                                               qint64 nowMs)
{
    Decision d;
    d.levelDb = levelDb(frame);
    d.thresholdDb = thresholdDbLocked();

    if (!gatingEnabled) {
        d.transmit = true;
    } else if (transmissionMode == 1) {
        d.transmit = pttHeld || nowMs < pttReleaseDeadlineMs;
    } else {
        // NaN probabilities fail both comparisons and so count as "no speech".
        const bool speechLikely = !autoSensitivity || speechProbability < 0.0f
                                  || speechProbability >= 0.5f;
        if (d.levelDb >= d.thresholdDb && speechLikely) {
            hangoverDeadlineMs = nowMs + HangoverMs;
            d.transmit = true;
        } else {
            d.transmit = nowMs < hangoverDeadlineMs;
        }
        const bool quietWhileSending = speechProbability >= 0.0f && speechProbability < 0.35f;
        if (!d.transmit || quietWhileSending)
            noiseFloorDb = 0.98 * noiseFloorDb + 0.02 * std::clamp(d.levelDb, -80.0, -35.0);
    }

    if (d.transmit) {
        transmitting = true;
        if (gate) {
            std::lock_guard<std::mutex> lock(gate->mutex);
            d.audible = gate->captureOpen && gate->captureGeneration != 0;
        } else {
            d.audible = true;
        }
    } else {
        if (transmitting) {
            advanceCaptureGenerationLocked();
            resetEncoderPending = true;
        }
        transmitting = false;
        d.audible = false;
    }
    d.resetEncoder = resetEncoderPending;
    resetEncoderPending = false;
    return d;
}
