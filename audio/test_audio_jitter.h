#pragma once

#include <QByteArray>
#include <QObject>

// Built-in suite: one sender's jitter buffer on its own, payloads treated as opaque.
class Test_Audio_Jitter : public QObject
{
    Q_OBJECT

public:
    explicit Test_Audio_Jitter(QObject* parent = nullptr);

    QByteArray gen_packet();

private slots:
    void reorderedPacketsAreNotConcealed();
    void burstLossUsesFecOnlyForAdjacentFrame();
    void overflowKeepsLiveAudio();
    void schedulerStallSkipsExpiredBacklog();
    void sequenceWrapAndLatePacket();
    void Test_AddPacket_ValidPacket();
    void Test_AddPacket_EmptyData();
    void Test_PLC();
    void Test_Wait_1_lost();
    void Test_Wait_4_lost();
};
