#pragma once

#include "platform/loopback_audio.h"
#include "session/auto_stream_audio.h"

#include <QByteArray>
#include <QString>
#include <QThread>

#include <functional>
#include <memory>

struct OpusEncoder;

// Opus as stream audio uses it: 48 kHz stereo, general audio, 96 kbit/s constrained VBR,
// complexity 5, one 20 ms frame per packet of at most 1000 bytes.
class StreamAudioEncoder
{
public:
    static constexpr int MaxPacketBytes = 1000;

    StreamAudioEncoder() = default;
    ~StreamAudioEncoder();
    StreamAudioEncoder(const StreamAudioEncoder&) = delete;
    StreamAudioEncoder& operator=(const StreamAudioEncoder&) = delete;

    bool open();
    // Encodes one frame of 3840 bytes into `packet`; returns the packet's size, <= 0 on failure.
    int encode(const char* pcm, unsigned char* packet);

private:
    OpusEncoder* encoder = nullptr;
};

// One run of stream-audio capture on a thread of its own: the sound of the target's process
// tree, or of everything but this program's own tree when the target is empty, encoded to
// Opus in 20 ms packets. Deleting it ends the capture first.
class ProcessLoopback : public QThread
{
    Q_OBJECT

public:
    using SourceFactory = std::function<std::unique_ptr<platform::LoopbackAudio>()>;

    // An empty factory means the system's loopback capture.
    explicit ProcessLoopback(StreamAudioTarget target, SourceFactory sourceFactory = {}, QObject* parent = nullptr);
    ~ProcessLoopback() override;

    static QString errorText(quint32 code, const char* stage);
    static QString endedText();

    // Called on the capture thread.
    std::function<void(QByteArray opus, uint sequence)> onPacket;
    std::function<void(QString message)> onError;
    std::function<void()> onActivated;
    StreamAudioTarget target;

protected:
    void run() override;

private:
    quint32 captureLoop(const char*& stage, platform::ProcessWatch* watch);

    SourceFactory sourceFactory;
};
