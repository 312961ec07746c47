#include "audio/voice_monitor.h"
#include "session/pellwick_controller.h"
#include "ui/voice_monitor_hold.h"

#include "tests/support/log_capture.h"
#include "tests/support/test_main.h"

#include <QSignalSpy>
#include <QTest>

class TestVoiceMonitorHold : public QObject
{
    Q_OBJECT

private slots:
    // The engine's capture is closed for exactly as long as a monitor lives, and the windows see
    // the microphone as muted meanwhile.
    void captureIsHeldForTheMonitorsLife()
    {
        testsupport::LogCapture log;
        Pellwick_Controller controller(nullptr, false, {});
        QSignalSpy states(&controller, &Pellwick_Controller::AudioStateChanged);
        auto* monitor = new VoiceMonitor(QAudioDevice(), QAudioDevice(), false, {}, nullptr);

        holdCaptureWhileMonitoring(controller, *monitor);
        QVERIFY(controller.voiceMonitorActive);
        QCOMPARE(states.size(), 1);
        QCOMPARE(states.last(), (QList<QVariant>{true, false}));

        delete monitor;
        QVERIFY(!controller.voiceMonitorActive);
        QCOMPARE(states.size(), 2);
        QCOMPARE(states.last(), (QList<QVariant>{false, false}));
    }

    void controllerGoneFirst()
    {
        testsupport::LogCapture log;
        VoiceMonitor monitor(QAudioDevice(), QAudioDevice(), false, {}, nullptr);
        {
            Pellwick_Controller controller(nullptr, false, {});
            holdCaptureWhileMonitoring(controller, monitor);
        }
        // The monitor ends later without reaching for the controller.
    }
};

QUORLANE_GUILESS_TEST_MAIN(TestVoiceMonitorHold)
#include "tst_voice_monitor_hold.moc"
