/*
 * Runs QtTest suites one after another on the calling thread, through one template that builds a
 * suite on the stack, executes it and destroys it on return. The failure count that qExec returns
 * is dropped, so a caller cannot branch on it.
 */
#include "audio/main_tester.h"

#include "audio/test_audio_agc.h"
#include "audio/test_audio_jitter.h"
#include "audio/test_audio_pcm_mixer.h"
#include "audio/test_audio_receiver_hub.h"
#include "audio/test_resampler_capture.h"

#include <QtTest/QTest>

namespace {

template <typename Suite>
void runSuite()
{
    // A new object on each call, so a repeated suite starts with fresh members.
    Suite suite(nullptr);
    // An empty argument list: QtTest's defaults, whatever the process was started with.
    QTest::qExec(&suite, 0, nullptr);
}

} // namespace

Main_Tester::Main_Tester(QObject* parent)
    : QObject(parent)
{
}

void Main_Tester::Test()
{
    Test_Jitter();
    Test_Pcm_Mixer();
    Test_Receiver_Hub();
    Test_Agc();
}

void Main_Tester::Test_Resamplers()
{
    runSuite<Test_Resampler_Capture>();
}

void Main_Tester::Test_Jitter()
{
    runSuite<Test_Audio_Jitter>();
}

void Main_Tester::Test_Pcm_Mixer()
{
    runSuite<Test_Audio_Pcm_Mixer>();
}

void Main_Tester::Test_Receiver_Hub()
{
    runSuite<Test_Audio_Receiver_Hub>();
}

void Main_Tester::Test_Agc()
{
    runSuite<Test_Audio_Agc>();
}
