/*
 * Runs a client's audio path against a fake UDP server, in both directions. Outgoing voice is
 * stamped with a ticket from the shared AudioGate, queued from another thread and sent when a
 * drain event runs on the test thread; stream audio takes a similar route, stamped with a
 * generation number. The tests queue first, then change the gate, the generation or the clock, and
 * drain last, because a packet is judged again at that step. Incoming stream audio is dispatched
 * at exact times of the fixture's clock to check its statistics. The last tests cover the mute and
 * deafen state.
 */
#include "session_fixture.h"
#include "tests/support/test_main.h"

#include <QDateTime>
#include <QSignalSpy>

#include <thread>

using testsupport::FakeUdpServer;

namespace {

enum class GateChange
{
    None,
    Advance,       // the end of a talk spurt, a mute, a deafen or a room change
    Close,         // capture stops
    CloseAndReopen // stopped and started again before the network thread drained
};

// The payload is readable text, not real Opus: opusOf(41) is "opus-41". A different payload for
// each number lets a test see that audio and sequence stayed together.
QByteArray opusOf(uint sequence)
{
    return QByteArray("opus-") + QByteArray::number(sequence);
}

QList<uint> sequencesOf(const QList<FakeUdpServer::Received>& datagrams)
{
    QList<uint> out;
    for (const auto& d : datagrams)
        out << uint(d.message.value("sequence").toInteger());
    return out;
}

} // namespace

class TestUdpWrapperAudio : public SessionTest
{
    Q_OBJECT

    std::shared_ptr<AudioGate> gate;

    // The fields are set before the wrapper receives the gate, so no other thread can be reading
    // them and the mutex isn't needed yet. Generation 5 leaves room below it: offset -1 gives the
    // older ticket 4, and -5 gives ticket 0.
    void openGate()
    {
        gate = std::make_shared<AudioGate>();
        gate->captureOpen = true;
        gate->captureGeneration = 5;
        f->wrapper->SetAudioGate(gate);
    }

    quint64 captureTicket()
    {
        std::lock_guard<std::mutex> lock(gate->mutex);
        return gate->ticketLocked(AudioGate::Side::Capture);
    }

    // As the controller queues on the capture thread: from another thread, holding the gate
    // mutex (gate before queue).
    void queueFromCaptureThread(uint sequence, quint64 ticket)
    {
        // The wrapper's events are handled on the test thread, which is blocked in join while this
        // runs. On return the packet is queued but its drain is still pending, so the caller can
        // change the gate or the clock first.
        std::thread capture([&] {
            std::unique_lock<std::mutex> lock;
            if (gate)
                lock = std::unique_lock<std::mutex>(gate->mutex);
            f->wrapper->QueueGatedAudio(opusOf(sequence), sequence, ticket);
        });
        capture.join();
    }

    // Runs whatever drain is pending, then sends a marker behind it on the same socket: once the
    // server has the marker, it has every datagram the drain sent.
    bool drainAndFlush(QEvent::Type drain)
    {
        // Delivers the wrapper's pending events of this one type at once, without running the
        // event loop.
        QCoreApplication::sendPostedEvents(f->wrapper.get(), drain);
        // Counted beforehand so that a test can call this repeatedly: the second call waits for a
        // second marker and isn't satisfied by the first.
        const int markers = f->server.countOf("marker");
        f->wrapper->sendControl(QJsonObject{{"type", "marker"}});
        return f->server.waitForCount("marker", markers + 1);
    }

    // Alice connected and streaming (approved), bob watching her.
    bool aliceStreamsToBob(SessionFixture& bob)
    {
        if (!bob.start())
            return false;
        bob.wrapper->SetServer(f->server.address(), f->server.port());
        if (!f->connectAs(QStringLiteral("alice")) || !bob.connectAs(QStringLiteral("bob")))
            return false;
        f->wrapper->StartStream(30, 20, 800);
        // Approval for alice and the news of her stream for bob are separate messages, so both are
        // awaited. bob then joins a stream he already knows of.
        if (!QTest::qWaitFor([&] { return f->state().streamReady && bob.state().clients.value("alice").isStreaming; }))
            return false;
        bob.wrapper->JoinStream(QStringLiteral("alice"));
        return f->server.waitForCount("join_stream", 1) && bob.settle();
    }

private slots:
    void init()
    {
        // Qt Test uses one object for all test functions and rows, so a gate from the previous one
        // would still be here. The "no gate" row relies on a null pointer.
        gate.reset();
        QVERIFY(startFixture());
    }

    void voiceTravelsToTheOtherMembers()
    {
        SessionFixture bob;
        QVERIFY(bob.start());
        bob.wrapper->SetServer(f->server.address(), f->server.port());
        openGate();
        QVERIFY(f->connectAs(QStringLiteral("alice")));
        QVERIFY(bob.connectAs(QStringLiteral("bob")));
        QVERIFY(f->settle());
        bob.events.clear();

        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        queueFromCaptureThread(41, captureTicket());
        QVERIFY(QTest::qWaitFor([&] { return !bob.events.isEmpty(); }));
        const qint64 after = QDateTime::currentMSecsSinceEpoch();
        QCOMPARE(bob.events, QStringList{"AudioReceived alice " + QString::fromLatin1(opusOf(41).toHex()) + " 41"});

        const FakeUdpServer::Received sent = f->server.receivedOfType("voice").constFirst();
        QCOMPARE(sent.raw, compactJson(sent.message));
        // QJsonObject returns its keys sorted, hence the alphabetical list. An extra field fails
        // the test just as a missing one does.
        QCOMPARE(sent.message.keys(), (QStringList{"audio", "nickname", "sequence", "session", "timestamp", "type"}));
        QCOMPARE(sent.message.value("nickname").toString(), QStringLiteral("alice"));
        QCOMPARE(sent.message.value("session").toString(), f->state().session);
        QCOMPARE(sent.message.value("audio").toString(), QString::fromLatin1(opusOf(41).toBase64()));
        // The timestamp comes from the wall clock in milliseconds, not from the fixture's clock,
        // so it is bracketed by two readings taken before queueing and after arrival.
        const qint64 stamp = sent.message.value("timestamp").toInteger();
        QVERIFY(stamp >= before && stamp <= after);
        QVERIFY(f->events.filter("AudioReceived").isEmpty()); // one's own voice never comes back
    }

    void onlyPacketsWhoseTicketStillPassesAreSent_data()
    {
        QTest::addColumn<bool>("withGate");
        QTest::addColumn<bool>("connected");
        QTest::addColumn<int>("ticketOffset"); // from the current generation; -5 makes ticket 0
        QTest::addColumn<GateChange>("change");
        QTest::addColumn<bool>("sent");

        QTest::newRow("current ticket") << true << true << 0 << GateChange::None << true;
        QTest::newRow("ticket 0") << true << true << -5 << GateChange::None << false;
        QTest::newRow("older generation") << true << true << -1 << GateChange::None << false;
        QTest::newRow("generation advanced before the drain") << true << true << 0 << GateChange::Advance << false;
        QTest::newRow("capture closed before the drain") << true << true << 0 << GateChange::Close << false;
        // The gate is open again at the drain, but at generation 6, so ticket 5 fails. A check of
        // captureOpen alone would let this packet out.
        QTest::newRow("closed and reopened before the drain") << true << true << 0 << GateChange::CloseAndReopen << false;
        QTest::newRow("no gate") << false << true << 0 << GateChange::None << false;
        QTest::newRow("not connected") << true << false << 0 << GateChange::None << false;
    }

    // Every packet is checked against the gate once more when the network thread sends it, so a
    // packet stamped before a change of the gate never leaves.
    void onlyPacketsWhoseTicketStillPassesAreSent()
    {
        QFETCH(bool, withGate);
        QFETCH(bool, connected);
        QFETCH(int, ticketOffset);
        QFETCH(GateChange, change);
        QFETCH(bool, sent);
        if (withGate)
            openGate();
        if (connected)
            QVERIFY(f->connectAs(QStringLiteral("alice")));

        // The ticket is computed rather than taken from the gate, so the row without a gate can
        // offer a plausible ticket 5 too.
        queueFromCaptureThread(1, quint64(5 + ticketOffset));
        if (gate) {
            std::lock_guard<std::mutex> lock(gate->mutex);
            if (change == GateChange::Advance)
                ++gate->captureGeneration;
            if (change == GateChange::Close || change == GateChange::CloseAndReopen) {
                gate->captureOpen = false;
                ++gate->captureGeneration;
            }
            if (change == GateChange::CloseAndReopen)
                gate->captureOpen = true;
        }
        // Drains while still offline, then connects. The packet has to be gone by then: if it were
        // merely held back, the next drain would send it and the count below would be 1.
        if (!connected) {
            QCoreApplication::sendPostedEvents(f->wrapper.get(), Udp_Wrapper::AudioDrainEvent);
            QVERIFY(f->connectAs(QStringLiteral("alice")));
        }
        QVERIFY(drainAndFlush(QEvent::Type(Udp_Wrapper::AudioDrainEvent)));
        QCOMPARE(f->server.countOf("voice"), sent ? 1 : 0);

        // A packet stamped after the change goes out as usual.
        if (gate && change != GateChange::Close) {
            // captureTicket now reflects the changed gate, for example generation 6 after Advance.
            // The Close row is left out because capture is still closed there.
            queueFromCaptureThread(2, captureTicket());
            QVERIFY(drainAndFlush(QEvent::Type(Udp_Wrapper::AudioDrainEvent)));
            const QList<uint> sequences = sequencesOf(f->server.receivedOfType("voice"));
            QVERIFY(!sequences.isEmpty());
            QCOMPARE(sequences.constLast(), 2u);
        }
    }

    void queueBoundsAndAge_data()
    {
        QTest::addColumn<int>("queued");
        QTest::addColumn<int>("waitMs");
        QTest::addColumn<QList<uint>>("sent");
        // The queue holds six packets and gives up the oldest: with 1 to 7 queued, number 1 is
        // lost and the rest go out in order.
        QTest::newRow("seven queued: the newest six") << 7 << 0 << QList<uint>{2, 3, 4, 5, 6, 7};
        // The age limit is exclusive: 119 ms is still sent, 120 ms is already too old.
        QTest::newRow("waited 119 ms") << 1 << 119 << QList<uint>{1};
        QTest::newRow("waited 120 ms") << 1 << 120 << QList<uint>{};
    }

    void queueBoundsAndAge()
    {
        QFETCH(int, queued);
        QFETCH(int, waitMs);
        QFETCH(QList<uint>, sent);
        openGate();
        QVERIFY(f->connectAs(QStringLiteral("alice")));
        for (int i = 1; i <= queued; ++i)
            queueFromCaptureThread(uint(i), captureTicket());
        // Moves the fixture's clock instead of waiting. The packets were all queued at the same
        // clock time, so they are equally old at the drain.
        f->now += waitMs;
        QVERIFY(drainAndFlush(QEvent::Type(Udp_Wrapper::AudioDrainEvent)));
        QCOMPARE(sequencesOf(f->server.receivedOfType("voice")), sent);
    }

    // The drain is a posted event of high priority: it runs before work queued earlier at the
    // normal priority, and however many packets arrive, one drain takes them all.
    void voiceDrainOvertakesQueuedWork()
    {
        openGate();
        QVERIFY(f->connectAs(QStringLiteral("alice")));
        // Posted at normal priority before any packet is queued, so in plain order of posting the
        // marker would be sent first.
        QMetaObject::invokeMethod(
            f->wrapper.get(), [this] { f->wrapper->sendControl(QJsonObject{{"type", "marker"}}); }, Qt::QueuedConnection);
        for (uint i = 1; i <= 3; ++i)
            queueFromCaptureThread(i, captureTicket());
        // The wait runs the event loop, which chooses the order itself. drainAndFlush would impose
        // one by calling the drain before its marker.
        QVERIFY(f->server.waitForCount("marker", 1));
        QVERIFY(f->server.waitForCount("voice", 3));
        QStringList order;
        for (const auto& d : f->server.received) {
            if (d.type == "voice" || d.type == "marker")
                order << d.type;
        }
        QCOMPARE(order, (QStringList{"voice", "voice", "voice", "marker"}));
    }

    void streamAudioIsSentOnlyForTheCurrentRunOfAnApprovedStream_data()
    {
        QTest::addColumn<bool>("approved");
        QTest::addColumn<quint64>("packetGeneration");
        QTest::addColumn<quint64>("generationAtDrain");
        QTest::addColumn<bool>("sent");
        QTest::newRow("current run") << true << quint64(3) << quint64(3) << true;
        QTest::newRow("generation 0") << true << quint64(0) << quint64(0) << false;
        QTest::newRow("stale run when queued") << true << quint64(2) << quint64(3) << false;
        QTest::newRow("run ended before the drain") << true << quint64(3) << quint64(0) << false;
        // The packet was valid when queued, but a new run has begun since, and audio of run 3 must
        // not end up in run 4.
        QTest::newRow("next run before the drain") << true << quint64(3) << quint64(4) << false;
        QTest::newRow("stream not approved") << false << quint64(3) << quint64(3) << false;
    }

    void streamAudioIsSentOnlyForTheCurrentRunOfAnApprovedStream()
    {
        QFETCH(bool, approved);
        QFETCH(quint64, packetGeneration);
        QFETCH(quint64, generationAtDrain);
        QFETCH(bool, sent);
        f->server.approveStreamStart = approved;
        QVERIFY(f->connectAs(QStringLiteral("alice")));
        f->wrapper->StartStream(30, 20, 800);
        if (approved)
            QVERIFY(QTest::qWaitFor([&] { return f->state().streamReady; }));

        f->wrapper->SetStreamAudioGeneration(3);
        std::thread capture([&] { f->wrapper->queueStreamAudio(opusOf(9), 9, packetGeneration); });
        capture.join();
        // The setter returns the value it replaces. Getting 3 back shows that nothing changed the
        // generation between queueing and this call.
        QCOMPARE(f->wrapper->SetStreamAudioGeneration(generationAtDrain), quint64(3));
        // Stream audio is sent by a queued call, not by the voice drain event, hence the different
        // event type.
        QVERIFY(drainAndFlush(QEvent::MetaCall));

        const QList<FakeUdpServer::Received> got = f->server.receivedOfType("stream_audio");
        QCOMPARE(got.size(), sent ? 1 : 0);
        if (sent) {
            const QJsonObject m = got.first().message;
            QCOMPARE(m.value("sequence"), QJsonValue(9));
            QCOMPARE(m.value("audio").toString(), QString::fromLatin1(opusOf(9).toBase64()));
            QCOMPARE(m.value("nickname").toString(), QStringLiteral("alice"));
            QCOMPARE(m.value("session").toString(), f->state().session);
            QCOMPARE(m.value("stream_revision").toString(), QStringLiteral("1"));
        }
    }

    void streamAudioReachesTheWatcher()
    {
        SessionFixture bob;
        QVERIFY(aliceStreamsToBob(bob));
        bob.events.clear();
        f->wrapper->SetStreamAudioGeneration(1);
        // Runs on the test thread without returning to the event loop, so all eight packets meet
        // in the queue before the first drain. Numbers 1 and 2 are dropped and 3 to 8 remain,
        // which is why bob's first event has to carry opusOf(3).
        for (uint i = 1; i <= 8; ++i)
            f->wrapper->queueStreamAudio(opusOf(i), i, 1); // the newest six wait for the drain
        QVERIFY(QTest::qWaitFor([&] { return bob.events.filter("StreamAudioReceived").size() == 6; }));
        QVERIFY(bob.events.filter("StreamAudioReceived").first().startsWith("StreamAudioReceived alice " + QString::fromLatin1(opusOf(3).toHex())));
        QVERIFY(bob.state().audioMetrics.contains("alice"));
        bob.wrapper->LeaveStream(QStringLiteral("alice"));
        QVERIFY(!bob.state().audioMetrics.contains("alice"));
    }

    void streamAudioStatistics_data()
    {
        QTest::addColumn<QStringList>("arrivals"); // "time:sequence", 10 bytes each
        QTest::addColumn<QJsonObject>("report");   // emitted by the last arrival

        // The arrival at 1000 ms closes the window and is itself counted. Here 51 packets of 10
        // bytes make 4080 bits over 1000 ms, so the bitrate is 4.08. Jitter stays 0 because 20 ms
        // per sequence step is the expected spacing.
        QStringList steady;
        for (int i = 0; i <= 50; ++i)
            steady << QStringLiteral("%1:%2").arg(i * 20).arg(i);
        // In the rows below, jitter moves a sixteenth of the way towards each new deviation from
        // that spacing. In the first gap row, 15 follows 14 after 920 ms instead of 20, which
        // gives 900 / 16; the late 12 plays no part in it. Of the six numbers 10 to 15 one is
        // lost, hence 100 / 6 percent.
        QTest::newRow("steady 20 ms") << steady
                                      << QJsonObject{{"audioBitrate", 51 * 10 * 8 / 1000.0}, {"audioPackets", 51.0},
                                                     {"audioLoss", 0.0}, {"audioJitter", 0.0},
                                                     {"audioRecovered", 0}, {"audioPending", 0}};
        // 12 and 13 are marked missing at 80; 12 comes 20 ms later, 13 never.
        QTest::newRow("gap, one recovered")
            << QStringList{"0:10", "20:11", "80:14", "100:12", "1000:15"}
            << QJsonObject{{"audioBitrate", 0.4}, {"audioPackets", 5.0}, {"audioLoss", 100.0 / 6},
                           {"audioJitter", 900.0 / 16}, {"audioRecovered", 1}, {"audioPending", 0}};
        // Numbers 10 to 16 are seven, of which 12 and 13 are lost, so 200 / 7 percent. The jitter
        // comes from the last step alone: 900 ms instead of 20 deviates by 880.
        QTest::newRow("gap, both lost")
            << QStringList{"0:10", "20:11", "80:14", "100:15", "1000:16"}
            << QJsonObject{{"audioBitrate", 0.4}, {"audioPackets", 5.0}, {"audioLoss", 200.0 / 7},
                           {"audioJitter", 880.0 / 16}, {"audioRecovered", 0}, {"audioPending", 0}};
        // 12 and 13 are found missing by the very arrival that closes the window, too early to
        // call them lost, so loss stays 0. Jitter: 980 ms instead of 20 gives 960 / 16 = 60. Then
        // 20 ms pass for three steps that should take 60, a deviation of 40, which gives 60 + (40
        // - 60) / 16 = 58.75.
        QTest::newRow("marked at the window's end are pending")
            << QStringList{"0:10", "980:11", "1000:14"}
            << QJsonObject{{"audioBitrate", 0.24}, {"audioPackets", 3.0}, {"audioLoss", 0.0},
                           {"audioJitter", 960.0 / 16 + (40 - 960.0 / 16) / 16}, {"audioRecovered", 0},
                           {"audioPending", 2}};
        // The 63 numbers between 10 and 74 are not treated as missing, but the jitter still sees
        // the jump: 64 steps should take 1280 ms and 20 passed, a deviation of 1260.
        QTest::newRow("jump of 64 marks nothing")
            << QStringList{"0:10", "20:74", "1000:75"}
            << QJsonObject{{"audioBitrate", 0.24}, {"audioPackets", 3.0}, {"audioLoss", 0.0},
                           {"audioJitter", 1260.0 / 16 + (960 - 1260.0 / 16) / 16}, {"audioRecovered", 0},
                           {"audioPending", 0}};
        // The repeats at 30 and 40 leave bitrate, packet count and jitter alone. The last step is
        // measured from the first 11, at 20: 980 ms instead of 20, so 960 / 16.
        QTest::newRow("duplicates are passed on but not counted again")
            << QStringList{"0:10", "20:11", "30:10", "40:11", "1000:12"}
            << QJsonObject{{"audioBitrate", 0.24}, {"audioPackets", 3.0}, {"audioLoss", 0.0},
                           {"audioJitter", 960.0 / 16}, {"audioRecovered", 0}, {"audioPending", 0}};
    }

    void streamAudioStatistics()
    {
        QFETCH(QStringList, arrivals);
        QFETCH(QJsonObject, report);
        f->addScriptedMember(QStringLiteral("bob"));
        QVERIFY(f->connectAs(QStringLiteral("alice")));
        QVERIFY(f->server.startScriptedStream(QStringLiteral("bob"), QStringLiteral("s-bob")));
        QVERIFY(f->settle());
        f->wrapper->JoinStream(QStringLiteral("bob"));
        f->events.clear();

        QSignalSpy metrics(f->wrapper.get(), &Udp_Wrapper::StreamAudioMetrics);
        const qint64 start = f->now;
        for (const QString& arrival : arrivals) {
            const QStringList parts = arrival.split(':');
            f->now = start + parts[0].toLongLong();
            // Dispatched directly and not through a socket, so the packet is handled at precisely
            // the clock time just set.
            UdpWrapperTestAccess::dispatch(
                *f->wrapper, compactJson({{"type", "stream_audio"}, {"nickname", "bob"}, {"stream_id", "s-bob"},
                                          {"sequence", parts[1].toInt()}, {"audio", QString::fromLatin1(QByteArray(10, 'a').toBase64())}}));
        }
        QCOMPARE(metrics.size(), 1);
        QCOMPARE(metrics.first().at(0).toString(), QStringLiteral("bob"));
        // Doubles are compared exactly here, so the expected values are written as calculations
        // and not rounded.
        QCOMPARE(metrics.first().at(1).toJsonObject(), report);
        // Every packet is passed on, duplicates included; the report comes before the packet that closed its window.
        QCOMPARE(f->events.filter("StreamAudioReceived").size(), arrivals.size());
        QVERIFY(f->events.at(f->events.size() - 2).startsWith("StreamAudioMetrics bob"));
    }

    void audioStateGoesOutNowAndWithEveryHeartbeat()
    {
        f->wrapper->SendAudioState(true, false); // idle: only kept
        QVERIFY(f->connectAs(QStringLiteral("alice")));
        // Connecting alone does not send the kept state; it waits for the exchange in the next
        // step.
        QCOMPARE(f->server.countOf("audio_state"), 0);
        QVERIFY(f->tickAndExchange());
        QVERIFY(f->server.waitForCount("audio_state", 1));
        QJsonObject state = f->server.lastOf("audio_state");
        QCOMPARE(state.value("mic_muted"), QJsonValue(true));
        QCOMPARE(state.value("deafened"), QJsonValue(false));
        QCOMPARE(state.value("session").toString(), f->state().session);

        f->wrapper->SendAudioState(false, true);
        QVERIFY(f->server.waitForCount("audio_state", 2));
        state = f->server.lastOf("audio_state");
        QCOMPARE(state.value("mic_muted"), QJsonValue(false));
        QCOMPARE(state.value("deafened"), QJsonValue(true));
    }

    void remoteAudioStateOnlyWhileConnected()
    {
        // The message leaves out deafened, which then reads as false, so the expected event ends
        // in "true false". zed is not added as a member in this test, and the report is still
        // passed on.
        const QByteArray message = compactJson({{"type", "audio_state"}, {"nickname", "zed"}, {"mic_muted", true}});
        UdpWrapperTestAccess::dispatch(*f->wrapper, message);
        QVERIFY(f->events.isEmpty());
        QVERIFY(f->connectAs(QStringLiteral("alice")));
        f->events.clear();
        UdpWrapperTestAccess::dispatch(*f->wrapper, message);
        QCOMPARE(f->events, QStringList{"RemoteAudioState zed true false"});
    }
};

QUORLANE_GUILESS_TEST_MAIN(TestUdpWrapperAudio)
#include "tst_udp_wrapper_audio.moc"
