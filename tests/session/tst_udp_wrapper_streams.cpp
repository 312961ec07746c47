/*
 * Runs the client session wrapper against a fake UDP server and checks both directions of
 * streaming: publishing one's own stream and watching another member's. A test typically connects
 * through the fixture f, calls the wrapper or has the server send a message, waits for the
 * exchange to finish, then compares the wrapper's state, its recorded events and the messages the
 * server received. Own streams go through a request with an id that ticks resend until it is
 * approved or given up, while watching uses a second transport with a list of accepted source
 * ports. Events are cleared after connecting and just before the step under test, because the
 * lists are compared whole and in order.
 */
#include "session_fixture.h"

#include "tests/support/log_capture.h"
#include "tests/support/test_main.h"

#include <QPointer>
#include <QSignalSpy>
#include <QUuid>

using testsupport::FakeUdpServer;
using testsupport::LogCapture;

namespace {

// Both texts are compared in full behind the prefix "StreamError ", so a change of wording in the
// wrapper has to be made here as well. The first is expected when a start stays unanswered, the
// second when the stream socket cannot be opened.
const QString NotApproved = QStringLiteral("Сервер не подтвердил запуск трансляции");
const QString NoChannel = QStringLiteral("Не удалось открыть канал трансляции");

} // namespace

// The tests count server messages from zero and expect the first start to carry revision 1, so
// each of them needs a fresh fixture f.
class TestUdpWrapperStreams : public SessionTest
{
    Q_OBJECT

    // Alice connected with bob in the room, bob streaming from his own server port.
    quint16 connectWithStreamingBob()
    {
        f->addScriptedMember(QStringLiteral("bob"));
        if (!f->connectAs(QStringLiteral("alice")))
            return 0;
        const quint16 port = f->server.startScriptedStream(QStringLiteral("bob"), QStringLiteral("s-bob"));
        // Settling first lets the announcement reach alice, so a port is returned only once her
        // own record shows bob as streaming. 0 is never a valid stream port and therefore doubles
        // as the failure result, which callers must check with QVERIFY.
        return f->settle() && f->state().clients.value("bob").isStreaming ? port : 0;
    }

private slots:
    void ownStreamIsApprovedAndKeptAlive()
    {
        QVERIFY(f->connectAs(QStringLiteral("alice")));
        // What connecting recorded is dropped, so the comparison below proves that a start yields
        // exactly one event.
        f->events.clear();
        f->wrapper->StartStream(30, 20, 800);
        QVERIFY(QTest::qWaitFor([&] { return f->events.contains("StreamReady"); }));
        QCOMPARE(f->events, QStringList{"StreamReady"});

        const QJsonObject start = f->server.lastOf("start_stream");
        QCOMPARE(start.value("fps"), QJsonValue(30));
        QCOMPARE(start.value("quality"), QJsonValue(20));
        QCOMPARE(start.value("maxPacketSize"), QJsonValue(800));
        // The revision travels as text. QJsonValue compares type as well as value, so a numeric 1
        // would fail here.
        QCOMPARE(start.value("stream_revision"), QJsonValue(QStringLiteral("1")));
        // The id stays in the state after the approval; the stop and repeated approval tests rely
        // on that when they read it from a ready stream.
        QCOMPARE(start.value("request_id").toString(), f->state().pendingRequestId);
        QVERIFY(!QUuid::fromString(f->state().pendingRequestId).isNull());

        // The server picks the port and the client learns it from the approval, so the server's
        // record is the reference for both the state and the transport's peer.
        const quint16 port = f->server.members.value("alice").streamPort;
        QVERIFY(f->state().streamReady && f->state().streamRequested);
        QCOMPARE(f->state().streamPort, port);
        QVERIFY(f->state().pendingStreamControl.isEmpty());
        QCOMPARE(f->state().streamTransport->peerPort, port);
        QCOMPARE(f->state().streamTransport->peerAddress, f->server.address());

        // The stream transport announces itself at once and on every tick, to the stream port.
        QVERIFY(f->server.waitForCount("start_stream_approve", 1));
        f->tick();
        QVERIFY(f->server.waitForCount("start_stream_approve", 2));
        // The same message type goes both ways: from the server it approves the start, from the
        // client it is the greeting counted here. Matching the source port to the stream transport
        // shows that the greeting does not leave from the session's own socket.
        for (const auto& hello : f->server.receivedOfType("start_stream_approve")) {
            QCOMPARE(hello.toPort, port);
            QCOMPARE(hello.fromPort, f->state().streamTransport->localPort());
        }
        // The tick above must not resend a start that has been approved.
        QCOMPARE(f->server.countOf("start_stream"), 1);
    }

    void metadataIsStoredSentAndRepeatedWithHeartbeats_data()
    {
        // 0 can mark an ignored call because accepted frame rates are clamped to 1 to 144: 500 is
        // sent as 144 and 0 as 1. Encoder names must match exactly, and a name that does not match
        // discards the whole call, frame rate included.
        QTest::addColumn<QString>("encoder");
        QTest::addColumn<int>("fps");
        QTest::addColumn<int>("sentFps"); // 0: ignored
        QTest::newRow("libx264 clamped high") << "libx264" << 500 << 144;
        QTest::newRow("nvenc clamped low") << "h264_nvenc" << 0 << 1;
        QTest::newRow("qsv") << "h264_qsv" << 60 << 60;
        QTest::newRow("amf") << "h264_amf" << 30 << 30;
        QTest::newRow("letter case differs") << "LIBX264" << 30 << 0;
        QTest::newRow("unknown") << "vp9" << 30 << 0;
    }

    void metadataIsStoredSentAndRepeatedWithHeartbeats()
    {
        QFETCH(QString, encoder);
        QFETCH(int, fps);
        QFETCH(int, sentFps);
        QVERIFY(f->connectAs(QStringLiteral("alice")));
        f->wrapper->StartStream(30, 20, 800);
        QVERIFY(QTest::qWaitFor([&] { return f->state().streamReady; }));
        // This accepted call sets a baseline of libx264, fallback true and 25 fps. A rejected
        // second call must leave precisely these values, which differ from what the row passes in.
        f->wrapper->SetStreamEncoderInfo(QStringLiteral("libx264"), true, 25);
        QVERIFY(f->server.waitForCount("stream_metadata", 1));

        f->wrapper->SetStreamEncoderInfo(encoder, false, fps);
        const QJsonObject expected = sentFps ? QJsonObject{{"type", "stream_metadata"}, {"encoder", encoder},
                                                           {"encoder_fallback", false}, {"fps", sentFps}}
                                             : QJsonObject{{"type", "stream_metadata"}, {"encoder", "libx264"},
                                                           {"encoder_fallback", true}, {"fps", 25}};
        QCOMPARE(f->state().streamMetadata, expected);
        QVERIFY(f->tickAndExchange()); // the first heartbeat carries the metadata again
        // The baseline call sends one message and the heartbeat another, which makes 2. An
        // accepted second call sends its own in between, which makes 3.
        QVERIFY(f->server.waitForCount("stream_metadata", sentFps ? 3 : 2));
        QJsonObject last = f->server.lastOf("stream_metadata");
        // These three fields are added when the metadata is sent and are not part of the stored
        // object, so they are removed before the two are compared.
        for (const char* key : {"nickname", "session", "stream_revision"})
            last.remove(QLatin1String(key));
        QCOMPARE(last, expected);
    }

    void metadataBeforeApprovalIsOnlyStored()
    {
        QVERIFY(f->connectAs(QStringLiteral("alice")));
        f->wrapper->SetStreamEncoderInfo(QStringLiteral("libx264"), false, 30);
        QVERIFY(!f->state().streamMetadata.isEmpty());
        // The exchange with the server completes before the count is read, so a count of zero
        // means that neither the call nor the heartbeat sent the metadata.
        QVERIFY(f->tickAndExchange());
        QCOMPARE(f->server.countOf("stream_metadata"), 0);
        f->wrapper->StartStream(30, 20, 800); // a start forgets the metadata of the last stream
        QVERIFY(f->state().streamMetadata.isEmpty());
    }

    void stopIsApprovedAndEndsTheStreamTransport()
    {
        QVERIFY(f->connectAs(QStringLiteral("alice")));
        f->wrapper->StartStream(30, 20, 800);
        QVERIFY(QTest::qWaitFor([&] { return f->state().streamReady; }));
        const QString startId = f->state().pendingRequestId;
        f->wrapper->StopStream();
        // Nothing is awaited between StopStream and these checks: the call itself must clear the
        // flags, drop the transport and reset the port, without depending on the server's reply.
        QVERIFY(!f->state().streamReady && !f->state().streamRequested);
        QVERIFY(!f->state().streamTransport);
        QCOMPARE(f->state().streamPort, quint16(0));
        QVERIFY(f->state().pendingRequestId != startId);
        QVERIFY(f->server.waitForCount("stop_stream", 1));
        const QJsonObject stop = f->server.lastOf("stop_stream");
        QCOMPARE(stop.value("request_id").toString(), f->state().pendingRequestId);
        // Starts and stops draw from one counter. The start took revision 1, so this stop takes 2.
        QCOMPARE(stop.value("stream_revision"), QJsonValue(QStringLiteral("2")));
        QVERIFY(f->settle());
        QVERIFY(f->state().pendingStreamControl.isEmpty());
        // Once the stop is approved, ticks must not resend it. The short wait gives an unwanted
        // extra datagram time to arrive before the count is read.
        f->tick();
        f->tick();
        QTest::qWait(20);
        QCOMPARE(f->server.countOf("stop_stream"), 1);
    }

    void unapprovedStartIsGivenUpOnTheEleventhTick()
    {
        // With both approvals switched off, the start and the stop that follows it stay pending,
        // and the ticks alone move their resend counts.
        f->server.approveStreamStart = false;
        f->server.approveStreamStop = false;
        f->server.usersListInAcks = false;
        QVERIFY(f->connectAs(QStringLiteral("alice")));
        f->events.clear();
        f->wrapper->StartStream(30, 20, 800);
        const QString id = f->state().pendingRequestId;
        for (int i = 1; i <= 10; ++i)
            QVERIFY(f->tickAndExchange());
        // StartStream sends once and each of the ten ticks resends, which makes 11 messages. They
        // share one request id, so an approval of any copy would still match the pending request.
        QVERIFY(f->server.waitForCount("start_stream", 11));
        for (const auto& start : f->server.receivedOfType("start_stream"))
            QCOMPARE(start.message.value("request_id").toString(), id);
        QVERIFY(f->events.isEmpty());

        // The eleventh tick sends no further start. It reports the error, withdraws the request
        // and issues a stop, so the server is not left with a start that the client has abandoned.
        QVERIFY(f->tickAndExchange());
        QCOMPARE(f->events, QStringList{"StreamError " + NotApproved});
        QVERIFY(!f->state().streamRequested);
        QVERIFY(f->server.waitForCount("stop_stream", 1));

        // The stop that follows is resent ten times and then dropped without a word.
        for (int i = 1; i <= 12; ++i)
            QVERIFY(f->tickAndExchange());
        // The stop sent on giving up plus ten resends makes 11. The loop runs twelve ticks, so the
        // last two show that the stop has been dropped and that the start does not come back.
        QVERIFY(f->server.waitForCount("stop_stream", 11));
        QTest::qWait(20);
        QCOMPARE(f->server.countOf("stop_stream"), 11);
        QCOMPARE(f->server.countOf("start_stream"), 11);
        QVERIFY(f->state().pendingStreamControl.isEmpty());
        QCOMPARE(f->events.size(), 1);
    }

    void streamChannelThatCannotOpenStopsTheStream()
    {
        LogCapture log;
        // The server's own approval would arrive before the descriptors run out, so it is switched
        // off and a handmade one is sent at the right moment.
        f->server.approveStreamStart = false;
        QVERIFY(f->connectAs(QStringLiteral("alice")));
        f->events.clear();
        f->wrapper->StartStream(30, 20, 800);
        QVERIFY(f->server.waitForCount("start_stream", 1));
        {
            // While this object lives no new socket can be opened, so handling the approval fails
            // at the bind. The start is sent before the block, and the block ends before the later
            // exchanges so that they run with descriptors available again.
            DescriptorsExhausted exhausted;
            QVERIFY(exhausted.ok);
            f->sendToClient(QJsonObject{{"type", "start_stream_approve"},
                                        {"request_id", f->state().pendingRequestId},
                                        {"port", 40000}});
            QVERIFY(QTest::qWaitFor([&] { return !f->events.isEmpty(); }));
        }
        QCOMPARE(f->events, QStringList{"StreamError " + NoChannel});
        // The failure undoes the whole start: port 40000 from the approval is not kept, and the
        // server is told through a stop_stream.
        QVERIFY(!f->state().streamTransport && !f->state().streamReady && !f->state().streamRequested);
        QCOMPARE(f->state().streamPort, quint16(0));
        QVERIFY(f->server.waitForCount("stop_stream", 1));
        QVERIFY(log.contains("Failed to bind socket"));
    }

    void startAndStopReplaceEachOther()
    {
        f->server.approveStreamStart = false;
        f->server.approveStreamStop = false;
        QVERIFY(f->connectAs(QStringLiteral("alice")));
        f->wrapper->StartStream(30, 20, 800);
        const QJsonObject pendingStart = f->state().pendingStreamControl;
        // A second start while one is pending changes nothing. Its different values do not reach
        // the pending message, and the revision stays at 1.
        f->wrapper->StartStream(60, 1, 1);
        QCOMPARE(f->state().pendingStreamControl, pendingStart);
        QCOMPARE(f->state().streamRevision, quint64(1));

        f->wrapper->StopStream();
        const QString stopId = f->state().pendingRequestId;
        f->wrapper->StartStream(30, 20, 800); // replaces the pending stop
        QCOMPARE(f->state().pendingStreamControl.value("type").toString(), QStringLiteral("start_stream"));
        // The revisions run 1 for the first start, 2 for the stop and 3 for this start; the
        // ignored start in between took none.
        QCOMPARE(f->state().streamRevision, quint64(3));
        // This is a late answer to the stop that was just replaced. Accepting it would clear the
        // pending start, which would then no longer be resent.
        f->sendToClient(QJsonObject{{"type", "stop_stream_approve"}, {"request_id", stopId}});
        QVERIFY(f->settle());
        QCOMPARE(f->state().pendingStreamControl.value("type").toString(), QStringLiteral("start_stream"));

        // A stop approval matches only while no start is requested.
        f->wrapper->StopStream();
        // With no start requested the id still has to match: "other" leaves the stop pending, and
        // the current id below clears it.
        f->sendToClient(QJsonObject{{"type", "stop_stream_approve"}, {"request_id", "other"}});
        QVERIFY(f->settle());
        QVERIFY(!f->state().pendingStreamControl.isEmpty());
        f->sendToClient(QJsonObject{{"type", "stop_stream_approve"}, {"request_id", f->state().pendingRequestId}});
        QVERIFY(f->settle());
        QVERIFY(f->state().pendingStreamControl.isEmpty());
    }

    void invalidApprovalsLeaveTheStartPending_data()
    {
        QTest::addColumn<QJsonValue>("port");
        QTest::addColumn<bool>("rightId");
        // A port must be a whole JSON number from 1 to 65535. A plain cast to 16 bits would turn
        // 70000 into 4464 and -1 into 65535, and truncation would turn 5000.5 into 5000, so the
        // range and the fraction have to be checked before converting.
        QTest::newRow("port 0") << QJsonValue(0) << true;
        QTest::newRow("port 70000") << QJsonValue(70000) << true;
        QTest::newRow("negative port") << QJsonValue(-1) << true;
        QTest::newRow("port absent") << QJsonValue(QJsonValue::Undefined) << true;
        QTest::newRow("port as text") << QJsonValue("5000") << true;
        QTest::newRow("huge port") << QJsonValue(1e300) << true;
        QTest::newRow("fractional port") << QJsonValue(5000.5) << true;
        // The port is valid in this row, so the wrong id alone has to cause the rejection.
        QTest::newRow("other request id") << QJsonValue(40000) << false;
    }

    void invalidApprovalsLeaveTheStartPending()
    {
        QFETCH(QJsonValue, port);
        QFETCH(bool, rightId);
        f->server.approveStreamStart = false;
        QVERIFY(f->connectAs(QStringLiteral("alice")));
        f->events.clear();
        f->wrapper->StartStream(30, 20, 800);
        QJsonObject approval{{"type", "start_stream_approve"},
                             {"request_id", rightId ? f->state().pendingRequestId : QStringLiteral("other")}};
        // An undefined value stands for a missing field, so the key is left out of the message
        // altogether.
        if (!port.isUndefined())
            approval.insert("port", port);
        f->sendToClient(approval);
        QVERIFY(f->settle());
        QVERIFY(f->events.isEmpty());
        QVERIFY(!f->state().streamTransport);
        // A malformed approval is ignored and not taken as a refusal: no error is raised, and the
        // start stays pending so that a proper approval can still complete it.
        QVERIFY(f->state().streamRequested && !f->state().pendingStreamControl.isEmpty());
    }

    void repeatedApprovalIsIgnoredAndApprovalWithoutRequestToo()
    {
        QVERIFY(f->connectAs(QStringLiteral("alice")));
        f->events.clear();
        // The port is valid, so this message must be turned away for lack of a request, even
        // though its id is empty.
        f->sendToClient(QJsonObject{{"type", "start_stream_approve"}, {"request_id", ""}, {"port", 40000}});
        QVERIFY(f->settle());
        QVERIFY(!f->state().streamTransport); // nothing was requested

        f->wrapper->StartStream(30, 20, 800);
        QVERIFY(QTest::qWaitFor([&] { return f->state().streamReady; }));
        const quint16 localPort = f->state().streamTransport->localPort();
        // The id is right but the port differs from the first approval. An unchanged local port
        // shows that the socket was not reopened, and the stream port must stay the one approved
        // first.
        f->sendToClient(QJsonObject{{"type", "start_stream_approve"}, {"request_id", f->state().pendingRequestId},
                                    {"port", 40001}});
        QVERIFY(f->settle());
        QCOMPARE(f->events, QStringList{"StreamReady"});
        QCOMPARE(f->state().streamTransport->localPort(), localPort);
        QCOMPARE(f->state().streamPort, f->server.members.value("alice").streamPort);
    }

    void stopWhileIdleIsLocalOnly()
    {
        // The flag is set by hand without a connection. StopStream must still clear it, but with
        // no server to tell it uses up no revision and leaves nothing pending.
        f->arrange().streamRequested = true;
        f->wrapper->StopStream();
        QVERIFY(!f->state().streamRequested);
        QCOMPARE(f->state().streamRevision, quint64(0));
        QVERIFY(f->state().pendingStreamControl.isEmpty());
        f->wrapper->StartStream(30, 20, 800); // not connected: nothing
        QVERIFY(!f->state().streamRequested);
    }

    void disconnectEndsOwnStreamAndWatching()
    {
        const quint16 port = connectWithStreamingBob();
        QVERIFY(port);
        f->wrapper->StartStream(30, 20, 800);
        QVERIFY(QTest::qWaitFor([&] { return f->state().streamReady; }));
        // Alice now publishes and watches at once, each over its own transport, so one disconnect
        // has to end both.
        f->wrapper->JoinStream(QStringLiteral("bob"));
        QVERIFY(f->state().watchTransport);
        const quint64 revision = f->state().streamRevision;
        f->wrapper->DisconnectFromServer();
        QVERIFY(!f->state().streamTransport && !f->state().watchTransport);
        QVERIFY(!f->state().streamReady && !f->state().streamRequested);
        QVERIFY(f->state().watchedStreamers.isEmpty() && f->state().clients.isEmpty());
        QCOMPARE(f->state().streamRevision, revision); // kept over sessions
    }

    void watchingAcceptsTheStreamersPortOnly()
    {
        const quint16 bobPort = connectWithStreamingBob();
        QVERIFY(bobPort);
        f->addScriptedMember(QStringLiteral("carol"));
        QVERIFY(f->server.startScriptedStream(QStringLiteral("carol"), QStringLiteral("s-carol")));
        // Carol's stream must be known to alice before the join. Her port is then refused because
        // she is not watched, not because her stream is unknown.
        QVERIFY(QTest::qWaitFor([&] { return f->state().clients.value("carol").isStreaming; }));

        f->wrapper->JoinStream(QStringLiteral("bob"));
        Udp_Transport* watch = f->state().watchTransport;
        QVERIFY(watch);
        // The watch transport sends to the server's main port but also receives from bob's stream
        // port, so its accepted ports hold more than its peer.
        QCOMPARE(watch->peerPort, f->server.port());
        QCOMPARE(watch->allowedPorts, (QSet<quint16>{f->server.port(), bobPort}));
        QVERIFY(f->server.waitForCount("join_stream", 1));
        const FakeUdpServer::Received join = f->server.receivedOfType("join_stream").first();
        // The join has to leave from the watch socket, since that is the socket on which the video
        // is expected.
        QCOMPARE(join.fromPort, watch->localPort());
        QCOMPARE(join.message.value("streamer_nickname").toString(), QStringLiteral("bob"));

        // Video relayed from bob's port reaches the dispatcher; carol's port does not.
        QSignalSpy spy(watch, &Udp_Transport::DataReceived);
        f->server.relayVideo(QStringLiteral("bob"), QJsonObject{{"frameId", 1}, {"video", "AAAA"}});
        QVERIFY(QTest::qWaitFor([&] { return spy.size() == 1; }));
        const QJsonObject relayed = QJsonDocument::fromJson(spy.first().at(0).toByteArray()).object();
        QCOMPARE(relayed.value("stream_id").toString(), QStringLiteral("s-bob"));
        spy.clear();
        // The absence of a datagram is proved by order: carol's goes first, then a marker from the
        // accepted server port. When the marker arrives as the only signal, carol's datagram was
        // dropped and is not merely late.
        f->server.sendFromStreamPort(QStringLiteral("carol"), QStringLiteral("alice"), "from carol");
        f->server.sendRawToEndpoint(f->server.address(), watch->localPort(), "marker");
        QVERIFY(QTest::qWaitFor([&] { return !spy.isEmpty(); }));
        QCOMPARE(spy.size(), 1);
        QCOMPARE(spy.first().at(0).toByteArray(), QByteArray("marker"));

        // Every tick repeats the join of each watched streamer on the watch transport.
        f->tick();
        QVERIFY(f->server.waitForCount("join_stream", 2));
        QCOMPARE(f->server.receivedOfType("join_stream").last().fromPort, watch->localPort());

        f->wrapper->LeaveStream(QStringLiteral("bob"));
        QVERIFY(f->server.waitForCount("leave_stream", 1));
        QCOMPARE(f->server.lastOf("leave_stream").value("streamer_nickname").toString(), QStringLiteral("bob"));
        // Leaving takes bob's port out at once but keeps the server port. The same marker method
        // then shows that video still under way from bob is refused.
        QCOMPARE(watch->allowedPorts, QSet<quint16>{f->server.port()});
        spy.clear();
        f->server.sendFromStreamPort(QStringLiteral("bob"), QStringLiteral("alice"), "late video");
        f->server.sendRawToEndpoint(f->server.address(), watch->localPort(), "marker");
        QVERIFY(QTest::qWaitFor([&] { return !spy.isEmpty(); }));
        QCOMPARE(spy.size(), 1);
        QCOMPARE(f->state().watchTransport, watch); // stays open until the session ends
    }

    void sessionEndingInsideTheWatchTransportsOwnReadIsSafe()
    {
        QVERIFY(connectWithStreamingBob());
        f->wrapper->JoinStream(QStringLiteral("bob"));
        // The transport is deleted during this test, so a QPointer is used, which turns null at
        // that moment where a raw pointer would dangle.
        QPointer<Udp_Transport> watch = f->state().watchTransport;
        QVERIFY(watch);
        const quint16 port = watch->localPort();
        // Both wait in the watch socket; the first ends the session from within its read loop.
        f->server.sendRawToEndpoint(f->server.address(), port,
                                    compactJson({{"type", "user_disconnected"}, {"nickname", "alice"}}));
        f->server.sendRawToEndpoint(f->server.address(), port,
                                    compactJson({{"type", "user_connected"}, {"nickname", "mallory"}}));
        QVERIFY(QTest::qWaitFor([&] { return !f->state().connected; }));
        // The state lets go of the transport when the session ends, while the object itself lives
        // on until its read loop has returned. Deleting it at once would destroy it underneath
        // that loop.
        QVERIFY(!f->state().watchTransport);
        QVERIFY(QTest::qWaitFor([&] { return watch.isNull(); })); // deleted once its loop returned
        // The second datagram was already queued when the session ended. It must not add a member
        // to the cleared session or cause a second Disconnected event.
        QVERIFY(!f->state().clients.contains("mallory"));
        QCOMPARE(f->events.filter("Disconnected").size(), 1);
        QVERIFY(f->connectAs(QStringLiteral("alice"))); // and the next session starts normally
    }

    void sharedStreamPortsAndTheServerPortStayAccepted()
    {
        QVERIFY(f->connectAs(QStringLiteral("alice")));
        const int server = f->server.port();
        // No user_connected is sent for these names; started_stream alone creates their records.
        // Bob and carol share port 41000, and dave streams from the server's own port.
        for (const auto& [name, port] : QList<QPair<QString, int>>{{"bob", 41000}, {"carol", 41000}, {"dave", server}})
            f->sendToClient(QJsonObject{{"type", "started_stream"}, {"nickname", name}, {"stream_id", name + "-1"},
                                        {"port", port}});
        QVERIFY(f->settle());
        for (const char* name : {"bob", "carol", "dave"})
            f->wrapper->JoinStream(QLatin1String(name));
        // Three watched streams give two accepted ports. A port may go only when no other watched
        // stream uses it: 41000 outlives bob because of carol and goes when she is left, while the
        // server port stays even after dave.
        QCOMPARE(f->state().watchTransport->allowedPorts, (QSet<quint16>{quint16(server), 41000}));
        f->wrapper->LeaveStream(QStringLiteral("bob"));
        QVERIFY(f->state().watchTransport->allowedPorts.contains(41000));
        f->wrapper->LeaveStream(QStringLiteral("carol"));
        QVERIFY(!f->state().watchTransport->allowedPorts.contains(41000));
        f->wrapper->LeaveStream(QStringLiteral("dave"));
        QCOMPARE(f->state().watchTransport->allowedPorts, QSet<quint16>{quint16(server)});
        QVERIFY(f->server.waitForCount("leave_stream", 3));
    }

    void joinNeedsAConnectedStreamingMember()
    {
        QVERIFY(f->connectAs(QStringLiteral("alice")));
        f->sendToClient(QJsonObject{{"type", "user_connected"}, {"nickname", "bob"}});
        QVERIFY(f->settle());
        f->wrapper->JoinStream(QStringLiteral("bob"));     // not streaming
        f->wrapper->JoinStream(QStringLiteral("nobody"));  // unknown
        QVERIFY(!f->state().watchTransport);
        QVERIFY(f->state().watchedStreamers.isEmpty());

        f->sendToClient(QJsonObject{{"type", "started_stream"}, {"nickname", "bob"}, {"stream_id", "b"}, {"port", 41000}});
        QVERIFY(f->settle());
        f->wrapper->JoinStream(QStringLiteral("bob"));
        // Joining again sends the request again, but the set of watched streamers keeps one entry.
        f->wrapper->JoinStream(QStringLiteral("bob"));
        QVERIFY(f->server.waitForCount("join_stream", 2));
        QCOMPARE(f->state().watchedStreamers, QSet<QString>{"bob"});

        // Metrics are planted for a member who is not watched. Leaving such a member still clears
        // them, although no message goes out.
        f->arrange().audioMetrics.insert(QStringLiteral("carol"), {});
        f->wrapper->LeaveStream(QStringLiteral("carol")); // not watched: nothing sent
        QVERIFY(!f->state().audioMetrics.contains("carol"));
        f->wrapper->LeaveStream(QStringLiteral("bob"));
        QVERIFY(f->server.waitForCount("leave_stream", 1));
        QTest::qWait(20);
        QCOMPARE(f->server.countOf("leave_stream"), 1);

        f->wrapper->DisconnectFromServer();
        // Bob is put back as a streaming member by hand, so the missing connection is the one
        // reason left for the join to be refused.
        f->arrange().clients.insert(QStringLiteral("bob"), ClientInfo{true, false, "b", 41000, 30, 25, 1472});
        f->wrapper->JoinStream(QStringLiteral("bob")); // not connected
        QVERIFY(!f->state().watchTransport);
    }

    void startedStreamRules_data()
    {
        QTest::addColumn<QJsonObject>("message");
        QTest::addColumn<QStringList>("events");
        const QJsonObject base{{"type", "started_stream"}, {"nickname", "bob"}, {"stream_id", "b1"}, {"port", 41000}};
        // A valid frame rate is reported twice: before UserStartedStream, and again after the
        // encoder info as part of the metadata. A message without a rate yields neither report.
        QTest::newRow("same stream refreshes")
            << with(base, "fps", 30) << QStringList{"StreamTargetFps bob 30", "UserStartedStream bob",
                                                    "StreamEncoderInfo bob '' false", "StreamTargetFps bob 30"};
        // A changed stream id or a changed port is enough to count as a new stream. These rows
        // carry no frame rate, so the 0 reported between stop and start is a reset and not a value
        // from the message.
        QTest::newRow("new stream id stops the old one first")
            << with(base, "stream_id", "b2") << QStringList{"UserStoppedStream bob", "StreamTargetFps bob 0",
                                                           "UserStartedStream bob", "StreamEncoderInfo bob '' false"};
        QTest::newRow("new port stops the old one first")
            << with(base, "port", 41001) << QStringList{"UserStoppedStream bob", "StreamTargetFps bob 0",
                                                       "UserStartedStream bob", "StreamEncoderInfo bob '' false"};
        QTest::newRow("fps 60 and an encoder")
            << with(with(with(base, "fps", 60), "encoder", "h264_qsv"), "encoder_fallback", true)
            << QStringList{"StreamTargetFps bob 60", "UserStartedStream bob", "StreamEncoderInfo bob 'h264_qsv' true",
                           "StreamTargetFps bob 60"};
        // Only the metadata part is dropped, as the name differs in letter case. The first report
        // of 60 and the start itself remain, while the encoder info and the second report are
        // missing.
        QTest::newRow("unknown encoder ignores the metadata part")
            << with(with(base, "fps", 60), "encoder", "Libx264")
            << QStringList{"StreamTargetFps bob 60", "UserStartedStream bob"};
        QTest::newRow("without nickname nothing")
            << QJsonObject{{"type", "started_stream"}, {"stream_id", "b3"}, {"port", 1}} << QStringList{};
    }

    void startedStreamRules()
    {
        QFETCH(QJsonObject, message);
        QFETCH(QStringList, events);
        QVERIFY(f->connectAs(QStringLiteral("alice")));
        f->sendToClient(QJsonObject{{"type", "started_stream"}, {"nickname", "bob"}, {"stream_id", "b1"}, {"port", 41000}});
        QVERIFY(f->settle());
        // Bob is watched before the message arrives, so the test can tell a refresh, which keeps
        // the watch, from a restart, which ends it and sends leave_stream.
        f->wrapper->JoinStream(QStringLiteral("bob"));
        f->events.clear();
        f->sendToClient(message);
        QVERIFY(f->settle());
        QCOMPARE(f->events, events);
        const bool restarted = events.contains("UserStoppedStream bob");
        QCOMPARE(f->state().watchedStreamers.contains("bob"), !restarted); // a restarted stream is left
        if (restarted)
            QVERIFY(f->server.waitForCount("leave_stream", 1));
    }

    void stoppedStreamResetsTheRecordAndKeepsTheMute()
    {
        LogCapture log;
        QVERIFY(f->connectAs(QStringLiteral("alice")));
        f->sendToClient(QJsonObject{{"type", "user_connected"}, {"nickname", "bob"}});
        // The announced values differ from the defaults 30, 25 and 1472, so the checks after the
        // stop can tell a reset record from an untouched one.
        f->sendToClient(QJsonObject{{"type", "started_stream"}, {"nickname", "bob"}, {"stream_id", "b1"}, {"port", 41000},
                                    {"fps", 5}, {"quality", 1}, {"maxPacketSize", 9}});
        QVERIFY(f->settle());
        // The mute belongs to the member and not to the stream, so it must survive the reset of
        // the stream fields.
        f->wrapper->SetUserMuted(QStringLiteral("bob"), true);
        f->events.clear();
        f->sendToClient(QJsonObject{{"type", "stopped_stream"}, {"nickname", "bob"}});
        f->sendToClient(QJsonObject{{"type", "stopped_stream"}, {"nickname", "zed"}});
        QVERIFY(f->settle());
        QCOMPARE(f->events, (QStringList{"UserStoppedStream bob", "UserStoppedStream zed"}));
        const ClientInfo bob = f->state().clients.value("bob");
        QVERIFY(!bob.isStreaming && bob.muted);
        QVERIFY(bob.streamId.isEmpty());
        QCOMPARE(bob.streamPort, quint16(0));
        QCOMPARE(bob.fps, 30);
        QCOMPARE(bob.quality, 25);
        QCOMPARE(bob.maxPacketSize, 1472);
        QVERIFY(f->state().clients.contains("zed")); // an unknown streamer gets a default record
        // The expected log line contains the handler's full signature, so renaming the handler or
        // changing its parameter breaks this check.
        QVERIFY(log.contains("[void Udp_Wrapper::handleStoppedStream(const QJsonObject&)] — User bob stopped stream"));
    }

    void streamMetadataRules_data()
    {
        QTest::addColumn<QJsonObject>("message");
        QTest::addColumn<QStringList>("events");
        const QJsonObject base{{"type", "stream_metadata"}, {"nickname", "bob"}, {"stream_id", "b1"},
                               {"encoder", "h264_amf"}, {"fps", 144}};
        QTest::newRow("valid") << base << QStringList{"StreamEncoderInfo bob 'h264_amf' false", "StreamTargetFps bob 144"};
        // A received rate outside the range is left out, not clamped: 145 gives no rate event,
        // while the encoder is still reported. SetStreamEncoderInfo treats its own input
        // differently and clamps 500 to 144.
        QTest::newRow("fps out of range") << with(base, "fps", 145) << QStringList{"StreamEncoderInfo bob 'h264_amf' false"};
        // An empty encoder name is accepted and reported as empty, unlike an unknown one, which
        // discards the whole message together with its valid rate.
        QTest::newRow("empty encoder") << with(base, "encoder", "")
                                       << QStringList{"StreamEncoderInfo bob '' false", "StreamTargetFps bob 144"};
        QTest::newRow("unknown encoder") << with(base, "encoder", "H264_AMF") << QStringList{};
        // Bob's current stream is b1, so metadata naming b0 belongs to another stream and must not
        // alter this one.
        QTest::newRow("other stream") << with(base, "stream_id", "b0") << QStringList{};
        QTest::newRow("not streaming") << with(base, "nickname", "carol") << QStringList{};
        QTest::newRow("unknown member") << with(base, "nickname", "zed") << QStringList{};
    }

    void streamMetadataRules()
    {
        QFETCH(QJsonObject, message);
        QFETCH(QStringList, events);
        QVERIFY(f->connectAs(QStringLiteral("alice")));
        // Carol is a member without a stream and zed is not in the room at all, which gives the
        // last two rows their separate reasons for being ignored.
        f->sendToClient(QJsonObject{{"type", "user_connected"}, {"nickname", "carol"}});
        f->sendToClient(QJsonObject{{"type", "started_stream"}, {"nickname", "bob"}, {"stream_id", "b1"}, {"port", 41000}});
        QVERIFY(f->settle());
        f->events.clear();
        f->sendToClient(message);
        QVERIFY(f->settle());
        QCOMPARE(f->events, events);

        // While not connected the message is not taken at all.
        f->arrange().connected = false;
        f->events.clear();
        // The message goes straight into the dispatcher and not through a socket, so its effect
        // would show at once and no settling is needed.
        UdpWrapperTestAccess::dispatch(*f->wrapper, QJsonDocument(message).toJson());
        QVERIFY(f->events.isEmpty());
        f->arrange().connected = true;
    }

    void realStreamerReachesARealWatcherThroughItsPort()
    {
        SessionFixture watcher;
        QVERIFY(watcher.start());
        // The second fixture is pointed at the first one's server before it connects, so two real
        // wrappers meet in one room.
        watcher.wrapper->SetServer(f->server.address(), f->server.port());
        QVERIFY(f->connectAs(QStringLiteral("alice")));
        QVERIFY(watcher.connectAs(QStringLiteral("bob")));

        f->wrapper->StartStream(30, 20, 800);
        QVERIFY(QTest::qWaitFor([&] { return watcher.state().clients.value("alice").isStreaming; }));
        const quint16 alicePort = f->state().streamPort;
        QCOMPARE(watcher.state().clients.value("alice").streamPort, alicePort);
        watcher.wrapper->JoinStream(QStringLiteral("alice"));
        QVERIFY(f->server.waitForCount("join_stream", 1));

        // The spy has to be attached before the video is sent, or the signal could be missed.
        QSignalSpy spy(watcher.state().watchTransport, &Udp_Transport::DataReceived);
        const QJsonObject video{{"type", "video_data"}, {"nickname", "alice"}, {"session", f->state().session},
                                {"frameId", 7}, {"fragmentIndex", 0}, {"totalFragments", 1}, {"isKeyFragment", true},
                                {"timestamp", 1}, {"video", "AAEC"}, {"stream_revision", "1"}};
        // The video leaves through alice's stream transport without a stream id. The received copy
        // must carry the id from the watcher's record, which shows that it was added on the way.
        f->state().streamTransport->SendMessage(compactJson(video));
        QVERIFY(QTest::qWaitFor([&] { return spy.size() == 1; }));
        const QJsonObject got = QJsonDocument::fromJson(spy.first().at(0).toByteArray()).object();
        QCOMPARE(got.value("frameId"), QJsonValue(7));
        QCOMPARE(got.value("stream_id").toString(), watcher.state().clients.value("alice").streamId);

        // The watcher never calls LeaveStream; news of alice's stop alone must end the watch.
        f->wrapper->StopStream();
        QVERIFY(QTest::qWaitFor([&] { return !watcher.state().clients.value("alice").isStreaming; }));
        QVERIFY(watcher.state().watchedStreamers.isEmpty());
    }
};

// The class with Q_OBJECT is declared in a .cpp, so the moc output has to be included after it,
// under this source file's base name.
QUORLANE_GUILESS_TEST_MAIN(TestUdpWrapperStreams)
#include "tst_udp_wrapper_streams.moc"
