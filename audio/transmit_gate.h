#pragma once

#include "app/monotonic_clock.h"
#include "audio/audio_gate.h"
#include "audio/audio_transmission.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

class Audio_Encoder;
class Audio_NoiseSuppressor;

// The capture thread's half of the transmit gate: decides per processed frame whether the
// user's voice goes out (silence is encoded otherwise), resets the encoder at the start of a
// spurt, stamps every serialized packet with its capture ticket and reports the level. The
// voice engine wires it between the gain control, the encoder and the serializer; the frame
// is encoded and stamped synchronously while the transmission block is locked.
class TransmitGate : public QObject
{
    Q_OBJECT

public:
    static constexpr qint64 ReportIntervalMs = 100;

    // The level timer starts here: the first report comes with the first frame 100 ms later.
    TransmitGate(AudioTransmission& transmission, std::shared_ptr<AudioGate> gate, Audio_Encoder* encoder,
                 MonotonicClock clock = monotonicNowMs, QObject* parent = nullptr);

    // The suppressor whose settings decide whether its probability counts (same thread).
    void setSuppressor(const Audio_NoiseSuppressor* suppressor);

public slots:
    // On the suppressor's SpeechProbability, which comes just before the frame's Processed.
    void onSpeechProbability(float probability);
    // On the gain control's Processed: gate, encode, report.
    void onProcessedFrame(QByteArray pcm);
    // On the serializer's Packet_Serialized; must be a direct connection.
    void stampPacket(QByteArray data, uint sequence);
    // The microphone closed: one report of silence, so a level meter does not hold the last
    // frame's level while no frames come.
    void reportSilence();

signals:
    void Send_Gated_Audio_Packet(QByteArray data, uint sequence, qulonglong ticket);
    void MicrophoneLevel(double db, double threshold, bool transmitting);
    void Speaking(QString nickname);

private:
    AudioTransmission& transmission;
    std::shared_ptr<AudioGate> gate;
    QPointer<Audio_Encoder> encoder;
    const Audio_NoiseSuppressor* suppressor = nullptr;
    MonotonicClock clock;
    qint64 levelTimerStartMs;
    QByteArray silence;
};
