#pragma once

#include "session/auto_stream_audio.h"
#include "session/process_loopback.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <functional>

class QTimer;

// What stream audio depends on outside itself, read afresh by every re-evaluation.
struct StreamAudioConditions
{
    bool devicesEnabled = false;
    bool connected = false;
    bool localStreaming = false;
    bool streamReady = false;
    bool deafened = false;
    QString streamScreenName;
    quint64 captureWindow = 0; // 0 unless the stream captures a window
};

// The controller's stream-audio half: decides when capture runs and whose sound it takes,
// restarts failed runs a few times, and numbers and hands on the packets. GUI thread; the
// runs themselves capture on their own threads.
class StreamAudioControl : public QObject
{
    Q_OBJECT

public:
    explicit StreamAudioControl(QObject* parent = nullptr);
    ~StreamAudioControl() override;

    void setStreamAudioEnabled(bool enabled);
    void setStreamAudioMode(bool systemMix);
    void updateStreamAudio();
    void stopStreamAudio();
    // A new stream of one's own chooses its program afresh.
    void resetChoice();

    static QString waitingNotice();
    static QString chosenNotice();
    static QString pinLostNotice();
    static QString givenUpNotice();

    // Wiring, set by the owner before the first re-evaluation.
    std::function<StreamAudioConditions()> conditions;
    std::function<void(quint64)> publishGeneration;                  // the epoch whose packets may be sent, 0: none
    std::function<void(QByteArray, uint, quint64)> queuePacket;      // thread-safe, capture thread
    std::function<StreamAudioTarget(QString const&, quint64)> discover;
    std::function<bool(StreamAudioTarget const&)> targetAlive;
    ProcessLoopback::SourceFactory sourceFactory;                    // empty: the system's capture

    bool streamAudioEnabled = false;
    bool streamAudioSystemMix = false;
    ProcessLoopback* streamAudioLoopback = nullptr;
    StreamAudioTarget streamAudioTarget;
    QTimer* streamAudioPollTimer = nullptr;
    bool streamAudioNoticeShown = false;
    bool streamAudioPinLost = false;
    QTimer* streamAudioRetryTimer = nullptr;
    int streamAudioRetries = 0;
    quint64 streamAudioEpoch = 0;
    std::atomic<quint32> streamAudioSequence{0};

signals:
    void StreamAudioError(QString text);

private:
    void startRun();
    void runEnded(quint64 epoch);
    void setGeneration(quint64 value);
};
