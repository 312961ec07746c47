#pragma once

#include <QObject>

// Runs the built-in audio suites with QtTest's defaults: every test function once, a plain-text
// report per suite on standard output. Results are only reported; a failing suite never stops
// the next one or the caller.
class Main_Tester : public QObject
{
    Q_OBJECT

public:
    explicit Main_Tester(QObject* parent = nullptr);

    // Jitter buffer, mixer, receive hub, gain control, in this order.
    void Test();
    // Run one suite each; the resampler suite runs only here, never from Test().
    void Test_Resamplers();
    void Test_Jitter();
    void Test_Pcm_Mixer();
    void Test_Receiver_Hub();
    void Test_Agc();
};
