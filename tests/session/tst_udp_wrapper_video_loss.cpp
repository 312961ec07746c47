#include "session_fixture.h"
#include "tests/support/test_main.h"

#include <QDeadlineTimer>
#include <QUdpSocket>

#include <map>

using testsupport::FakeUdpServer;

namespace {

constexpr int Frames = 150;        // five seconds at 30 frames per second
constexpr int FragmentsPerFrame = 10;
constexpr qint64 FrameIntervalMs = 33;
constexpr qint64 AskAfterMs = 10;  // the viewer asks for what is missing of a frame this long after it began
constexpr qint64 AskAgainMs = 30;
constexpr qint64 ForgetAfterMs = 200;
constexpr qint64 DeadlineMs = 120;

struct ViewerFrame
{
    int total = 0;
    QSet<int> received;
    qint64 firstArrivalMs = 0;
    qint64 lastAskedMs = -1000;
};

} // namespace

// A stream from alice to bob through the fake server, which loses 5 % of the video datagrams and
// of the repair requests on their way in and again on their way out, chosen by a seeded
// generator. Both clients run on one hand-driven clock, one millisecond per step, and the network
// is let settle between steps, so the run is the same every time. Bob plays the viewer: a frame
// still incomplete 10 ms after its first fragment came is asked for again every 30 ms.
class TestUdpWrapperVideoLoss : public QObject
{
    Q_OBJECT

private slots:
    void fragmentsArriveOrAreRepairedWithin120ms()
    {
        SessionFixture alice;
        SessionFixture bob;
        QVERIFY(alice.start());
        QVERIFY(bob.start());
        FakeUdpServer& server = alice.server;
        bob.wrapper->SetServer(server.address(), server.port());
        QVERIFY(alice.connectAs(QStringLiteral("alice")));
        QVERIFY(bob.connectAs(QStringLiteral("bob")));
        alice.wrapper->StartStream(30, 20, 800);
        QVERIFY(QTest::qWaitFor([&] { return alice.state().streamReady && bob.state().clients.value("alice").isStreaming; }));
        bob.wrapper->JoinStream(QStringLiteral("alice"));
        QVERIFY(server.waitForCount("join_stream", 1));
        QVERIFY(alice.settle() && bob.settle());
        UdpWrapperTestAccess::holdPacer(*alice.wrapper);

        FakeUdpServer::Faults loss;
        loss.types = {"video_data", "video_nack", "video_source_nack"};
        loss.dropIncoming = 0.05;
        loss.dropOutgoing = 0.05;
        loss.seed = 20240611;
        server.setFaults(loss);

        // What each socket wrote, what the server read from each port, what each client handled.
        QHash<quint16, int> serverRead;
        int aliceStreamWrites = 0;
        int bobWatchWrites = 0;
        int bobWatchHandled = 0;
        qint64 t = 0;
        std::map<quint64, qint64> sentAt;    // (frame << 16 | index) -> ms
        std::map<quint64, qint64> arrivedAt; // first arrival
        std::map<quint32, ViewerFrame> viewer;
        int requests = 0;
        QObject scope; // ends the connections below before the state they write goes
        connect(&server, &FakeUdpServer::datagramReceived, &scope,
                [&](const FakeUdpServer::Received& d) { ++serverRead[d.fromPort]; });
        Udp_Transport* aliceStream = alice.state().streamTransport;
        Udp_Transport* bobWatch = bob.state().watchTransport;
        connect(aliceStream->socket, &QUdpSocket::bytesWritten, &scope, [&] { ++aliceStreamWrites; });
        connect(bobWatch->socket, &QUdpSocket::bytesWritten, &scope, [&] { ++bobWatchWrites; });
        connect(bobWatch, &Udp_Transport::DataReceived, &scope, [&] { ++bobWatchHandled; });
        const quint16 aliceStreamPort = aliceStream->localPort();
        const quint16 bobWatchPort = bobWatch->localPort();
        const quint16 aliceMainPort = alice.clientPort();
        serverRead.clear();
        const int aliceMainBefore = alice.clientReceived.value(aliceMainPort);
        const int serverToAliceBefore = server.sentTo(aliceMainPort);
        const int serverToBobBefore = server.sentTo(bobWatchPort);

        auto quiet = [&] {
            return serverRead.value(aliceStreamPort) == aliceStreamWrites && serverRead.value(bobWatchPort) == bobWatchWrites &&
                   bobWatchHandled == server.sentTo(bobWatchPort) - serverToBobBefore &&
                   alice.clientReceived.value(aliceMainPort) - aliceMainBefore == server.sentTo(aliceMainPort) - serverToAliceBefore;
        };
        auto settle = [&] {
            const QDeadlineTimer deadline(5000);
            while (!quiet() && !deadline.hasExpired())
                QCoreApplication::processEvents();
            return quiet();
        };

        const qint64 start = alice.now;
        connect(bob.wrapper.get(), &Udp_Wrapper::VideoReceived, &scope,
                [&](const QString&, const QByteArray&, uint32_t frame, uint16_t index, uint16_t total, uint8_t, qlonglong) {
                    bob.wrapper->ReleaseVideoInFlight();
                    arrivedAt.try_emplace(VideoSendCache::keyOf(frame, index), t);
                    ViewerFrame& v = viewer[frame];
                    if (v.received.isEmpty())
                        v.firstArrivalMs = t;
                    v.total = total;
                    v.received.insert(index);
                });

        const qint64 end = Frames * FrameIntervalMs + 2 * DeadlineMs;
        for (t = 0; t < end; ++t) {
            alice.now = bob.now = start + t;

            // The viewer asks for what is missing.
            for (auto it = viewer.begin(); it != viewer.end();) {
                ViewerFrame& v = it->second;
                if (t - v.firstArrivalMs > ForgetAfterMs) {
                    it = viewer.erase(it);
                    continue;
                }
                if (v.received.size() < v.total && t - v.firstArrivalMs >= AskAfterMs && t - v.lastAskedMs >= AskAgainMs) {
                    QList<int> missing;
                    for (int i = 0; i < v.total && missing.size() < 24; ++i) {
                        if (!v.received.contains(i))
                            missing << i;
                    }
                    bob.wrapper->RequestFragments(QStringLiteral("alice"), it->first, missing);
                    v.lastAskedMs = t;
                    ++requests;
                }
                ++it;
            }
            QVERIFY(settle());

            // The streamer: a frame every 33 ms, and one pacer step.
            if (t % FrameIntervalMs == 0 && t / FrameIntervalMs < Frames) {
                const quint32 frame = quint32(t / FrameIntervalMs) + 1;
                for (int i = 0; i < FragmentsPerFrame; ++i) {
                    sentAt.emplace(VideoSendCache::keyOf(frame, i), t);
                    alice.wrapper->SendVideo(QByteArray(800, char('a' + i)), frame, quint16(i), FragmentsPerFrame,
                                             frame % 30 == 1 ? 1 : 0, t);
                }
            }
            alice.wrapper->drainVideoSendQueue();
            QVERIFY(settle());
        }

        int onTime = 0;
        int firstTry = 0;
        for (const auto& [key, sent] : sentAt) {
            const auto arrived = arrivedAt.find(key);
            if (arrived == arrivedAt.end())
                continue;
            onTime += arrived->second - sent <= DeadlineMs ? 1 : 0;
            firstTry += arrived->second - sent <= 5 ? 1 : 0;
        }
        const double total = double(sentAt.size());
        qInfo("%d fragments: %.2f %% within %lld ms, %.2f %% without repair; %d repair requests",
              int(sentAt.size()), 100.0 * onTime / total, DeadlineMs, 100.0 * firstTry / total, requests);
        QCOMPARE(int(sentAt.size()), Frames * FragmentsPerFrame);
        QVERIFY(onTime >= 0.99 * total);
        QVERIFY(firstTry <= 0.95 * total); // the loss was real: repairs made the difference
    }
};

QUORLANE_GUILESS_TEST_MAIN(TestUdpWrapperVideoLoss)
#include "tst_udp_wrapper_video_loss.moc"
