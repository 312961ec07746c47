#pragma once

#include "audio/far_end_queue.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSource>
#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <atomic>
#include <limits>
#include <optional>

// Microphone capture in pull mode, cut into packets of exactly 20 ms. Packets follow the audio
// that arrived, not the timer: a late tick emits every whole packet that accumulated. Lives on
// the voice engine's capture thread.
class Audio_Engine : public QObject
{
    Q_OBJECT

public:
    Audio_Engine(QAudioFormat const& format, QObject* parent = nullptr);
    ~Audio_Engine() override;

    int Get_Bytes_Per_Packet() const;
    QAudioFormat captureFormat() const { return m_captureFormat; }
    QAudioDevice inputDevice() const { return m_inputDeviceInfo; }
    bool isCapturing() const { return m_capturing; }
    // When the running capture stream's first sample was recorded, by the monotonic clock in µs,
    // as the stream's own clock tells (it keeps time while this thread is late); none before its
    // first report. Any thread.
    std::optional<qint64> Capture_Origin_Us() const;

    // 20 ms of the format in bytes (0 for an unknown sample format).
    static int packetBytes(QAudioFormat const& format);
    // Removes and returns every whole packet at the front of `pending`, oldest first.
    static QList<QByteArray> takeWholePackets(QByteArray& pending, int packetBytes);

public slots:
    bool Start_Capture();
    void Stop_Capture();
    void Set_Input_Device(QAudioDevice in_inputDevice);
    void handle_Audio_Data();
    void on_Packet_Timer_Timeout();

signals:
    void packetReady(QByteArray pcmData);
    void InputDeviceChanged(QAudioDevice in_inputDevice);
    void CaptureFormatChanged(QAudioFormat captureFormat);

private:
    void resolveCaptureFormat();
    void onSourceStateChanged(QAudio::State state);

    QAudioSource* m_audioSource = nullptr;
    QAudioDevice m_inputDeviceInfo;
    // The backend deletes this device itself when its server goes away, before it reports the
    // stop: a guarded pointer reads null then instead of dangling.
    QPointer<QIODevice> m_sourceDevice;
    const QAudioFormat m_requestedFormat;
    QAudioFormat m_captureFormat;
    bool m_capturing = false;
    QMutex m_bufferMutex;
    QByteArray m_pendingPcm;
    QTimer* m_packetTimer = nullptr;
    static constexpr qint64 NoOrigin = std::numeric_limits<qint64>::min();
    // A capture stream runs on without a break: only audio the server dropped (100 ms and more)
    // moves its origin.
    StreamClockOffset m_captureOffset{100000, 3, 500000};
    std::atomic<qint64> m_captureOriginUs{NoOrigin};
};
