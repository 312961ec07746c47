// The room's music over UDP between controllers and the fake music relay: keepalives and the
// track report, the broadcaster's Opus datagrams, what a listener accepts into its receive hub,
// and the bounded reads of a burst.

#include "music/music_datagram.h"
#include "tests/music/music_fixture.h"
#include "tests/support/gui_test_main.h"
#include "tests/support/opus_reference.h"

#include <opus/opus.h>

#include <QtEndian>
#include <QTest>

#include <cmath>

namespace {

// 20 ms of a quiet 440 Hz tone, 48 kHz stereo.
QByteArray toneFrame(int index)
{
    // The buffer starts uninitialized, so the loop has to write both channels of all FrameSamples
    // positions. With 960 samples, two channels and two bytes each, that is the 3840 bytes sendPcm
    // takes as one frame.
    QByteArray pcm(MusicController::PcmFrameBytes, Qt::Uninitialized);
    auto* samples = reinterpret_cast<qint16*>(pcm.data());
    for (int i = 0; i < MusicController::FrameSamples; ++i) {
        // Time runs on from the previous frame: frame 1 starts at sample 960, or 0.02 s. A frame
        // holds 8.8 periods of 440 Hz, so restarting the sine at zero for each frame would put a
        // jump at every boundary.
        const double t = double(index * MusicController::FrameSamples + i) / 48000.0;
        const auto v = qint16(2000 * std::sin(2 * M_PI * 440 * t));
        samples[2 * i] = v;
        samples[2 * i + 1] = v;
    }
    return pcm;
}

} // namespace

class MusicTransportTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<MusicFixture> f;
    // Members of the current fixture, valid only while it lives. They stay null in tests that
    // never call startBroadcast.
    MusicMember* alice = nullptr;
    MusicMember* bob = nullptr;

    // Alice broadcasts, Bob listens; both have handled the state that says so.
    bool startBroadcast()
    {
        alice = f->joinBroadcasting("alice");
        bob = f->join("bob");
        // The null checks come first, so a failed join ends here as false and waitOwner is never
        // given a null member.
        return alice && bob && f->waitOwner(bob, "alice");
    }

private slots:
    void init()
    {
        // Each test and each data row gets a fresh fixture, so relay counts, sequences and notices
        // start from nothing. When the check on start fails, Qt Test does not run the test
        // function.
        f = std::make_unique<MusicFixture>();
        QVERIFY(f->start());
    }

    void cleanup()
    {
        // The pointers are cleared before the fixture goes, so nothing is left pointing at members
        // of the previous test.
        alice = bob = nullptr;
        f.reset();
    }

    void keepaliveTicksAndTrackReport()
    {
        f->handDrivenKeepalives = true; // the counts below are of the ticks made here
        QVERIFY(startBroadcast());
        auto b = bob->access();
        const int bobConnection = f->connectionOf(bob);
        // One keepalive has reached the relay before any tick by hand, which is why the next tick
        // is expected to make two.
        QCOMPARE(f->relay.keepalivesFrom(bobConnection), 1);
        b.keepaliveTick();
        QVERIFY(testsupport::waitUntil([&] { return f->relay.keepalivesFrom(bobConnection) == 2; }));

        // Only the broadcaster reports its track, on every tick.
        auto a = alice->access();
        // One change and one tick by Alice must give exactly one report: the change by itself
        // sends nothing, and Bob's tick adds none.
        a.trackChanged({{"available", true}, {"title", "Two"}});
        a.keepaliveTick();
        b.keepaliveTick();
        QVERIFY(f->server.waitForCount("music_track", 1));
        // Bob is flushed before the messages are counted, so the comparison does not run straight
        // after his tick.
        QVERIFY(f->flush(bob));
        QCOMPARE(f->sentBy(alice, "music_track").size(), 1);
        QCOMPARE(f->sentBy(alice, "music_track")[0].value("track").toObject(), (QJsonObject{{"available", true}, {"title", "Two"}}));
        QCOMPARE(f->relay.rooms.value("lobby").track, (QJsonObject{{"available", true}, {"title", "Two"}}));

        // A later "music_ready" takes the new ticket on the socket already bound.
        const quint16 localPort = b.socket()->localPort();
        // Sixteen bytes travel as 32 hexadecimal digits in the message, and the member has to turn
        // them back into the raw ticket.
        const QByteArray ticket = QByteArray(16, '\x42');
        bob->music->receive({{"type", "music_ready"}, {"port", int(f->relay.port())}, {"ticket", QString::fromLatin1(ticket.toHex())}});
        QCOMPARE(b.ticket(), ticket);
        // The target is worked out from the current count, so this relies on the keepalive that
        // the new ticket caused not being recorded yet when the size is read.
        QVERIFY(f->relay.waitForDatagrams(f->relay.datagrams.size() + 1));
        // A keepalive is 17 bytes: the 16-byte ticket, then kind 0.
        QCOMPARE(f->relay.datagrams.last().bytes, ticket + QByteArray(1, '\0'));
        // An unchanged source port shows that the socket was kept and not bound anew.
        QCOMPARE(f->relay.datagrams.last().fromPort, localPort);
    }

    void broadcastReachesListenersAndOwnHub()
    {
        QVERIFY(startBroadcast());
        auto a = alice->access();
        auto b = bob->access();
        const QByteArray generation = a.generation();
        QCOMPARE(generation, f->relay.rooms.value("lobby").generation);

        constexpr int Frames = 12;
        for (int i = 0; i < Frames; ++i)
            alice->music->sendPcm(toneFrame(i));
        // The broadcaster hears itself through its own hub, never through the relay.
        QCOMPARE(a.received(), quint32(Frames));
        // The listener's copy crosses two UDP hops and needs the event loop, while the
        // broadcaster's own count was already complete when the last sendPcm returned.
        QVERIFY(testsupport::waitUntil([&] { return b.received() == quint32(Frames); }));
        // Checked again once Bob has all twelve frames, when an echo from the relay would have had
        // time to raise the count.
        QCOMPARE(a.received(), quint32(Frames));

        const QList<QByteArray> sent = f->relay.audioFrom(f->connectionOf(alice));
        QCOMPARE(sent.size(), Frames);
        // One decoder serves the whole stream because Opus carries state from packet to packet.
        testsupport::ReferenceOpusDecoder decoder(2);
        for (int i = 0; i < Frames; ++i) {
            const QByteArray& d = sent[i];
            // The header takes 37 bytes: ticket 16, kind 1, sequence 4, generation 16. The upper
            // bound of 1037 therefore leaves 1000 bytes for the Opus packet.
            QVERIFY(d.size() >= MusicDatagram::MinAudioBytes && d.size() <= 1037);
            QCOMPARE(d.first(16), a.ticket());
            QCOMPARE(d.at(16), '\x01');
            // The sequence is big-endian at offset 17 and counts from 1, so frame 0 carries 1 and
            // frame 11 carries 12.
            QCOMPARE(qFromBigEndian<quint32>(d.constData() + 17), quint32(i + 1));
            QCOMPARE(d.sliced(21, 16), generation);
            // Whatever follows the header must be a complete Opus packet that decodes to one full
            // 20 ms stereo frame.
            QCOMPARE(decoder.decode(d.sliced(37)).size(), MusicController::PcmFrameBytes);
        }
    }

    // The listener's hub buffers the stream with the music jitter settings (160 ms, not the
    // voice default) and mixes the broadcaster's tone out at the music volume.
    void listenerPlaysTheBroadcast()
    {
        QVERIFY(startBroadcast());
        auto b = bob->access();
        int loudest = 0;
        QObject scope; // the hub mixes on after the test: the connection ends with `loudest`
        connect(b.hub(), &Audio_Receiver_Hub::Mixed_Pcm_Ready, &scope, [&](const QByteArray& pcm) {
            const auto* samples = reinterpret_cast<const qint16*>(pcm.constData());
            // Half the byte count is the number of 16-bit samples over both channels. They are
            // widened to int before qAbs because -32768 has no positive counterpart in 16 bits.
            for (qsizetype i = 0; i < pcm.size() / 2; ++i)
                loudest = qMax(loudest, qAbs(int(samples[i])));
        });
        // One packet does not start the playout yet, so the delay is still the configured target.
        alice->music->sendPcm(toneFrame(0));
        QVERIFY(testsupport::waitUntil([&] { return b.received() == 1; }));
        QCOMPARE(b.hub()->Jitter_Of("music")->Current_Delay(), 160);
        // With the frame already sent, this makes 50 frames or one second of tone, handed over far
        // faster than real time.
        constexpr int Frames = 50;
        for (int i = 1; i < Frames; ++i)
            alice->music->sendPcm(toneFrame(i));
        QVERIFY(testsupport::waitUntil([&] { return b.received() == quint32(Frames); }));
        // The tone should come out near 1300, which is 65 % of 2000. A peak above 600 proves that
        // real sound was mixed and not silence or concealment residue.
        QVERIFY(testsupport::waitUntil([&] { return loudest > 600; }, 10000));
        // A burst lowers the delay, never below the music minimum.
        QVERIFY(b.hub()->Jitter_Of("music")->Current_Delay() >= 120);
        // 65 % of the tone's 2000 at most, give or take the codec.
        QVERIFY2(loudest < 1600, qPrintable(QString::number(loudest)));
    }

    void sequenceRestartsWithEachBroadcast()
    {
        QVERIFY(startBroadcast());
        auto a = alice->access();
        const int connection = f->connectionOf(alice);
        // The counter is raised before it is written, so the next datagram carries 258, which is
        // 00000102 in hexadecimal. Two different non-zero bytes also expose a wrong byte order.
        a.sequence() = 257;
        alice->music->sendPcm(toneFrame(0));
        QVERIFY(testsupport::waitUntil([&] { return f->relay.audioFrom(connection).size() == 1; }));
        QCOMPARE(f->relay.audioFrom(connection)[0].sliced(17, 4), QByteArray::fromHex("00000102"));

        alice->music->sendControl({{"type", "music_stop"}});
        // An empty owner means nobody broadcasts. The counter must be back at zero already here,
        // not only when the next broadcast begins.
        QVERIFY(f->waitOwner(alice, ""));
        QCOMPARE(a.sequence(), 0u);
        alice->music->sendControl({{"type", "music_start"}});
        QVERIFY(f->waitOwner(alice, "alice"));
        alice->music->sendPcm(toneFrame(1));
        QVERIFY(testsupport::waitUntil([&] { return f->relay.audioFrom(connection).size() == 2; }));
        const QByteArray second = f->relay.audioFrom(connection)[1];
        QCOMPARE(second.sliced(17, 4), QByteArray::fromHex("00000001"));
        // The generation is read after the restart, so this compares with the new broadcast's
        // value.
        QCOMPARE(second.sliced(21, 16), a.generation());
    }

    void framesThatAreNotSent_data()
    {
        QTest::addColumn<int>("bytes");
        QTest::addColumn<QString>("situation");
        // A whole frame is 3840 bytes. The rows try one byte less, two frames at once and nothing,
        // then the right size in a state that forbids sending.
        QTest::newRow("3839 bytes") << 3839 << "broadcasting";
        QTest::newRow("7680 bytes") << 7680 << "broadcasting";
        QTest::newRow("empty") << 0 << "broadcasting";
        QTest::newRow("listener") << 3840 << "listening";
        // Thirty hexadecimal digits are 15 bytes, one short of what the datagram header needs.
        QTest::newRow("no 16-byte generation") << 3840 << "short generation";
    }

    void framesThatAreNotSent()
    {
        QFETCH(int, bytes);
        QFETCH(QString, situation);
        // The state is put straight into receive, because a short generation could not be obtained
        // through an ordinary broadcast.
        MusicMember* m = f->make("alice");
        auto a = m->access();
        if (situation == "listening")
            m->music->receive({{"type", "music_state"}, {"owner", "bob"}, {"generation", QString(32, 'a')}});
        else
            m->music->receive({{"type", "music_state"}, {"owner", "alice"},
                               {"generation", situation == "short generation" ? QString(30, 'a') : QString(32, 'a')}});
        // The factory would give a working encoder, so a count of zero means the frame was turned
        // away before any encoder was asked for.
        int encoders = 0;
        a.setEncoderFactory([&](int* error) {
            ++encoders;
            return opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, error);
        });
        m->music->sendPcm(QByteArray(bytes, '\0'));
        // A refused frame leaves no trace: no encoder, no sequence number used and nothing fed to
        // the member's own hub.
        QCOMPARE(encoders, 0);
        QCOMPARE(a.sequence(), 0u);
        QCOMPARE(a.received(), 0u);
    }

    void encoderFailureStopsEachFrame()
    {
        QVERIFY(startBroadcast());
        // The stops are recorded but left unanswered, so the broadcast goes on.
        testsupport::FakeChatServer::Behaviour unanswered;
        // With the server silent on music_stop, Alice stays the owner and the second frame meets
        // the same failing path as the first.
        unanswered.silent = true;
        f->server.behaviours.insert("music_stop", unanswered);
        auto a = alice->access();
        int attempts = 0;
        a.setEncoderFactory([&](int* error) {
            ++attempts;
            *error = OPUS_ALLOC_FAIL;
            return nullptr;
        });
        alice->music->sendPcm(toneFrame(0));
        alice->music->sendPcm(toneFrame(1));
        // A failure is not remembered: each frame asks the factory again, shows its own notice and
        // sends its own stop.
        QCOMPARE(attempts, 2);
        QCOMPARE(alice->notices, (QStringList{"Не удалось запустить кодировщик музыки", "Не удалось запустить кодировщик музыки"}));
        QVERIFY(f->server.waitForCount("music_stop", 2));
        // Frames that were never encoded use up no sequence number, so a listener would see no
        // gap.
        QCOMPARE(a.sequence(), 0u);
        QVERIFY(a.sending());
        QCOMPARE(a.received(), 0u);

        // The next frame tries again; once an encoder exists it serves every later frame.
        a.setEncoderFactory([&](int* error) {
            ++attempts;
            return opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, error);
        });
        alice->music->sendPcm(toneFrame(2));
        alice->music->sendPcm(toneFrame(3));
        // Two failed attempts and one that succeeded make three. Frame 3 reuses the encoder that
        // frame 2 obtained.
        QCOMPARE(attempts, 3);
        QCOMPARE(a.sequence(), 2u);
        QCOMPARE(alice->notices.size(), 2);
    }

    void listenerFilters_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("audio for this listener") << "good" << true;
        // A bare 37-byte header carries no Opus data, so it is below the smallest audio datagram.
        QTest::newRow("37 bytes") << "short" << false;
        QTest::newRow("1200 bytes") << "1200" << true;
        // Reading one byte more than the 1200 allowed is enough to tell an oversized datagram from
        // one that just fits.
        QTest::newRow("1300 bytes, cut to 1201") << "1300" << false;
        QTest::newRow("keepalive from the relay") << "keepalive" << false;
        QTest::newRow("kind 2") << "kind2" << false;
        QTest::newRow("another ticket") << "ticket" << false;
        QTest::newRow("previous generation") << "previous" << false;
        QTest::newRow("relay address, other port") << "port" << false;
        QTest::newRow("while broadcasting") << "broadcasting" << false;
    }

    void listenerFilters()
    {
        QFETCH(QString, kind);
        QFETCH(bool, accepted);
        // The relay passes on no audio here, so the received count can only come from the one
        // datagram made below.
        f->relay.forwardAudio = false;
        QVERIFY(startBroadcast());
        auto b = bob->access();
        // Taken before a restart can replace it; the row for the previous generation sends exactly
        // this outdated value.
        const QByteArray previous = b.generation();
        if (kind == "previous") {
            alice->music->sendControl({{"type", "music_start"}}); // the server makes a new generation
            QVERIFY(testsupport::waitUntil([&] { return b.generation() != previous; }));
        }
        // The payload is the wanted total less the 37-byte header: 1163 bytes for 1200, 1263 for
        // 1300. The other rows carry 40.
        const QByteArray opus(kind == "1200" ? 1200 - 37 : kind == "1300" ? 1300 - 37 : 40, '\x11');
        // Each row begins as a datagram Bob would accept, and one property is then spoiled. Index
        // 16 is the kind and index 3 lies inside the ticket.
        QByteArray datagram = MusicDatagram::audio(b.ticket(), 9, kind == "previous" ? previous : b.generation(), opus);
        if (kind == "short")
            datagram.truncate(37);
        else if (kind == "keepalive")
            datagram[16] = 0;
        else if (kind == "kind2")
            datagram[16] = 2;
        else if (kind == "ticket")
            datagram[3] = char(datagram[3] ^ 1);
        else if (kind == "broadcasting")
            b.sending() = true;

        if (kind == "port") {
            // A second loopback socket has the relay's address but another port, so the sender is
            // refused on the port alone.
            QUdpSocket other;
            QVERIFY(other.bind(QHostAddress::LocalHost, 0));
            QCOMPARE(other.writeDatagram(datagram, QHostAddress::LocalHost, b.socket()->localPort()), datagram.size());
        } else {
            QVERIFY(f->relay.sendTo(f->connectionOf(bob), datagram));
        }
        // Loopback queues the datagram before the send returns: once nothing is pending, it was read.
        QVERIFY(testsupport::waitUntil([&] { return !b.socket()->hasPendingDatagrams(); }));
        QCOMPARE(b.received(), accepted ? 1u : 0u);
        // The flag was set by hand in one row and is put back before the member is torn down.
        b.sending() = false;
    }

    void burstIsReadInBoundedTurns()
    {
        f->relay.forwardAudio = false;
        QVERIFY(startBroadcast());
        auto b = bob->access();
        // Asks for 4 MiB so that all 300 datagrams can wait in the socket. A dropped one would
        // leave the total short of 300.
        b.socket()->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4 << 20);
        QList<quint32> afterEachRead;
        QObject recorder; // disconnects when the test ends; reads may still be due then
        // Qt calls slots in the order they were connected. This one comes after the member's own
        // reader and so records the total as each read left it.
        connect(b.socket(), &QUdpSocket::readyRead, &recorder, [&] { afterEachRead << b.received(); });

        const int connection = f->connectionOf(bob);
        for (quint32 i = 1; i <= 300; ++i)
            QVERIFY(f->relay.sendTo(connection, MusicDatagram::audio(b.ticket(), i, b.generation(), QByteArray(1, '\x11'))));
        // Emitting the signal by hand runs one read at once, outside the event loop. The single
        // entry of 128 shows that the read stopped at its limit with 172 datagrams still queued.
        emit b.socket()->readyRead();
        QCOMPARE(afterEachRead, QList<quint32>{128});
        QVERIFY(testsupport::waitUntil([&] { return b.received() == 300; }));
        // Reads that brought nothing new are left out, since readyRead can also fire after the
        // queue was emptied. What remains must be 128, 128 and 44, together 300.
        QList<quint32> steps;
        quint32 last = 0;
        for (quint32 total : afterEachRead) {
            if (total != last)
                steps << total - last;
            last = total;
        }
        QCOMPARE(steps, (QList<quint32>{128, 128, 44}));
    }
};

QUORLANE_GUI_TEST_MAIN(MusicTransportTest)
#include "tst_music_transport.moc"
