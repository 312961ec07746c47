#pragma once

#include <QByteArray>
#include <QObject>

// Built-in suite: the gain helpers and the automatic gain control.
class Test_Audio_Agc : public QObject
{
    Q_OBJECT

public:
    explicit Test_Audio_Agc(QObject* parent = nullptr);

    QByteArray make_Constant_Frame(qint16 value, int bytes) const;

private slots:
    void Test_Apply_Gain_Scales_And_Mutes();
    void Test_Agc_Boosts_Quiet_Speech();
    void Test_Output_Gain_Zero_Mutes();
};
