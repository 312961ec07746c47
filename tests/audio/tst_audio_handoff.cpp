/*
 * Tests a bounded packet queue that passes audio between threads, and the gate that decides which
 * packets may enter and leave it. A push reports whether the caller must schedule a drain;
 * takeFresh empties the queue, drops stale packets and arms that request again. Through the gate,
 * a packet is stamped with its side's current generation on the way in, and is delivered only if
 * that side is open and the generation still matches on the way out. The current time is passed in
 * as a number, so ages are tested without waiting.
 */
#include "audio/audio_handoff.h"
#include "tests/support/test_main.h"

#include <QTest>

#include <QDeadlineTimer>
#include <QThread>

#include <atomic>
#include <vector>

namespace {

// Only the low byte of the sequence fits the payload, so the tests identify packets by the
// sequence field.
AudioHandoff::Packet packet(const QString& sender, quint32 sequence, qint64 receivedMs = 0,
                            quint64 ticket = 1)
{
    return {sender, QByteArray(3, char(sequence)), sequence, ticket, receivedMs};
}

// Keeps queue order, so one sender's order can be checked in a mixed queue.
QList<quint32> sequencesOf(const QList<AudioHandoff::Packet>& packets, const QString& sender)
{
    QList<quint32> out;
    for (const auto& p : packets)
        if (p.senderId == sender)
            out.append(p.sequence);
    return out;
}

} // namespace

class TestAudioHandoff : public QObject
{
    Q_OBJECT

private slots:
    // The limit is six per sender. Sequence 0 and sequence 100 are pushed out by the seventh
    // packet of their own sender, which leaves 6 + 6 + 1 = 13.
    void seventhPacketOfASenderEvictsItsOldest()
    {
        AudioHandoff handoff;
        for (quint32 seq = 0; seq < 7; ++seq) {
            handoff.push(packet("anna", seq));
            handoff.push(packet("boris", 100 + seq));
        }
        handoff.push(packet("", 500)); // the send side's empty sender id is a sender like any
        const auto taken = handoff.takeFresh(0);
        QCOMPARE(sequencesOf(taken, "anna"), (QList<quint32>{1, 2, 3, 4, 5, 6}));
        QCOMPARE(sequencesOf(taken, "boris"), (QList<quint32>{101, 102, 103, 104, 105, 106}));
        QCOMPARE(sequencesOf(taken, ""), (QList<quint32>{500}));
        QCOMPARE(taken.size(), 13);
    }

    void packet129EvictsTheOldestOfAll()
    {
        AudioHandoff handoff;
        // 129 packets over 43 senders is three each, well under the limit per sender, so only the
        // total limit of 128 can evict.
        for (quint32 i = 0; i < 129; ++i)
            handoff.push(packet(QString::number(i % 43), i));
        const auto taken = handoff.takeFresh(0);
        QCOMPARE(taken.size(), 128);
        QCOMPARE(taken.first().sequence, 1u);
        QCOMPARE(taken.last().sequence, 128u);
        // Order must hold across senders too, not just within one.
        for (qsizetype i = 1; i < taken.size(); ++i)
            QVERIFY(taken[i - 1].sequence < taken[i].sequence);
    }

    // Only the first push after a take returns true, whichever sender it comes from. The caller
    // can then post one drain for a whole burst.
    void atMostOneDrainIsPending()
    {
        AudioHandoff handoff;
        QVERIFY(handoff.push(packet("a", 1)));
        QVERIFY(!handoff.push(packet("b", 2)));
        QVERIFY(!handoff.push(packet("a", 3)));
        QCOMPARE(handoff.takeFresh(0).size(), 3);
        QVERIFY(handoff.push(packet("a", 4)));
        QVERIFY(!handoff.push(packet("a", 5)));
        // Taking an all-stale queue still re-arms the request.
        QVERIFY(handoff.takeFresh(10'000).isEmpty());
        QVERIFY(handoff.push(packet("a", 6)));
        QVERIFY(handoff.takeFresh(0).size() == 1);
        QVERIFY(handoff.takeFresh(0).isEmpty());
    }

    // Age is the drain time minus the receive stamp, and 120 ms is already too old. A negative
    // age, from a clock behind the stamp, counts as fresh.
    void drainDropsStalePackets_data()
    {
        QTest::addColumn<qint64>("age");
        QTest::addColumn<bool>("delivered");
        QTest::newRow("fresh") << qint64(0) << true;
        QTest::newRow("119 ms") << qint64(119) << true;
        QTest::newRow("120 ms") << qint64(120) << false;
        QTest::newRow("long stalled") << qint64(5000) << false;
        QTest::newRow("clock behind stamp") << qint64(-3) << true;
    }
    void drainDropsStalePackets()
    {
        QFETCH(qint64, age);
        QFETCH(bool, delivered);
        AudioHandoff handoff;
        const qint64 now = 1'000'000;
        handoff.push(packet("a", 1, now - 50));
        // The tested packet sits between two fresh ones, so dropping it must not take its
        // neighbours along. In the 5000 ms row it is older than the packet before it, so a drain
        // cannot stop checking at the first fresh packet.
        handoff.push(packet("a", 2, now - age));
        handoff.push(packet("a", 3, now));
        const auto taken = handoff.takeFresh(now);
        const QList<quint32> expected = delivered ? QList<quint32>{1, 2, 3} : QList<quint32>{1, 3};
        QCOMPARE(sequencesOf(taken, "a"), expected);
    }

    // Receive side: tickets are the playback generation; a packet queued under one generation
    // is never played under another, nor after playback closed.
    void playbackTicketsFollowTheGate()
    {
        auto gate = std::make_shared<AudioGate>();
        qint64 now = 5000;
        // The clock reads the local variable by reference, so the test controls the time used for
        // stamping.
        AudioHandoff handoff([&] { return now; });
        QList<quint32> played;
        auto deliver = [&](const AudioHandoff::Packet& p) { played.append(p.sequence); };
        using Side = AudioGate::Side;

        // Without a gate the packet is refused.
        QVERIFY(!pushThroughGate(nullptr, Side::Playback, handoff, packet("a", 1)).queued);
        // Closed playback: not even queued.
        QVERIFY(!pushThroughGate(gate.get(), Side::Playback, handoff, packet("a", 1)).queued);
        QCOMPARE(drainThroughGate(*gate, Side::Playback, handoff, now, deliver), 0);

        gate->playbackOpen = true;
        // Passed in with ticket 0 and receive time 0, yet delivered below at 5119. The push must
        // therefore overwrite both: with the old time its age would be 5119 ms instead of 119.
        const GatedPush first = pushThroughGate(gate.get(), Side::Playback, handoff, packet("a", 2, 0, 0));
        QVERIFY(first.queued && first.scheduleDrain);
        QVERIFY(!pushThroughGate(gate.get(), Side::Playback, handoff, packet("a", 3)).scheduleDrain);
        QCOMPARE(drainThroughGate(*gate, Side::Playback, handoff, now + 119, deliver), 2);
        QCOMPARE(played, (QList<quint32>{2, 3}));

        // Queued, then a mute / room change advances the generations before the drain.
        played.clear();
        pushThroughGate(gate.get(), Side::Playback, handoff, packet("a", 4));
        ++gate->playbackGeneration;
        ++gate->captureGeneration;
        pushThroughGate(gate.get(), Side::Playback, handoff, packet("a", 5));
        // Packet 4 carries the old generation and is discarded, while packet 5 was stamped after
        // the change. The return value counts delivered packets only.
        QCOMPARE(drainThroughGate(*gate, Side::Playback, handoff, now, deliver), 1);
        QCOMPARE(played, (QList<quint32>{5}));

        // Queued, then playback closed and reopened under the same generation number.
        played.clear();
        pushThroughGate(gate.get(), Side::Playback, handoff, packet("a", 6));
        // The generation has not moved, so packet 6 still holds a matching ticket; the closed flag
        // alone keeps it back.
        gate->playbackOpen = false;
        QCOMPARE(drainThroughGate(*gate, Side::Playback, handoff, now, deliver), 0);
        QVERIFY(played.isEmpty());
    }

    // Send side: a packet stamped before the capture generation moved (mute, room change, end
    // of a talk spurt) is never sent.
    void captureTicketsFollowTheGate()
    {
        AudioGate gate;
        gate.captureOpen = true;
        gate.playbackOpen = true;
        AudioHandoff handoff([] { return qint64(0); });
        using Side = AudioGate::Side;
        QList<quint32> sent;
        auto deliver = [&](const AudioHandoff::Packet& p) { sent.append(p.sequence); };

        QVERIFY(pushThroughGate(&gate, Side::Capture, handoff, packet("", 1)).queued);
        // Packet 1 is already queued with the earlier ticket, so this step makes it undeliverable
        // without touching the queue.
        ++gate.captureGeneration;
        QVERIFY(pushThroughGate(&gate, Side::Capture, handoff, packet("", 2)).queued);
        QCOMPARE(drainThroughGate(gate, Side::Capture, handoff, 0, deliver), 1);
        QCOMPARE(sent, (QList<quint32>{2}));

        gate.captureOpen = false;
        QVERIFY(!pushThroughGate(&gate, Side::Capture, handoff, packet("", 3)).queued);
        // Playback generation is irrelevant to the send side and vice versa.
        {
            // The calls below are made with the gate's mutex held.
            std::lock_guard lock(gate.mutex);
            // A closed side hands out ticket 0, and 0 does not pass even on the open playback
            // side, so it can stand for no permission.
            QCOMPARE(gate.ticketLocked(Side::Capture), 0u);
            QVERIFY(!gate.passesLocked(Side::Playback, 0));
            QVERIFY(gate.passesLocked(Side::Playback, gate.playbackGeneration));
            QVERIFY(!gate.passesLocked(Side::Playback, gate.playbackGeneration - 1));
        }
    }

    // Several producers against one consumer: bounds hold and every sender's packets stay in
    // order and arrive at most once.
    void concurrentProducersKeepBoundsAndOrder()
    {
        AudioHandoff handoff([] { return qint64(0); });
        constexpr int Producers = 4;
        constexpr quint32 PerProducer = 3000;
        std::atomic<int> running{Producers};
        std::vector<QThread*> threads;
        for (int t = 0; t < Producers; ++t) {
            // The index is captured by value because the loop variable changes while the thread
            // runs; the rest is shared by reference.
            threads.push_back(QThread::create([&, t] {
                for (quint32 seq = 0; seq < PerProducer; ++seq)
                    handoff.push(packet(QString::number(t), seq));
                --running;
            }));
            threads.back()->start();
        }
        // Starting at -1 lets sequence 0 count as newer. The signed 64-bit type matters, since -1
        // compared as quint32 would be the largest value.
        std::vector<qint64> lastSeen(Producers, -1);
        bool boundsHeld = true;
        bool ordered = true;
        // Bounded by time, not by rounds: on a loaded machine the producers may not even have
        // started after many rounds of the consumer.
        const QDeadlineTimer deadline(30'000);
        while (!deadline.hasExpired()) {
            // Must be read before the take. If it were read afterwards, a producer could push its
            // last packets and finish in between, and the loop would end with them still queued.
            const bool done = running == 0;
            const auto taken = handoff.takeFresh(0);
            boundsHeld = boundsHeld && taken.size() <= Producers * AudioHandoff::MaxPerSender;
            for (const auto& p : taken) {
                const int t = p.senderId.toInt();
                // Strictly greater catches duplicates as well as reordering. Gaps are allowed,
                // because a full queue evicts packets.
                ordered = ordered && qint64(p.sequence) > lastSeen[t];
                lastSeen[t] = p.sequence;
            }
            if (done)
                break;
        }
        for (QThread* thread : threads) {
            QVERIFY(thread->wait(10'000));
            delete thread;
        }
        QVERIFY(boundsHeld);
        QVERIFY(ordered);
        // The final packet, 2999, must arrive for each sender: eviction removes a sender's oldest,
        // and four senders at six packets each stay far below the total limit of 128.
        for (qint64 last : lastSeen)
            QCOMPARE(last, qint64(PerProducer - 1));
    }
};

QUORLANE_GUILESS_TEST_MAIN(TestAudioHandoff)
#include "tst_audio_handoff.moc"
