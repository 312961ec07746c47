/*
 * Runs a controller against a fake UDP server and checks when captured voice, stream sound and
 * pictures may start and when they must stop. Push-to-talk is polled by hand: each step changes
 * the injected key, polls once, then looks at whether a frame goes out and whether an earlier
 * ticket still passes. The stream tests follow the request to the server, its approval and only
 * then the start of capture. Each test builds its own Session, so nothing carries over between
 * them.
 */
#include "audio/audio_manager.h"
#include "platform/key_state.h"
#include "platform/process_snapshot.h"
#include "session/pellwick_controller.h"
#include "session/push_to_talk.h"
#include "session/stream_audio.h"
#include "session/udp_wrapper.h"

#include "tests/support/device_test_main.h"
#include "tests/support/fake_udp_server.h"
#include "tests/support/pellwick_controller_test_access.h"
#include "tests/support/private_servers.h"
#include "tests/support/test_devices.h"
#include "tests/support/test_signals.h"
#include "tests/support/udp_wrapper_test_access.h"
#include "tests/support/xtest_keys.h"
#include "tests/session/controller_session.h"

#include <QSignalSpy>
#include <QTest>

#include <X11/keysym.h>

#include <memory>
#include <mutex>

using namespace testsupport;
using Access = PellwickControllerTestAccess;

namespace {

// Keeps the order of receivedOfType, so that neighbours can be compared. A message without the
// field counts as 0.
QList<int> sequencesOf(const FakeUdpServer& server, const QString& type)
{
    QList<int> sequences;
    for (const FakeUdpServer::Received& r : server.receivedOfType(type))
        sequences << r.message.value(QStringLiteral("sequence")).toInt();
    return sequences;
}

// The test's own process serves as the program to capture: it is sure to be running for the whole
// test, so its pid, start time and path stay valid together.
StreamAudioTarget ownProcess()
{
    const platform::ProcessIdentity self = platform::processIdentity(platform::currentProcessId());
    return {self.pid, self.startTime, self.executablePath};
}

} // namespace

class TestPellwickControllerMedia : public QObject
{
    Q_OBJECT

private slots:
    // The key is injected into an X server that the controller polls: capture opens only while
    // it is held and for the release time after; a key held when push-to-talk became possible
    // counts only once pressed again; each forced release voids what was captured before it.
    void pushToTalkWithAnInjectedKey_data()
    {
        QTest::addColumn<QString>("cause");
        for (const char* cause : {"muted", "deafened", "disconnected", "voice monitor", "settings open"})
            QTest::newRow(cause) << QString::fromLatin1(cause);
    }

    void pushToTalkWithAnInjectedKey()
    {
        QFETCH(QString, cause);
        // Declared before the Session, so it is destroyed after it: the controller's key state
        // must not outlive the X server it is connected to.
        PrivateDisplay display;
        QUORLANE_REQUIRE_DEVICE(display.start(false), QStringLiteral("Xvfb"));
        const QByteArray savedDisplay = qgetenv("DISPLAY");
        qputenv("DISPLAY", display.name().toLatin1());
        Session s;
        const bool started = s.start(); // the controller opens its key state on this display
        // Restored before the check, because a failing QVERIFY returns from the function and would
        // leave later tests on the private display.
        qputenv("DISPLAY", savedDisplay);
        QVERIFY(started);
        XTestKey key(display.name(), XK_Alt_R);
        QVERIFY(key.usable());
        QVERIFY(s.connectAs(QStringLiteral("ann")));
        Access::pttTimer(s.c())->stop(); // polled by hand below

        // The key goes down before push-to-talk is configured, which makes it a key held from
        // earlier. Polling twice shows that it is not taken for a new press on the second look
        // either.
        key.set(true);
        s.c().setTransmissionOptions(1, false, -40, QStringLiteral("AltRight"), 200);
        s.poll();
        s.poll();
        QVERIFY(!s.frameSent());
        // The poll between release and press matters: the key is sampled, so without it the
        // controller would see one unbroken hold.
        key.set(false);
        s.poll();
        key.set(true);
        s.poll();
        quint64 ticket = 0;
        QVERIFY(s.frameSent(&ticket));
        key.set(false);
        s.poll();
        QVERIFY(s.frameSent()); // the release time
        {
            // The deadline is read under the mutex in a block of its own, so the lock is gone
            // before polling goes on.
            std::lock_guard lock(s.tx().mutex);
            QVERIFY(s.tx().pttReleaseDeadlineMs > monotonicNowMs());
        }
        key.set(true);
        s.poll();
        // This ticket is the one the forced release must void. Checking that it passes now gives
        // the later failure its meaning.
        QVERIFY(s.frameSent(&ticket));
        QVERIFY(s.ticketPasses(ticket));

        if (cause == QLatin1String("muted"))
            s.c().setMicMuted(true);
        else if (cause == QLatin1String("deafened"))
            s.c().setDeafened(true);
        else if (cause == QLatin1String("disconnected"))
            s.c().onDisconnectRequest();
        else if (cause == QLatin1String("voice monitor")) {
            // The field is written directly, so the audio state has to be applied by hand
            // afterwards, here and when the monitor ends.
            s.c().voiceMonitorActive = true;
            s.c().applyAudioState();
        } else
            s.c().suppressPushToTalk(true);
        // The key is still down, yet while the cause lasts every poll raises the generation by
        // exactly one, for example from 7 to 8, 9 and 10. Sound stamped in between therefore
        // cannot pass later.
        for (int i = 0; i < 3; ++i) {
            const quint64 before = s.captureGeneration();
            s.poll();
            QCOMPARE(s.captureGeneration(), before + 1);
        }
        QVERIFY(!s.ticketPasses(ticket));
        QVERIFY(!s.frameSent());

        // Only the cause is lifted; the key has not moved since before the forced release.
        if (cause == QLatin1String("muted"))
            s.c().setMicMuted(false);
        else if (cause == QLatin1String("deafened"))
            s.c().setDeafened(false);
        else if (cause == QLatin1String("disconnected"))
            QVERIFY(s.connectAs(QStringLiteral("ann")));
        else if (cause == QLatin1String("voice monitor")) {
            s.c().voiceMonitorActive = false;
            s.c().applyAudioState();
        } else
            s.c().suppressPushToTalk(false);
        s.poll();
        s.poll();
        QVERIFY2(!s.frameSent(), "the key held through the release counts only when pressed again");
        key.set(false);
        s.poll();
        key.set(true);
        s.poll();
        QVERIFY(s.frameSent());
    }

    // One's own stream with sound: nothing is captured before the server approves the stream;
    // then "stream_audio" datagrams go out, numbered on across runs; deafening stops them.
    void ownStreamWithSound()
    {
        Session s;
        QVERIFY(s.start());
        QVERIFY(s.connectAs(QStringLiteral("ann")));
        Access::allowStreamAudio(s.c());
        StreamAudioControl& audio = Access::streamAudio(s.c());
        // Sound comes from a generator instead of a real program. Block i starts at offset i *
        // 960, so block 2 begins at 1920 and the tones run on without a jump.
        audio.sourceFactory = [] {
            auto source = std::make_unique<platform::SyntheticLoopbackAudio>();
            source->generate = [](qint64 i) { return stereoSinePcm(440, 6000, 660, 6000, 960, i * 960); };
            return source;
        };
        int discoveries = 0;
        // Counts the lookups, to show when the program is searched for and that it is not searched
        // for again.
        audio.discover = [&discoveries](QString const&, quint64) {
            ++discoveries;
            return ownProcess();
        };
        QSignalSpy capture(&s.c(), &Pellwick_Controller::StartScreenCapture);
        s.c().setStreamAudioEnabled(true);
        QCOMPARE(discoveries, 0); // not streaming yet

        // Control has not returned to the event loop after this call, so the checks below see the
        // state before any approval could be handled.
        s.c().onStartScreenCapture(Screen_Capturer::CaptureWindow, WId(77));
        QCOMPARE(capture.size(), 0);
        QVERIFY(!audio.streamAudioLoopback);
        QVERIFY(s.server.waitForCount(QStringLiteral("start_stream"), 1));
        QVERIFY(capture.wait(5000));
        QCOMPARE(capture.first().at(1).value<WId>(), WId(77));
        QVERIFY(Access::streamReady(s.c()));
        QCOMPARE(discoveries, 1);
        QVERIFY(audio.streamAudioLoopback);
        QVERIFY(s.server.waitForCount(QStringLiteral("stream_audio"), 5));

        s.c().setDeafened(true);
        QVERIFY(!audio.streamAudioLoopback);
        // Base for the second run: with 12 datagrams so far, the wait below needs 17, so old ones
        // cannot satisfy it.
        const int sentBefore = int(s.server.receivedOfType(QStringLiteral("stream_audio")).size());
        s.c().setDeafened(false);
        QVERIFY(audio.streamAudioLoopback);
        QCOMPARE(discoveries, 1); // the same program, pinned
        QVERIFY(s.server.waitForCount(QStringLiteral("stream_audio"), sentBefore + 5));
        // The list covers both runs. Gaps are allowed, but a second run starting over, such as 7,
        // 8, 0, would fail at the 0.
        const QList<int> sequences = sequencesOf(s.server, QStringLiteral("stream_audio"));
        for (int i = 1; i < sequences.size(); ++i)
            QVERIFY2(sequences[i] > sequences[i - 1], qPrintable(QString::number(i)));

        s.c().onStopScreenCapture();
        QVERIFY(!audio.streamAudioLoopback);
        QVERIFY(!s.c().localStreaming);
        QVERIFY(!Access::streamReady(s.c()));
    }

    // Stopped before the server answered: its late approval starts nothing.
    void lateApprovalAfterAStopStartsNothing()
    {
        Session s;
        QVERIFY(s.start());
        QVERIFY(s.connectAs(QStringLiteral("ann")));
        QSignalSpy capture(&s.c(), &Pellwick_Controller::StartScreenCapture);
        QSignalSpy request(&s.c(), &Pellwick_Controller::SendStartScreenCapture);
        s.c().onStartScreenCapture(Screen_Capturer::CaptureScreen, WId(0));
        QCOMPARE(request.size(), 1);
        QCOMPARE(request.first(), (QList<QVariant>{30, 20, 800}));
        s.c().onStopScreenCapture();
        // The approval is raised by hand through the wrapper's queue, after the stop, so the order
        // does not depend on how fast the server answers.
        QMetaObject::invokeMethod(Access::udpWrapper(s.c()), "StreamReady", Qt::QueuedConnection);
        // Waiting for the ready flag proves that the approval reached the controller; otherwise
        // the absence of a capture could just mean it was checked too early.
        QTRY_VERIFY(Access::streamReady(s.c()));
        QCOMPARE(capture.size(), 0);
    }
};

QUORLANE_DEVICE_TEST_MAIN(TestPellwickControllerMedia)
#include "tst_pellwick_controller_media.moc"
