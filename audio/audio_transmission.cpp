/*
 * Decides for each captured frame whether it is sent, from its level or from the push-to-talk
 * state. gateFrameLocked reads the options and the stored speech probability, and carries the
 * hangover deadline and noise floor over to later frames. The end of a talk spurt and
 * releaseResetLocked both advance the gate's capture generation and request an encoder reset,
 * which the next Decision returned hands out once.
 */
#include "audio/audio_transmission.h"

#include "audio/audio_gain.h"

#include <algorithm>
#include <cmath>

namespace {

double levelDbOf(double meanSquare)
{
    // A mean square of 0 has no finite logarithm; 1e-12 is -120 dB, already below SilenceDb.
    if (meanSquare <= 1e-12)
        return AudioTransmission::SilenceDb;
    return std::max(AudioTransmission::SilenceDb, 10.0 * std::log10(meanSquare));
}

} // namespace

double AudioTransmission::levelDb(const QByteArray& frame)
{
    return levelDbOf(Audio_Gain::Mean_Square_Int16(frame));
}

double AudioTransmission::thresholdDbLocked() const
{
    // A floor of -60 gives -50; a floor of -80 gives -70, raised to -60.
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
    noiseFloorDb = InitialNoiseFloorDb;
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
    // With -1 the gate goes by level alone.
    speechProbability = fromRnnoise ? probability : -1.0f;
}

AudioTransmission::Decision AudioTransmission::gateFrameLocked(const QByteArray& frame,
                                                               qint64 nowMs)
{
    Decision d;
    const double meanSquare = Audio_Gain::Mean_Square_Int16(frame);
    d.levelDb = levelDbOf(meanSquare);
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
            // Each loud frame renews the deadline: after one at 1000 ms, quieter frames are still
            // sent up to 1249.
            hangoverDeadlineMs = nowMs + HangoverMs;
            d.transmit = true;
        } else {
            d.transmit = nowMs < hangoverDeadlineMs;
        }
        // Frames sent with little speech teach the floor too; one step from -60 at level -40 gives
        // -59.6.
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
        d.speaking = d.audible && meanSquare > Audio_Gain::AudibleMeanSquare;
    } else {
        // Only the first refused frame after a spurt gets here, so continued silence neither
        // advances the generation nor resets the encoder again.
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
