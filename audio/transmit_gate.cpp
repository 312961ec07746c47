/*
 * Turns each processed microphone frame into one encoder call, with the voice itself or with
 * silence of the same length, and reports the level at intervals. The speech probability goes into
 * the shared transmission block first; the frame's decision is then made from that block under its
 * mutex. Serialized packets come back through stampPacket, which adds the ticket.
 */
#include "audio/transmit_gate.h"

#include "audio/audio_encoder.h"
#include "audio/audio_noise_suppressor.h"

#include <mutex>

// An empty clock falls back to the monotonic one. The timer start calls this->clock because the
// parameter of the same name may already have been moved from.
TransmitGate::TransmitGate(AudioTransmission& transmission, std::shared_ptr<AudioGate> gate,
                           Audio_Encoder* encoder, MonotonicClock clock, QObject* parent)
    : QObject(parent),
      transmission(transmission),
      gate(std::move(gate)),
      encoder(encoder),
      clock(clock ? std::move(clock) : MonotonicClock(monotonicNowMs)),
      levelTimerStartMs(this->clock())
{
}

void TransmitGate::setSuppressor(const Audio_NoiseSuppressor* value)
{
    suppressor = value;
}

void TransmitGate::onSpeechProbability(float probability)
{
    if (suppressor)
        transmission.setSpeechProbability(probability, suppressor->isEnabled(), suppressor->currentStrength(),
                                          suppressor->currentMode());
    else
        transmission.setSpeechProbability(probability, false, 0, 0);
}

void TransmitGate::onProcessedFrame(QByteArray pcm)
{
    const qint64 now = clock();
    AudioTransmission::Decision decision;
    {
        // Held across Encode, which leads on to stampPacket and the gate's mutex: code that needs
        // both locks must take them in this order.
        std::lock_guard<std::mutex> lock(transmission.mutex);
        decision = transmission.gateFrameLocked(pcm, now);
        if (encoder) {
            if (decision.resetEncoder)
                encoder->resetState();
            if (decision.transmit) {
                encoder->Encode(pcm);
            } else {
                if (silence.size() != pcm.size())
                    silence = QByteArray(pcm.size(), '\0');
                encoder->Encode(silence);
            }
        }
    }

    // With 20 ms frames about every fifth one is reported, with its own values and no average over
    // those between.
    if (now - levelTimerStartMs < ReportIntervalMs)
        return;
    levelTimerStartMs = now;
    emit MicrophoneLevel(decision.levelDb, decision.thresholdDb, decision.audible);
    if (decision.speaking)
        emit Speaking(QString());
}

void TransmitGate::reportSilence()
{
    double threshold = 0.0;
    {
        std::lock_guard<std::mutex> lock(transmission.mutex);
        threshold = transmission.thresholdDbLocked();
    }
    levelTimerStartMs = clock();
    emit MicrophoneLevel(AudioTransmission::SilenceDb, threshold, false);
}

void TransmitGate::stampPacket(QByteArray data, uint sequence)
{
    quint64 ticket = 0;
    if (gate) {
        std::lock_guard<std::mutex> lock(gate->mutex);
        ticket = gate->ticketLocked(AudioGate::Side::Capture);
    }
    emit Send_Gated_Audio_Packet(data, sequence, ticket);
}
