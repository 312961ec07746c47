#pragma once

#include <QAudioDevice>
#include <QAudioFormat>
#include <QByteArray>
#include <QObject>
#include <QPointer>

class QAudioSink;
class QIODevice;

// Plays PCM frames on one output device through a push-mode QAudioSink in the device's own
// format, announced with Audio_Format_Changed so the converter in front can follow it. The
// sink's 100 ms buffer is the only buffer; a frame the sink cannot take is lost. Lives on the
// voice engine's playback thread (the check tools and the room's music keep theirs on the GUI
// thread).
class Audio_Player_V2 : public QObject
{
    Q_OBJECT

public:
    explicit Audio_Player_V2(QObject* parent = nullptr);
    ~Audio_Player_V2() override;

    bool Is_Sink_Active() const { return sinkActive; }
    QAudioFormat Playback_Format() const { return playbackFormat; }
    QAudioDevice Output_Device() const { return outputDevice; }

public slots:
    void Start_Playback();
    void Stop_Playback();
    void Set_Muted(bool in_bMute);
    void Set_Output_Device(QAudioDevice in_outputDevice);
    void onAudioPacketReceived(const QByteArray& data);

signals:
    void Output_Device_Changed(QAudioDevice in_outputDevice);
    void Audio_Format_Changed(QAudioFormat playbackFormat);

private:
    void startSink();
    void stopSink();

    bool playbackRequested = false;
    QAudioSink* sink = nullptr;
    // Owned by the sink's backend, which may delete it when the audio server goes away.
    QPointer<QIODevice> sinkDevice;
    QAudioDevice outputDevice;
    QAudioFormat playbackFormat;
    bool sinkActive = false;
    bool muted = false;
    int writeCount = 0;
};
