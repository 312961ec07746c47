/*
 * Sends malformed, out-of-place and foreign datagrams to a connected client and checks that its
 * state stays as it was. init builds a session with several kinds of state and open requests, and
 * snapshot turns that state into one string, taken before and after a datagram. A table drives the
 * bulk of the cases; its media rows are valid messages with one field altered or removed, and
 * wellFormedMediaIsTaken shows that the unaltered ones are accepted. Two further tests cover
 * datagrams from wrong sources and a burst of junk.
 */
#include "session_fixture.h"

#include "tests/support/log_capture.h"
#include "tests/support/test_main.h"

#include <QSignalSpy>
#include <QUdpSocket>

using testsupport::FakeUdpServer;
using testsupport::LogCapture;

namespace {

// Log lines are compared whole, so this prefix must match the dispatcher's output to the
// character, including the plain hyphen where the wrapper's own lines use a long dash.
const QString Dispatcher = QStringLiteral("[void Message_Dispatcher::Process(const QByteArray&)] - ");

// Everything of the protocol object that a datagram could change.
QString snapshot(const UdpWrapperState& w, qint64 now)
{
    // State that isn't listed here can change unnoticed, so a new field that a datagram can reach
    // belongs in this string. ackClock enters as the time elapsed at `now`, so two snapshots to be
    // compared need the same clock time.
    QStringList clients;
    for (auto it = w.clients.cbegin(); it != w.clients.cend(); ++it)
        clients << QStringLiteral("%1:%2:%3:%4:%5:%6:%7:%8")
                       .arg(it.key())
                       .arg(it->isStreaming)
                       .arg(it->muted)
                       .arg(it->streamId)
                       .arg(it->streamPort)
                       .arg(it->fps)
                       .arg(it->quality)
                       .arg(it->maxPacketSize);
    // Sorted, like the other lists below, so the text doesn't depend on the order in which the
    // container is walked.
    clients.sort();
    QStringList watched(w.watchedStreamers.cbegin(), w.watchedStreamers.cend());
    watched.sort();
    QList<quint16> ports;
    if (w.watchTransport)
        ports = QList<quint16>(w.watchTransport->allowedPorts.cbegin(), w.watchTransport->allowedPorts.cend());
    std::sort(ports.begin(), ports.end());
    QStringList portText;
    for (quint16 p : ports)
        portText << QString::number(p);
    QStringList metrics;
    // The received and missing numbers enter by count only, which is enough to show that a packet
    // was taken into the statistics.
    for (auto it = w.audioMetrics.cbegin(); it != w.audioMetrics.cend(); ++it)
        metrics << QStringLiteral("%1:%2:%3:%4").arg(it.key()).arg(it->windowPackets).arg(it->received.size()).arg(it->missing.size());
    metrics.sort();
    return QStringList{QString::number(w.connected),
                       QString::number(w.connecting),
                       w.session,
                       w.m_nickname,
                       w.savedSession,
                       w.heartbeatRequestId,
                       QString::number(w.ackClock.elapsed(now)),
                       w.pendingRequestId,
                       QString::fromUtf8(compactJson(w.pendingStreamControl)),
                       QString::number(w.resendCount),
                       QString::number(w.streamRequested),
                       QString::number(w.streamReady),
                       QString::number(w.streamPort),
                       QString::number(w.streamRevision),
                       QString::number(w.heartbeatEnabled),
                       QString::number(w.videoFeedbackEnabled),
                       QString::number(w.videoRepairEnabled),
                       QString::number(w.videoSourceRepairEnabled),
                       clients.join(','),
                       watched.join(','),
                       portText.join(','),
                       metrics.join(','),
                       QString::number(w.voiceLogCounter),
                       QString::number(w.videoInFlight.load()),
                       QString::number(w.videoSendQueue.size()),
                       QString::number(w.repairQueue.size()),
                       QString::number(w.repairBudget),
                       QString::number(w.waitingForKeyframe)}
        .join(QLatin1Char('|'));
}

// These are matched to the character as well: the expected video message about missing fields, for
// instance, ends in a space.
const QString Voice = QStringLiteral("[void Udp_Wrapper::handleVoiceMessage(const QJsonObject&)] — ");
const QString Video = QStringLiteral("[void Udp_Wrapper::handleVideoMessage(const QJsonObject&)] — ");

// Well-formed media datagrams from bob, who streams "s-bob" and is watched.
const QJsonObject GoodVoice{{"type", "voice"}, {"nickname", "bob"}, {"sequence", 7}, {"timestamp", 1}, {"audio", "AAEC"}};
// Carries a stream_id where voice has a timestamp, since stream audio belongs to one particular
// stream. Its payload decodes to the three bytes 00 01 02.
const QJsonObject GoodStreamAudio{{"type", "stream_audio"}, {"nickname", "bob"}, {"stream_id", "s-bob"},
                                  {"sequence", 7},          {"audio", "AAEC"}};
// Fragment 0 of 2, so the valid indices are 0 and 1; the table's row with index 2 is the first one
// out of bounds.
const QJsonObject GoodVideo{{"type", "video_data"},  {"nickname", "bob"},     {"stream_id", "s-bob"},
                            {"frameId", 9},          {"fragmentIndex", 0},    {"totalFragments", 2},
                            {"isKeyFragment", true}, {"timestamp", 1234},     {"video", "AAEC"}};

// Takes the message by value, so the shared constants above stay intact for the other rows.
QJsonObject without(QJsonObject message, const QString& key)
{
    message.remove(key);
    return message;
}

// The argument is the size after decoding, not the length of the text: 1001 bytes become 1336
// characters.
QString base64Of(int bytes)
{
    return QString::fromLatin1(QByteArray(bytes, 'v').toBase64());
}

} // namespace

class TestUdpWrapperBadInput : public SessionTest
{
    Q_OBJECT

private slots:
    // On top of the base's fixture, a session with something of everything: a streaming and
    // watched member, a muted member, a start of one's own stream waiting for approval and a
    // heartbeat waiting for its answer.
    void init()
    {
        QVERIFY(startFixture());
        // Both switches go off before anything is requested. With no answers coming, the start
        // request and the heartbeat stay open, so there are ids for the table's rows to match or
        // miss.
        f->server.approveStreamStart = false;
        f->server.answerHeartbeats = false;
        for (const char* name : {"bob", "carol"})
            f->addScriptedMember(QLatin1String(name));
        QVERIFY(f->connectAs(QStringLiteral("alice")));
        QVERIFY(f->server.startScriptedStream(QStringLiteral("bob"), QStringLiteral("s-bob")));
        QVERIFY(f->settle());
        f->wrapper->JoinStream(QStringLiteral("bob"));
        // carol is a member who is muted, doesn't stream and isn't watched; different rows rely on
        // each of these.
        f->wrapper->SetUserMuted(QStringLiteral("carol"), true);
        f->wrapper->StartStream(30, 20, 800);
        QVERIFY(f->tickUntilHeartbeat());
        QVERIFY(f->server.waitForCount("check_alive", 1));
        // JoinStream was called once, yet two join_stream messages are awaited, so that a repeat
        // is also behind us before the state is taken as the baseline.
        QVERIFY(f->server.waitForCount("join_stream", 2));
        QVERIFY(f->settle());
        // These are preconditions: without a watch transport foreignSourcesAreNotRead would have
        // no target, and without an open heartbeat the rows with a wrong ack would prove little.
        QVERIFY(f->state().watchTransport);
        QVERIFY(!f->state().heartbeatRequestId.isEmpty());
        f->events.clear();
    }

    void droppedWithoutChange_data()
    {
        // The ids are created at run time, after this table is built, so the rows carry
        // placeholders.
        QTest::addColumn<QByteArray>("datagram"); // "$PENDING" and "$HEARTBEAT" are filled in
        QTest::addColumn<QString>("log");         // the one line expected, or none

        QTest::newRow("not json") << QByteArray("hello") << Dispatcher + "JSON parse error";
        // The length is given because the bytes include a zero, at which a plain C string would
        // end.
        QTest::newRow("binary") << QByteArray("\x01\x02\xff\xfe\x00{", 6) << Dispatcher + "JSON parse error";
        QTest::newRow("truncated") << QByteArray("{\"type\":\"user_connected\",\"nickname\":\"mal") << Dispatcher + "JSON parse error";
        QTest::newRow("array") << QByteArray("[1,2]") << Dispatcher + "JSON document is not an object";
        // A usable message inside an array is not unpacked; the top level itself has to be an
        // object.
        QTest::newRow("array of messages") << QByteArray("[{\"type\":\"user_connected\",\"nickname\":\"mallory\"}]")
                                           << Dispatcher + "JSON document is not an object";
        QTest::newRow("no type") << compactJson({{"nickname", "mallory"}}) << Dispatcher + "JSON object missing 'type' field";
        // The field exists but isn't a string, and then reads as an empty one. So the log says
        // empty here, not missing as in the row before.
        QTest::newRow("type not a string") << compactJson({{"type", QJsonArray{"user_connected"}}, {"nickname", "mallory"}})
                                           << Dispatcher + "JSON 'type' field is empty";
        QTest::newRow("unknown type") << compactJson({{"type", "teleport"}}) << Dispatcher + "Unknown message type";
        QTest::newRow("64 KiB of garbage") << QByteArray(65000, 'x') << Dispatcher + "JSON parse error";
        // 65018 bytes in all, below the 65507 that a UDP datagram over IPv4 can carry. It parses,
        // so it is rejected for its type and not for its form.
        QTest::newRow("64 KiB object of unknown type")
            << compactJson({{"type", "teleport"}, {"pad", QString(64990, 'p')}}) << Dispatcher + "Unknown message type";
        QTest::newRow("64 KiB deep nesting") << QByteArray(65000, '{') << Dispatcher + "JSON parse error";

        // The log line appears even so, yet nothing is taken over: the session "hijack" would show
        // up in the snapshot.
        QTest::newRow("approval while connected")
            << compactJson({{"type", "connect_approve"}, {"session", "hijack"}, {"users_list", QJsonArray{}}})
            << "[void Udp_Wrapper::handleConnectApprove(const QJsonObject&)] — Connection approved";
        QTest::newRow("refusal while connected") << compactJson({{"type", "connect_refused"}}) << QString();
        QTest::newRow("ack with another id")
            << compactJson({{"type", "check_alive_ack"}, {"request_id", "other"}, {"users_list", QJsonArray{}}}) << QString();
        QTest::newRow("ack with numeric id")
            << compactJson({{"type", "check_alive_ack"}, {"request_id", 5}, {"users_list", QJsonArray{}}}) << QString();
        QTest::newRow("ack without id") << compactJson({{"type", "check_alive_ack"}, {"users_list", QJsonArray{}}}) << QString();
        // This row and the next three carry the id of the open request, so the port alone is the
        // reason for the refusal.
        QTest::newRow("stream approval, huge port")
            << compactJson({{"type", "start_stream_approve"}, {"request_id", "$PENDING"}, {"port", 1e308}}) << QString();
        // Cut to 16 bits, -40000 would become 25536, a believable port, so the range has to be
        // checked before narrowing.
        QTest::newRow("stream approval, negative port")
            << compactJson({{"type", "start_stream_approve"}, {"request_id", "$PENDING"}, {"port", -40000}}) << QString();
        QTest::newRow("stream approval, port as text")
            << compactJson({{"type", "start_stream_approve"}, {"request_id", "$PENDING"}, {"port", "40000"}}) << QString();
        // Written as raw text because the number, 2^64 + 1, does not fit a 64-bit integer. Wrapped
        // around, it would be port 1.
        QTest::newRow("stream approval, 2^64 port")
            << QByteArray("{\"type\":\"start_stream_approve\",\"request_id\":\"$PENDING\",\"port\":18446744073709551617}")
            << QString();
        QTest::newRow("stream approval, another id")
            << compactJson({{"type", "start_stream_approve"}, {"request_id", "other"}, {"port", 40000}}) << QString();
        QTest::newRow("stop approval, another id") << compactJson({{"type", "stop_stream_approve"}, {"request_id", "$PENDING"}})
                                                   << QString(); // a start is requested, so no stop can match
        QTest::newRow("started stream without nickname")
            << compactJson({{"type", "started_stream"}, {"stream_id", "x"}, {"port", 5}}) << QString();
        QTest::newRow("started stream, nickname not a string")
            << compactJson({{"type", "started_stream"}, {"nickname", 7}, {"stream_id", "x"}, {"port", 5}}) << QString();
        QTest::newRow("stopped stream, nickname null") << compactJson({{"type", "stopped_stream"}, {"nickname", QJsonValue()}})
                                                       << QString();
        // bob's current stream is s-bob; a late message about another stream must not alter its
        // data.
        QTest::newRow("metadata of another stream")
            << compactJson({{"type", "stream_metadata"}, {"nickname", "bob"}, {"stream_id", "s-old"}, {"encoder", "libx264"}})
            << QString();
        // The encoder name is compared with case, and the message is dropped as a whole. The fps
        // of 60 makes a partial acceptance visible, because the snapshot holds fps but not the
        // encoder.
        QTest::newRow("metadata, encoder in other case")
            << compactJson({{"type", "stream_metadata"}, {"nickname", "bob"}, {"stream_id", "s-bob"}, {"encoder", "LIBX264"},
                     {"fps", 60}})
            << QString();
        QTest::newRow("member without nickname") << compactJson({{"type", "user_connected"}, {"is_streaming", true}}) << QString();
        QTest::newRow("member, nickname not a string")
            << compactJson({{"type", "user_connected"}, {"nickname", QJsonArray{"mallory"}}}) << QString();
        QTest::newRow("departure without nickname") << compactJson({{"type", "user_disconnected"}}) << QString();
        // A departure that names oneself is tied to a session, so one left over from an old
        // session must not end the present connection.
        QTest::newRow("own departure, old session")
            << compactJson({{"type", "user_disconnected"}, {"nickname", "alice"}, {"session", "old"}}) << QString();

        // Voice: only members other than oneself, not muted, with a sequence number of 32 bits and
        // audio that decodes to something.
        for (const char* key : {"nickname", "sequence", "timestamp", "audio"})
            QTest::addRow("voice without %s", key) << compactJson(without(GoodVoice, key))
                                                  << Voice + "Invalid voice packet: missing fields";
        // Unknown senders and one's own name are dropped silently, whereas a muted member leaves a
        // log line.
        QTest::newRow("voice, unknown sender") << compactJson(with(GoodVoice, "nickname", "mallory")) << QString();
        QTest::newRow("voice, own nickname") << compactJson(with(GoodVoice, "nickname", "alice")) << QString();
        QTest::newRow("voice, muted member") << compactJson(with(GoodVoice, "nickname", "carol")) << Voice + "User muted";
        // As unsigned 32-bit numbers, -1 would turn into 4294967295 and 2^32 into 0, both
        // believable sequence numbers, so the check has to come before the conversion.
        QTest::newRow("voice, sequence -1") << compactJson(with(GoodVoice, "sequence", -1)) << QString();
        QTest::newRow("voice, sequence 2^32") << compactJson(with(GoodVoice, "sequence", 4294967296LL)) << QString();
        QTest::newRow("voice, sequence as text") << compactJson(with(GoodVoice, "sequence", "7")) << QString();
        // A fraction isn't rounded or cut: 7.5 does not count as 7.
        QTest::newRow("voice, fractional sequence") << compactJson(with(GoodVoice, "sequence", 7.5)) << QString();
        // None of these characters belongs to Base64, so decoding gives no bytes. A value that
        // isn't a string, as in the next row, ends the same way.
        QTest::newRow("voice, base64 garbage") << compactJson(with(GoodVoice, "audio", "!!!*")) << Voice + "Empty audio data received from: bob";
        QTest::newRow("voice, audio not a string") << compactJson(with(GoodVoice, "audio", 12)) << Voice + "Empty audio data received from: bob";

        // Stream audio: only a watched streamer's current stream, silently.
        QTest::newRow("stream audio, wrong stream id") << compactJson(with(GoodStreamAudio, "stream_id", "s-old")) << QString();
        QTest::newRow("stream audio, no stream id") << compactJson(without(GoodStreamAudio, "stream_id")) << QString();
        QTest::newRow("stream audio, member not streaming") << compactJson(with(GoodStreamAudio, "nickname", "carol")) << QString();
        QTest::newRow("stream audio, unknown sender") << compactJson(with(GoodStreamAudio, "nickname", "mallory")) << QString();
        QTest::newRow("stream audio, own nickname") << compactJson(with(GoodStreamAudio, "nickname", "alice")) << QString();
        QTest::newRow("stream audio, sequence -1") << compactJson(with(GoodStreamAudio, "sequence", -1)) << QString();
        QTest::newRow("stream audio, sequence 2^32") << compactJson(with(GoodStreamAudio, "sequence", 4294967296LL)) << QString();
        // Too long after decoding. Unlike the oversized video row further down, this one leaves no
        // log line.
        QTest::newRow("stream audio, 1001 bytes") << compactJson(with(GoodStreamAudio, "audio", base64Of(1001))) << QString();
        QTest::newRow("stream audio, base64 garbage") << compactJson(with(GoodStreamAudio, "audio", "%%%%")) << QString();

        // Video: a fragment of a watched stream within the frame's bounds, with at most 1400 bytes.
        for (const char* key : {"nickname", "frameId", "fragmentIndex", "totalFragments", "isKeyFragment", "timestamp", "video"})
            QTest::addRow("video without %s", key) << compactJson(without(GoodVideo, key))
                                                  << Video + "Invalid video packet: missing fields ";
        QTest::newRow("video, wrong stream id") << compactJson(with(GoodVideo, "stream_id", "s-old")) << QString();
        QTest::newRow("video, no fragments") << compactJson(with(GoodVideo, "totalFragments", 0)) << QString();
        QTest::newRow("video, 4097 fragments") << compactJson(with(GoodVideo, "totalFragments", 4097)) << QString();
        QTest::newRow("video, index at the count") << compactJson(with(GoodVideo, "fragmentIndex", 2)) << QString();
        QTest::newRow("video, index -1") << compactJson(with(GoodVideo, "fragmentIndex", -1)) << QString();
        QTest::newRow("video, frame 2^32") << compactJson(with(GoodVideo, "frameId", 4294967296LL)) << QString();
        QTest::newRow("video, frame -1") << compactJson(with(GoodVideo, "frameId", -1)) << QString();
        QTest::newRow("video, frame as text") << compactJson(with(GoodVideo, "frameId", "9")) << QString();
        // The flag has to be a JSON boolean; the number 1 isn't read as true.
        QTest::newRow("video, key flag as number") << compactJson(with(GoodVideo, "isKeyFragment", 1)) << QString();
        // Oversized data is reported with the same line as data that decodes to nothing, so the
        // word "Empty" is expected here too.
        QTest::newRow("video, 1401 bytes") << compactJson(with(GoodVideo, "video", base64Of(1401)))
                                           << Video + "Empty video data received from: bob";
        QTest::newRow("video, base64 garbage") << compactJson(with(GoodVideo, "video", "@@@@"))
                                               << Video + "Empty video data received from: bob";
        QTest::newRow("video, own nickname") << compactJson(with(GoodVideo, "nickname", "alice")) << QString();
        QTest::newRow("video, unknown sender") << compactJson(with(GoodVideo, "nickname", "mallory")) << QString();
        QTest::newRow("video, member not watched") << compactJson(with(GoodVideo, "nickname", "carol")) << QString();

        // Repair and key-frame requests for one's own stream, which is not approved yet.
        QTest::newRow("repair request before approval")
            << compactJson({{"type", "video_source_nack"}, {"stream_revision", "1"}, {"frameId", 9}, {"missing", QJsonArray{0}}})
            << QString();
        // The start of alice's own stream is still unanswered, so a request for a key frame has no
        // approved stream to act on, even with a plausible revision.
        QTest::newRow("key-frame request before approval")
            << compactJson({{"type", "video_feedback"}, {"stream_revision", "1"}, {"keyframe_seconds", 1}, {"request_key", true}})
            << QString();
    }

    void droppedWithoutChange()
    {
        QFETCH(QByteArray, datagram);
        QFETCH(QString, log);
        datagram.replace("$PENDING", f->state().pendingRequestId.toUtf8());
        datagram.replace("$HEARTBEAT", f->state().heartbeatRequestId.toUtf8());
        // Created after init has finished, so log lines from the setup are not among those
        // compared.
        LogCapture capture;
        const QString before = snapshot(f->state(), f->now);
        // Sent by the server itself, so the datagram gets past the source check and is judged by
        // its content.
        f->server.sendRawToEndpoint(f->server.address(), f->clientPort(), datagram);
        QVERIFY(f->settle());
        QCOMPARE(snapshot(f->state(), f->now), before);
        QVERIFY2(f->events.isEmpty(), qPrintable(f->events.join(';')));
        // Silence is checked too: a row with an empty log demands that nothing at all is logged.
        QCOMPARE(capture.messages(), log.isEmpty() ? QStringList{} : QStringList{log});
    }

    // The same media datagrams as the table's, unchanged, are taken: the table's rows fail for the
    // reason they name.
    void wellFormedMediaIsTaken()
    {
        for (const QJsonObject& message : {GoodVoice, GoodStreamAudio, GoodVideo})
            f->server.sendRawToEndpoint(f->server.address(), f->clientPort(), compactJson(message));
        QVERIFY(f->settle());
        // The end of the video event reads frame 9, fragment 0 of 2, key flag 1, timestamp 1234.
        // The exact list also fixes the order of the three.
        QCOMPARE(f->events, (QStringList{"AudioReceived bob 000102 7", "StreamAudioReceived bob 000102 7",
                                         "VideoReceived bob 000102 9 0/2 1 1234"}));
    }

    void foreignSourcesAreNotRead_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<bool>("toWatch");
        QTest::newRow("other port to main") << "127.0.0.1" << false;
        QTest::newRow("other address to main") << "127.0.0.2" << false;
        QTest::newRow("unwatched port to watch") << "127.0.0.1" << true;
        QTest::newRow("other address to watch") << "127.0.0.2" << true;
    }

    void foreignSourcesAreNotRead()
    {
        QFETCH(QString, source);
        QFETCH(bool, toWatch);
        LogCapture capture;
        QUdpSocket intruder;
        // On 127.0.0.2 the intruder even uses the server's own port number.
        const quint16 port = source == "127.0.0.1" ? 0 : f->server.port();
        QVERIFY(intruder.bind(QHostAddress(source), port));
        Udp_Transport* target = toWatch ? f->state().watchTransport : f->state().mainTransport;
        // Listens to the transport's own signal, so a rejected datagram is seen to stop there and
        // not merely later, in the dispatcher.
        QSignalSpy spy(target, &Udp_Transport::DataReceived);
        const QString before = snapshot(f->state(), f->now);

        // If this were read, mallory would join the member list and change the snapshot.
        intruder.writeDatagram(compactJson({{"type", "user_connected"}, {"nickname", "mallory"}}), f->server.address(),
                               target->localPort());
        // Then a harmless datagram from the server itself; once it is read, so was the intruder's.
        f->server.sendRawToEndpoint(f->server.address(), target->localPort(),
                                    compactJson({{"type", "check_alive_ack"}, {"request_id", "marker"}}));
        // Both datagrams go to the same local socket, the intruder's first. One signal in total
        // therefore means that the first was discarded.
        QVERIFY(QTest::qWaitFor([&] { return !spy.isEmpty(); }));
        QCOMPARE(spy.size(), 1);
        // The marker's request_id doesn't match the open heartbeat, so even the accepted datagram
        // leaves the state as it was.
        QCOMPARE(snapshot(f->state(), f->now), before);
        QVERIFY(f->events.isEmpty());
        QVERIFY(capture.messages().isEmpty());
    }

    void badInputDoesNotHoldUpTheSession()
    {
        // A burst of junk is read in one go and the session goes on answering.
        for (int i = 0; i < 100; ++i)
            f->server.sendRawToEndpoint(f->server.address(), f->clientPort(),
                                        QByteArray(1 + (i * 97) % 4000, char('!' + i % 90)));
        // The burst has 100 datagrams of 1 to 3978 bytes, each a run of one printable character,
        // so none of them is a message.
        QVERIFY(f->settle());
        // The heartbeat sent in init is still unanswered. With answers switched on and the clock
        // 2000 ms further, a second check_alive goes out, and its ack clears heartbeatRequestId.
        f->server.answerHeartbeats = true;
        f->tick(2000);
        QVERIFY(f->server.waitForCount("check_alive", 2));
        QVERIFY(f->settle());
        QVERIFY(f->state().connected);
        QVERIFY(f->state().heartbeatRequestId.isEmpty());
    }
};

QUORLANE_GUILESS_TEST_MAIN(TestUdpWrapperBadInput)
#include "tst_udp_wrapper_bad_input.moc"
