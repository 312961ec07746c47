#pragma once

#include <QAudioFormat>
#include <QByteArray>
#include <QObject>

// Built-in suite: the receive hub's pipelines, and the Opus decoder alone and behind the jitter
// buffer, matched sample for sample against libopus.
class Test_Audio_Receiver_Hub : public QObject
{
    Q_OBJECT

public:
    explicit Test_Audio_Receiver_Hub(QObject* parent = nullptr);

    QAudioFormat make_Format() const;
    QByteArray make_Pcm_Frame() const;
    // The first packet of a fresh encoder, or empty when it emitted none.
    QByteArray encode_Frame(QByteArray const& pcm) const;

private slots:
    void stereoStreamKeepsSeparateChannels();
    void lossRecoveryUsesNextPacketWithoutRepeatingAudio();
    void fecUnavailableFallsBackToConcealment();
    void Test_Creates_Pipeline_Per_Sender();
    void Test_Independent_Sequences_Do_Not_Collide();
    void Test_Remove_Sender_Drops_Pipeline();
    void Test_Empty_Sender_Or_Data_Ignored();
};
