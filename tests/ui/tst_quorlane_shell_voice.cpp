// The speaking highlight from real voice: bob speaks into his microphone (the right channel of
// the test audio server's sink), ann's client hears him through the fake server, and ann's shell
// rings bob's avatar while the reports come and drops the ring once he is quiet; ann's own voice
// rings her own avatar.
#include "tests/ui/shell_rig.h"

#include "tests/support/gui_test_main.h"
#include "tests/support/test_devices.h"
#include "tests/support/voice_rig.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QTimer>

using namespace testsupport;

namespace {

bool ringed(QLabel* avatar)
{
    return avatar && avatar->styleSheet().contains(QStringLiteral("#68dca8"));
}

} // namespace

class TestQuorlaneShellVoice : public QObject
{
    Q_OBJECT

private slots:
    void speakingRingFollowsRealVoice()
    {
        QUORLANE_REQUIRE_DEVICE(TwoVoices::devicesPresent(), QStringLiteral("the A and B microphones and speakers"));
        ShellRig ann;
        QVERIFY(ann.start(true, {}, true));
        ShellRig bob;
        QVERIFY(bob.join(ann, true, {}, true));
        // Real timers here: the ring drops 250 ms after the last report.
        for (ShellRig* rig : {&ann, &bob}) {
            rig->shell->wallClock = [] { return QDateTime::currentMSecsSinceEpoch(); };
            rig->shell->singleShot = [](int ms, QObject* context, std::function<void()> work) {
                QTimer::singleShot(ms, context, std::move(work));
            };
        }
        emit ann.controller->ChangeMicRequest(audioInputById("amic"));
        emit ann.controller->ChangeHeadphRequest(audioOutputById("asink"));
        emit bob.controller->ChangeMicRequest(audioInputById("bmic"));
        emit bob.controller->ChangeHeadphRequest(audioOutputById("bsink"));

        QElapsedTimer clock;
        clock.start();
        TwoVoices voices(clock);
        QVERIFY(voices.start());
        QVERIFY(ann.connectAs(QStringLiteral("ann")));
        QVERIFY(bob.connectAs(QStringLiteral("bob")));
        QVERIFY(ann.waitForMembers({QStringLiteral("ann"), QStringLiteral("bob")}));
        ann.shell->refresh();
        QLabel* bobAtAnn = ann.avatarOf(QStringLiteral("bob"));
        QVERIFY(bobAtAnn);
        QVERIFY(!ringed(bobAtAnn));

        QSignalSpy reports(ann.controller, &Pellwick_Controller::Speaking);
        voices.bSpeaks = true;
        QVERIFY(QTest::qWaitFor([&] { return ringed(bobAtAnn); }, 15000));
        QVERIFY(reports.size() > 0);
        QCOMPARE(reports.last().first().toString(), QStringLiteral("bob"));
        // Reports keep coming while he speaks, and with them the ring (its exact timing is shown
        // on the test's clock; here a loaded machine may deliver a report late).
        const int heard = int(reports.size());
        QVERIFY(QTest::qWaitFor([&] { return reports.size() > heard + 3; }, 10000));
        QVERIFY(QTest::qWaitFor([&] { return ringed(bobAtAnn); }, 5000));

        voices.bSpeaks = false;
        QVERIFY(QTest::qWaitFor([&] { return !ringed(bobAtAnn); }, 15000));
        QVERIFY(!ringed(ann.avatarOf(QStringLiteral("ann"))));

        // The own voice, reported with an empty name, rings the own avatar.
        voices.aSpeaks = true;
        QVERIFY(QTest::qWaitFor([&] { return ringed(ann.avatarOf(QStringLiteral("ann"))); }, 15000));
        voices.aSpeaks = false;
        QVERIFY(QTest::qWaitFor([&] { return !ringed(ann.avatarOf(QStringLiteral("ann"))); }, 15000));
        voices.stop();
    }
};

QUORLANE_GUI_TEST_MAIN(TestQuorlaneShellVoice)
#include "tst_quorlane_shell_voice.moc"
