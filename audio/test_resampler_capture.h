#pragma once

#include <QByteArray>
#include <QObject>

// Built-in suite: the PCM converter keeps the sample rate ratio over a run of 20 ms frames.
class Test_Resampler_Capture : public QObject
{
    Q_OBJECT

public:
    explicit Test_Resampler_Capture(QObject* parent = nullptr);

    QByteArray generate_16KHz_Frame();
    QByteArray generate_48KHz_Frame();

private slots:
    void Resample_From_16KHz();
    void Resample_48KHz_From_2_To_4Byte();
};
