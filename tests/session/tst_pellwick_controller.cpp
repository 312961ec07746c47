/*
 * Runs Pellwick_Controller against a fake UDP server and checks how connection events, user
 * requests and flags turn into audio gate changes, signals and messages to the server. Tests that
 * need a connection start a Session and connect it, which opens the gate, then change something
 * and compare gate snapshots, spies and what the server received. Time-outs are reached by moving
 * the protocol's clock with tickAfter, and reconnect waits are skipped with fireReconnect. State
 * that belongs to the network thread is read there through onNetworkThread. Every test builds its
 * own controller, so none depends on another having run.
 */
#include "app/thread_check.h"
#include "audio/audio_manager.h"
#include "audio/audio_receiver_hub.h"
#include "session/pellwick_controller.h"
#include "session/udp_wrapper.h"

#include "tests/support/device_test_main.h"
#include "tests/support/fake_udp_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/pellwick_controller_test_access.h"
#include "tests/support/thread_check_probe.h"
#include "tests/support/udp_wrapper_test_access.h"
#include "tests/video/screen_capturer_probe.h"
#include "tests/session/controller_session.h"

#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <memory>
#include <mutex>

using namespace testsupport;
using Access = PellwickControllerTestAccess;

namespace {

// A copy of the gate at one moment, so that a test can compare the time before a change with the
// time after. The capture number doubles as the ticket that encoded voice must carry to get
// through.
struct Generations
{
    quint64 capture = 0;
    quint64 playback = 0;
    bool captureOpen = false;
    bool playbackOpen = false;
};

// The lock is held while all four values are copied, so they belong together even if another
// thread is switching the gate. The braces fill Generations by position: reordering its fields
// would still compile, but would swap the numbers or the flags.
Generations gateOf(Pellwick_Controller& c)
{
    AudioGate& gate = Access::gate(c);
    std::lock_guard<std::mutex> lock(gate.mutex);
    return {gate.captureGeneration, gate.playbackGeneration, gate.captureOpen, gate.playbackOpen};
}

// Keeps the order in which the server lists the messages, so callers can check order as well as
// content. A message without a numeric sequence would show up as 0.
QList<int> voiceSequences(const FakeUdpServer& server)
{
    QList<int> sequences;
    for (const FakeUdpServer::Received& r : server.receivedOfType(QStringLiteral("voice")))
        sequences << r.message.value(QStringLiteral("sequence")).toInt();
    return sequences;
}

} // namespace

class TestPellwickController : public QObject
{
    Q_OBJECT

private slots:
    void constructionLeavesEverythingClosed()
    {
        Pellwick_Controller c(nullptr, false);
        const Generations g = gateOf(c);
        // Numbering starts at 1, so ticket 0 is not current even on a new gate. The suffix keeps
        // both sides of the comparison the same 64-bit unsigned type.
        QCOMPARE(g.capture, 1ull);
        QCOMPARE(g.playback, 1ull);
        QVERIFY(!g.captureOpen && !g.playbackOpen);
        QVERIFY(Access::networkThread(c)->isRunning());
        QVERIFY(Access::audioThread(c)->isRunning());
        // The next three checks pin where each object lives, which decides the thread its queued
        // slots run on: the protocol object on the network thread, the voice engine on the audio
        // thread, the screen capturer on the thread that built the controller.
        QCOMPARE(Access::udpWrapper(c)->thread(), Access::networkThread(c));
        QCOMPARE(Access::audioManager(c)->thread(), Access::audioThread(c));
        QCOMPARE(Access::capturer(c)->thread(), QThread::currentThread());
        QVERIFY(!Access::devicesEnabled(c));
        QCOMPARE(c.serverPort, quint16(12345));

        const ScreenCapturerProbe capturer(*Access::capturer(c));
        QCOMPARE(capturer.fps(), 30);
        QCOMPARE(capturer.crf(), 20);
        QCOMPARE(capturer.payloadSize(), 800);
        QCOMPARE(capturer.quality(), 1);
        // The timer runs from construction on, with no session needed.
        QVERIFY(Access::pttTimer(c)->isActive());
        QCOMPARE(Access::pttTimer(c)->interval(), 20);
        QCOMPARE(Access::pttTimer(c)->timerType(), Qt::PreciseTimer);
    }

    void approvalOpensAudio()
    {
        Session s;
        QVERIFY(s.start());
        // The spy is attached before connecting, because the state it should record is signalled
        // in the course of the approval.
        QSignalSpy states(&s.c(), &Pellwick_Controller::AudioStateChanged);
        QVERIFY(s.connectAs(QStringLiteral("ann")));
        QCOMPARE(s.c().nickname, QStringLiteral("ann"));
        const Generations g = gateOf(s.c());
        QVERIFY(g.captureOpen && g.playbackOpen);
        // Opening is one switch, which takes the playback number from its initial 1 to 2.
        QCOMPARE(g.playback, 2ull);
        QVERIFY(s.playbackRunning());
        QCOMPARE(s.lastAudioState(1).value(QStringLiteral("mic_muted")), QJsonValue(false));
        QCOMPARE(states.last(), (QList<QVariant>{false, false}));
    }

    // The first three columns are the flags to set, the rest what must follow. In these rows
    // capture is closed by any of the three flags and playback by deafening alone. The server is
    // told the microphone is muted whenever capture is closed, while the windows show it muted for
    // the mute flag or the voice monitor.
    void audioStateFollowsTheFlags_data()
    {
        QTest::addColumn<bool>("micMuted");
        QTest::addColumn<bool>("deafened");
        QTest::addColumn<bool>("monitor");
        QTest::addColumn<bool>("captureOpen");
        QTest::addColumn<bool>("playbackOpen");
        QTest::addColumn<bool>("serverMic");
        QTest::addColumn<bool>("uiMic");
        QTest::newRow("muted") << true << false << false << false << true << true << true;
        // Deafening alone does not show the microphone as muted in the windows.
        QTest::newRow("deafened") << false << true << false << false << false << true << false;
        QTest::newRow("muted and deafened") << true << true << false << false << false << true << true;
        // No mute flag is set here, yet capture closes and both the server and the windows see a
        // muted microphone. Playback stays open, unlike in the deafened rows.
        QTest::newRow("voice monitor") << false << false << true << false << true << true << true;
    }

    void audioStateFollowsTheFlags()
    {
        QFETCH(bool, micMuted);
        QFETCH(bool, deafened);
        QFETCH(bool, monitor);
        QFETCH(bool, captureOpen);
        QFETCH(bool, playbackOpen);
        QFETCH(bool, serverMic);
        QFETCH(bool, uiMic);

        Session s;
        QVERIFY(s.start());
        QVERIFY(s.connectAs(QStringLiteral("ann")));
        // The report caused by connecting is taken first, so that the second one, read at the end,
        // belongs to the change made below.
        QVERIFY(s.lastAudioState(1).contains(QStringLiteral("deafened")));
        const Generations before = gateOf(s.c());
        QSignalSpy states(&s.c(), &Pellwick_Controller::AudioStateChanged);
        LogCapture log;

        // Writing the two fields applies nothing by itself; setDeafened then applies all three
        // flags in one switch, which is why a single AudioStateChanged is expected. In the "muted"
        // and "voice monitor" rows deafened is already false, so the call has to apply the state
        // even when its own flag does not change.
        s.c().micMuted = micMuted;
        s.c().voiceMonitorActive = monitor;
        s.c().setDeafened(deafened);

        const Generations after = gateOf(s.c());
        QCOMPARE(after.captureOpen, captureOpen);
        QCOMPARE(after.playbackOpen, playbackOpen);
        // A switch moves the playback number even where playback stays open. In the "muted" row it
        // goes from 2, the value after connecting, to 3, although playback was open before and
        // after.
        QCOMPARE(after.playback, before.playback + 1);
        // The switch itself, then the engine's capture stop ends the spurt once more.
        QCOMPARE(after.capture, before.capture + 2);
        QCOMPARE(s.playbackRunning(), playbackOpen);
        QCOMPARE(states.size(), 1);
        QCOMPARE(states.first(), (QList<QVariant>{uiMic, deafened}));
        // Every row closes capture, so this part of the line is fixed; the playback part follows
        // the row, printed as 0 or 1.
        QVERIFY(log.contains(QStringLiteral("Voice transition: capture=0 ")));
        QVERIFY(log.contains(QStringLiteral("; playback=%1 ").arg(int(playbackOpen))));

        const QJsonObject reported = s.lastAudioState(2);
        QCOMPARE(reported.value(QStringLiteral("mic_muted")), QJsonValue(serverMic));
        QCOMPARE(reported.value(QStringLiteral("deafened")), QJsonValue(deafened));
    }

    void applyingUnchangedFlagsKeepsTheGenerations()
    {
        Session s;
        QVERIFY(s.start());
        QVERIFY(s.connectAs(QStringLiteral("ann")));
        // Waiting for the report made on connecting ensures that the second one counted below
        // comes from applyAudioState.
        QVERIFY(s.server.waitForCount(QStringLiteral("audio_state"), 1));
        const Generations before = gateOf(s.c());
        // Capture starts after connecting, so the transition logged at approval is not counted.
        LogCapture log;
        // Applying the same flags again must leave the numbers alone, since a new capture number
        // would make voice already ticketed under the old one fail the gate. The transition line
        // and the report to the server still go out.
        s.c().applyAudioState();
        const Generations after = gateOf(s.c());
        QCOMPARE(after.capture, before.capture);
        QCOMPARE(after.playback, before.playback);
        QCOMPARE(log.count(QStringLiteral("Voice transition: capture=1 ")), 1);
        QVERIFY(s.server.waitForCount(QStringLiteral("audio_state"), 2));
    }

    void muteAndDeafenWorkWithoutASession()
    {
        Pellwick_Controller c(nullptr, false);
        QSignalSpy states(&c, &Pellwick_Controller::AudioStateChanged);
        // Both requests are toggles: the first mutes the microphone, the second deafens, and the
        // repeated second one below lifts the deafening while the microphone stays muted. The
        // signalled pair goes from true, true to true, false.
        c.onMuteMicRequest();
        c.onMuteAllRequest();
        QVERIFY(c.micMuted && c.deafened);
        QCOMPARE(states.last(), (QList<QVariant>{true, true}));
        c.onMuteAllRequest();
        QCOMPARE(states.last(), (QList<QVariant>{true, false}));
        const Generations g = gateOf(c);
        QVERIFY(!g.captureOpen && !g.playbackOpen);
        // The gate was closed and stays closed, so there was no switch to count and the number
        // keeps its initial 1.
        QCOMPARE(g.playback, 1ull);
    }

    // Encoded voice passes the controller's gate check on the capture thread before it is queued,
    // and the protocol object's check again before it is sent.
    void onlyCurrentTicketsReachTheQueue()
    {
        Session s;
        QVERIFY(s.start());
        QVERIFY(s.connectAs(QStringLiteral("ann")));
        Audio_Manager* engine = Access::audioManager(s.c());
        const quint64 current = gateOf(s.c()).capture;
        const QByteArray opus(30, '\x42');

        // Tickets 0, one behind and one ahead must all fail, which shows that the check is for
        // equality and not for "at least" or "at most". The valid packet goes last, so once it has
        // arrived, an earlier one wrongly let through would normally be there too.
        emit engine->Send_Gated_Audio_Packet(opus, 1, 0);
        emit engine->Send_Gated_Audio_Packet(opus, 2, current - 1);
        emit engine->Send_Gated_Audio_Packet(opus, 3, current + 1);
        emit engine->Send_Gated_Audio_Packet(opus, 4, current);
        QVERIFY(s.server.waitForCount(QStringLiteral("voice"), 1));

        // Muted: the ticket of a moment ago no longer passes.
        s.c().setMicMuted(true);
        emit engine->Send_Gated_Audio_Packet(opus, 5, current);
        s.c().setMicMuted(false);
        // Muting and unmuting moves the capture number on. Otherwise packet 6, which carries the
        // ticket from before the mute, would pass once the gate is open again, and speech from
        // before the mute could come out after it.
        const quint64 reopened = gateOf(s.c()).capture;
        emit engine->Send_Gated_Audio_Packet(opus, 6, current);
        emit engine->Send_Gated_Audio_Packet(opus, 7, reopened);
        QVERIFY(s.server.waitForCount(QStringLiteral("voice"), 2));
        // Comparing the whole list also proves the absence of the rest: of seven packets, 4
        // matched the first opening and 7 the second.
        QCOMPARE(voiceSequences(s.server), (QList<int>{4, 7}));
    }

    // Reconnecting after the server goes silent: 1, 2, 4, 8 s, then 15 s for every further failed
    // attempt; an approval starts the count over. The protocol's time-outs run on the test's clock
    // and the waits are read from the reconnect timer instead of being waited out.
    void reconnectBacksOff()
    {
        Session s;
        QVERIFY(s.start());
        QVERIFY(s.connectAs(QStringLiteral("ann")));
        QSignalSpy reconnecting(&s.c(), &Pellwick_Controller::Reconnecting);
        QSignalSpy disconnected(&s.c(), &Pellwick_Controller::Disconnected);
        QSignalSpy connects(&s.c(), &Pellwick_Controller::Connect);
        QTimer* timer = Access::reconnectTimer(s.c());

        s.server.silent = true;
        // The limit is passed by one millisecond on the test's clock, so the loss is noticed
        // without ten real seconds going by.
        s.tickAfter(10001); // no heartbeat answer for longer than the limit
        QVERIFY(reconnecting.wait(5000));
        QVERIFY(!gateOf(s.c()).captureOpen);
        QVERIFY(!s.playbackRunning());

        // The wait doubles until the next step, 16000, would pass the ceiling and becomes 15000.
        // The first entry follows the loss of the session, the other six follow failed attempts,
        // and the repeated 15000 shows that the wait stays there.
        const QList<int> expected{1000, 2000, 4000, 8000, 15000, 15000, 15000};
        for (int attempt = 0; attempt < expected.size(); ++attempt) {
            QCOMPARE(reconnecting.size(), attempt + 1);
            QCOMPARE(reconnecting.last().first().toInt(), expected[attempt]);
            QVERIFY(timer->isActive());
            QCOMPARE(timer->interval(), expected[attempt]);
            QCOMPARE(disconnected.size(), attempt + 1);
            // The last wait is checked but not fired, which leaves it pending for the successful
            // attempt after the loop.
            if (attempt + 1 == expected.size())
                break;
            Access::fireReconnect(s.c());
            QCOMPARE(connects.size(), attempt + 1);
            QCOMPARE(connects.last().first().toString(), QStringLiteral("ann"));
            // One "connect" came from the original session, so attempt 0 waits for the second.
            // Waiting here also makes sure that the attempt has begun before the clock jumps;
            // otherwise there might be nothing yet to time out.
            QVERIFY(s.server.waitForCount(QStringLiteral("connect"), attempt + 2));
            s.tickAfter(5001); // the attempt goes unanswered
            QVERIFY(reconnecting.wait(5000));
        }

        // The server is back: the next attempt is approved and the count starts over.
        s.server.silent = false;
        QSignalSpy approved(&s.c(), &Pellwick_Controller::ConnectionApproved);
        Access::fireReconnect(s.c());
        QVERIFY(approved.wait(5000));
        QVERIFY(gateOf(s.c()).captureOpen);
        QCOMPARE(Access::reconnectAttempts(s.c()), 0);
        // A second loss right after the approval shows the effect of the reset: the wait is 1000
        // again instead of 15000.
        s.server.silent = true;
        s.tickAfter(10001);
        QVERIFY(reconnecting.wait(5000));
        QCOMPARE(reconnecting.last().first().toInt(), 1000);
    }

    void refusalStopsReconnecting()
    {
        Session s;
        QVERIFY(s.start());
        QVERIFY(s.connectAs(QStringLiteral("ann")));
        QSignalSpy reconnecting(&s.c(), &Pellwick_Controller::Reconnecting);
        QSignalSpy disconnected(&s.c(), &Pellwick_Controller::Disconnected);
        s.server.silent = true;
        s.tickAfter(10001);
        QVERIFY(reconnecting.wait(5000));

        // The server has to speak again to be able to refuse; while silent it would only let the
        // attempt time out, and that leads to another retry.
        s.server.silent = false;
        s.server.connectReply = FakeUdpServer::ConnectReply::Refuse;
        Access::fireReconnect(s.c());
        // The first Disconnected belongs to the lost session, the second to the refusal. Once it
        // is in, the checks below can tell that no further wait was announced, since Reconnecting
        // still stands at one.
        QVERIFY(QTest::qWaitFor([&] { return disconnected.size() == 2; }, 5000));
        QCOMPARE(reconnecting.size(), 1);
        QVERIFY(!Access::reconnectTimer(s.c())->isActive());
        QVERIFY(!Access::autoReconnect(s.c()));
        QVERIFY(!gateOf(s.c()).captureOpen);
    }

    void disconnectWhileWaitingStopsTheRetries()
    {
        Session s;
        QVERIFY(s.start());
        // The request is made directly and not through connectAs, because no approval will come.
        // The very first attempt fails here, and it is retried after 1000 ms just as a lost
        // session is.
        s.server.connectReply = FakeUdpServer::ConnectReply::Ignore;
        QSignalSpy reconnecting(&s.c(), &Pellwick_Controller::Reconnecting);
        QSignalSpy connects(&s.c(), &Pellwick_Controller::Connect);
        s.c().onConnectionRequest(QStringLiteral("ann"));
        QVERIFY(s.server.waitForCount(QStringLiteral("connect"), 1));
        s.tickAfter(5001);
        QVERIFY(reconnecting.wait(5000));
        QCOMPARE(reconnecting.first().first().toInt(), 1000);

        s.c().onDisconnectRequest();
        QVERIFY(!Access::reconnectTimer(s.c())->isActive());
        QVERIFY(s.c().nickname.isEmpty());
        // Stopping the timer cannot call back a time-out already queued, so the handler itself
        // must do nothing after a disconnect. The one Connect counted is that of the user's
        // request.
        Access::fireReconnect(s.c()); // a time-out that was already on its way
        QCOMPARE(connects.size(), 1);
    }

    // A user's disconnect closes audio before the protocol object has even heard of it; the
    // controller reports the end once, when the goodbye has gone out.
    void disconnectRequestClosesAudioAtOnce()
    {
        Session s;
        QVERIFY(s.start());
        QVERIFY(s.connectAs(QStringLiteral("ann")));
        QSignalSpy disconnected(&s.c(), &Pellwick_Controller::Disconnected);
        QSignalSpy reconnecting(&s.c(), &Pellwick_Controller::Reconnecting);
        LogCapture log;
        s.c().onDisconnectRequest();
        // These checks follow the request without waiting for any signal, so the gate must be
        // closed inside the call itself. The nickname is gone by then too, while Disconnected has
        // yet to come.
        QVERIFY(!gateOf(s.c()).captureOpen && !gateOf(s.c()).playbackOpen);
        QVERIFY(!s.playbackRunning());
        QVERIFY(s.c().nickname.isEmpty());
        QCOMPARE(disconnected.size(), 0);
        QVERIFY(log.contains(QStringLiteral(
            "[void Pellwick_Controller::onDisconnectRequest()] — Send disconnect to udp_client")));
        QVERIFY(log.contains(QStringLiteral("Voice transition: disconnect cleanup ")));
        QVERIFY(disconnected.wait(5000));
        // The goodbye is expected three times at the server, yet it must lead to one Disconnected.
        // The short wait that follows gives a surplus signal time to show up before the count is
        // checked.
        QVERIFY(s.server.waitForCount(QStringLiteral("disconnect"), 3));
        QTest::qWait(50);
        QCOMPARE(disconnected.size(), 1);
        QCOMPARE(reconnecting.size(), 0);
    }

    void sessionSettingsReachTheProtocolObject()
    {
        Session s;
        QVERIFY(s.start());
        s.c().setRoom(QStringLiteral("den"));
        s.c().setProfile(QStringLiteral("id-1"), QStringLiteral("secret-1"));
        s.c().prepareRoomSwitch(QStringLiteral("attic"));
        QCOMPARE(s.c().serverPort, s.server.port());
        UdpWrapperState seen({});
        // The fields are copied on the network thread, which owns the protocol object. The lambda
        // writes to a local variable by reference, so the comparisons below rely on
        // onNetworkThread returning after the lambda has run.
        Access::onNetworkThread(s.c(), [&seen](Udp_Wrapper& w) {
            const UdpWrapperState& st = UdpWrapperTestAccess::state(w);
            seen.room = st.room;
            seen.nextRoom = st.nextRoom;
            seen.profileId = st.profileId;
            seen.profileSecret = st.profileSecret;
            seen.serverPort = st.serverPort;
        });
        QCOMPARE(seen.room, QStringLiteral("den"));
        QCOMPARE(seen.nextRoom, QStringLiteral("attic"));
        QCOMPARE(seen.profileId, QStringLiteral("id-1"));
        QCOMPARE(seen.profileSecret, QStringLiteral("secret-1"));
        QCOMPARE(seen.serverPort, s.server.port());

        // While connected the room stays; the switch's room travels with the goodbye.
        QVERIFY(s.connectAs(QStringLiteral("ann")));
        QCOMPARE(s.server.members.value(QStringLiteral("ann")).room, QStringLiteral("den"));
        s.c().setRoom(QStringLiteral("cellar"));
        s.c().onDisconnectRequest();
        QVERIFY(s.server.waitForCount(QStringLiteral("disconnect"), 1));
        // The goodbye names the room given to prepareRoomSwitch, "attic", even though setRoom was
        // called with "cellar" later: the two settings are kept apart.
        QCOMPARE(s.server.lastOf(QStringLiteral("disconnect")).value(QStringLiteral("next_room")).toString(),
                 QStringLiteral("attic"));

        // setServer keeps the controller's copy even where the protocol object refuses it.
        s.c().setServer(QHostAddress::LocalHost, 0);
        QCOMPARE(s.c().serverPort, quint16(0));
        quint16 wrapperPort = 0;
        Access::onNetworkThread(s.c(), [&wrapperPort](Udp_Wrapper& w) {
            wrapperPort = UdpWrapperTestAccess::state(w).serverPort;
        });
        // Port 0 was refused, so the protocol object still has the working port while the
        // controller's copy reads 0. After such a call the two differ.
        QCOMPARE(wrapperPort, s.server.port());
    }

    void speakingIsReportedOnlyWhileConnected()
    {
        Session s;
        QVERIFY(s.start());
        QSignalSpy speaking(&s.c(), &Pellwick_Controller::Speaking);
        Audio_Manager* engine = Access::audioManager(s.c());
        // An empty name stands for the local user and is replaced by the nickname, so with no
        // session there is nothing to report and the signal is dropped. Other names pass through
        // unchanged.
        emit engine->Speaking(QString());
        // Lets a queued signal be delivered before the count is checked; without it the zero could
        // simply mean "not yet".
        QCoreApplication::processEvents();
        QCOMPARE(speaking.size(), 0);
        QVERIFY(s.connectAs(QStringLiteral("ann")));
        emit engine->Speaking(QString());
        emit engine->Speaking(QStringLiteral("kim"));
        QVERIFY(QTest::qWaitFor([&] { return speaking.size() == 2; }, 5000));
        QCOMPARE(speaking[0].first().toString(), QStringLiteral("ann"));
        QCOMPARE(speaking[1].first().toString(), QStringLiteral("kim"));
    }

    // A member who leaves is forgotten by the controller's listeners and by the voice engine.
    void memberLeavingDropsItsVoicePipeline()
    {
        Session s;
        QVERIFY(s.start());
        FakeUdpServer::Member kim;
        kim.nickname = QStringLiteral("kim");
        kim.room = QStringLiteral("lobby");
        s.server.addScriptedMember(kim);
        QSignalSpy left(&s.c(), &Pellwick_Controller::UserLeft);
        QVERIFY(s.connectAs(QStringLiteral("ann")));
        // One voice message is enough for the engine to set up a sender for "kim", taking the
        // count from 0 to 1.
        s.server.sendTo(QStringLiteral("ann"), QJsonObject{{QStringLiteral("type"), QStringLiteral("voice")},
                                                           {QStringLiteral("nickname"), QStringLiteral("kim")},
                                                           {QStringLiteral("sequence"), 1},
                                                           {QStringLiteral("timestamp"), 0},
                                                           {QStringLiteral("audio"), QStringLiteral("AAECAw==")}});
        QVERIFY(QTest::qWaitFor([&] { return s.voiceSenders() == 1; }, 5000));
        s.server.removeMember(QStringLiteral("kim"));
        QVERIFY(left.wait(5000));
        QCOMPARE(left.first().first().toString(), QStringLiteral("kim"));
        // The engine works on the audio thread, so the sender may outlive the controller's
        // UserLeft signal for a moment; the count is waited for, not read once.
        QVERIFY(QTest::qWaitFor([&] { return s.voiceSenders() == 0; }, 5000));
    }

    // The limits the rows show are 1 to 144 for the frame rate, 0 to 4 for quality and 100 to
    // 20000 for the bitrate. A bitrate of 0 means automatic and is exempt, so it has to be
    // recognised before the lower limit is applied.
    void streamSettingsAreLimited_data()
    {
        QTest::addColumn<int>("fps");
        QTest::addColumn<int>("quality");
        QTest::addColumn<int>("kbps");
        QTest::addColumn<int>("expectedFps");
        QTest::addColumn<int>("expectedQuality");
        QTest::addColumn<int>("expectedKbps");
        QTest::newRow("automatic bitrate") << 30 << 1 << 0 << 30 << 1 << 0;
        QTest::newRow("too low") << 0 << 9 << 50 << 1 << 4 << 100;
        QTest::newRow("too high") << 500 << -1 << 50000 << 144 << 0 << 20000;
        // Just the exact 0 means automatic: -5 is treated as a bitrate that is too low and becomes
        // 100.
        QTest::newRow("negative bitrate") << 60 << 2 << -5 << 60 << 2 << 100;
    }

    void streamSettingsAreLimited()
    {
        QFETCH(int, fps);
        QFETCH(int, quality);
        QFETCH(int, kbps);
        Pellwick_Controller c(nullptr, false);
        c.setStreamOptions(fps, quality);
        c.setStreamBitrate(kbps);
        const ScreenCapturerProbe capturer(*Access::capturer(c));
        QTEST(capturer.fps(), "expectedFps");
        // The controller's own copy must hold the limited value as well, not the number that was
        // asked for.
        QTEST(Access::streamFps(c), "expectedFps");
        QTEST(capturer.quality(), "expectedQuality");
        QTEST(capturer.bitrateKbps(), "expectedKbps");
    }

    void streamSourceChoosesScreenAndEncoders()
    {
        Pellwick_Controller c(nullptr, false);
        // The probe is made once and read after each change, so it has to look at the live
        // capturer and not at values copied when it was built.
        const ScreenCapturerProbe capturer(*Access::capturer(c));
        c.setStreamSource(QStringLiteral("HDMI-1"), QStringLiteral("libx264"));
        QCOMPARE(capturer.screenName(), QStringLiteral("HDMI-1"));
        QCOMPARE(Access::streamScreenName(c), QStringLiteral("HDMI-1"));
        QCOMPARE(capturer.encoderCandidates(), QStringList{QStringLiteral("libx264")});
        c.setStreamSource(QString(), QStringLiteral("vp9"));
        QCOMPARE(capturer.screenName(), QString());
        QCOMPARE(capturer.encoderCandidates(), QStringList{QStringLiteral("libx264")});
        // The comparison is case sensitive: "Auto" is handled like the unknown "vp9" and gives
        // libx264 alone, while "auto" below gives four candidates.
        c.setStreamSource(QString(), QStringLiteral("Auto"));
        QCOMPARE(capturer.encoderCandidates(), QStringList{QStringLiteral("libx264")});
        c.setStreamSource(QString(), QStringLiteral("auto"));
        QCOMPARE(capturer.encoderCandidates().size(), 4);

        // While streaming nothing changes, not even the remembered screen.
        c.localStreaming = true;
        c.setStreamSource(QStringLiteral("DP-2"), QStringLiteral("libx264"));
        // The screen remembered is still the empty name from the last call before streaming, and
        // the four candidates remain although libx264 was asked for.
        QCOMPARE(Access::streamScreenName(c), QString());
        QCOMPARE(capturer.encoderCandidates().size(), 4);
        // The flag was set by hand with no stream behind it, so it is put back before the
        // controller is destroyed.
        c.localStreaming = false;
    }

    // The controller lives on this thread, the voice engine on the audio thread and the protocol
    // object on the network thread; a call into any of them from elsewhere reports itself. (The
    // rest of this suite runs under the aborting default handler, so its wiring reaches every
    // checked entry point on the right thread.)
    void entryPointsCalledFromAnotherThreadReport()
    {
        if (!ThreadCheck::Enabled)
            QSKIP("built without QUORLANE_THREAD_CHECKS");
        Pellwick_Controller c(nullptr, false);
        Udp_Wrapper* wrapper = Access::udpWrapper(c);
        Audio_Manager* manager = Access::audioManager(c);
        // The calls run on a thread that is none of the three owners, so each one must report. A
        // report may not end the run, as the list is expected to hold all three names in call
        // order, once each.
        const QStringList failures = threadCheckFailuresOf([&c, wrapper, manager] {
            c.setStreamDetached(QStringLiteral("nobody"), true); // no such window: nothing else happens
            wrapper->SetNextRoom(QStringLiteral("lobby"));
            manager->onSet_Master_Gain(1.0f);
        });
        QCOMPARE(failures, QStringList({QStringLiteral("Pellwick_Controller::setStreamDetached"),
                                        QStringLiteral("Udp_Wrapper::SetNextRoom"),
                                        QStringLiteral("Audio_Manager::onSet_Master_Gain")}));
    }
};

QUORLANE_DEVICE_TEST_MAIN(TestPellwickController)
#include "tst_pellwick_controller.moc"
