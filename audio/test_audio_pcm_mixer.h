#pragma once

#include <QByteArray>
#include <QObject>

// Built-in suite: the mixing function on its own and a running mixer with its gains.
class Test_Audio_Pcm_Mixer : public QObject
{
    Q_OBJECT

public:
    explicit Test_Audio_Pcm_Mixer(QObject* parent = nullptr);

    QByteArray make_Constant_Frame(qint16 value, int bytes) const;

private slots:
    void Test_Stereo_Peaks_Preserve_Waveform();
    void Test_Mix_Frames_Empty_Is_Silence();
    void Test_Mix_Frames_Single_Source();
    void Test_Mix_Frames_Two_Sources_Sum_And_Clamp();
    void Test_Push_And_Tick_Emits_One_Frame();
    void Test_Multi_Sender_Tick_Does_Not_Flood();
    void Test_Queue_Overflow_Drops_Oldest();
    void Test_Remove_Sender();
    void Test_Sender_Gain_Scales_Samples();
    void Test_Sender_Gain_Zero_Mutes();
    void Test_Master_Gain_Scales_Mixed_Frame();
};
