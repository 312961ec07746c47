// Two clients talking through the stand-in server, which then goes away and comes back empty, as
// a restarted server does. Both must find their way back on their own: one session each at the
// server, the one they send under, and each hears the other again soon after the server returns,
// also when the returning server finds several copies of a client's connect waiting.
#include "audio/audio_manager.h"
#include "audio/audio_receiver_hub.h"
#include "session/pellwick_controller.h"
#include "session/udp_wrapper.h"

#include "tests/support/device_test_main.h"
#include "tests/support/pellwick_controller_test_access.h"
#include "tests/support/stand_in_server.h"
#include "tests/support/test_devices.h"
#include "tests/support/udp_wrapper_test_access.h"
#include "tests/support/voice_rig.h"

#include <QSignalSpy>
#include <QTest>

#include <QTcpSocket>
#include <QUdpSocket>

#include <memory>

using namespace testsupport;
using Access = PellwickControllerTestAccess;

namespace {

constexpr double Heard = 0.01; // RMS of speech that arrived (about -40 dBFS)
// From the server's return until each hears the other: a few seconds, and more when two loaded
// cores start both clients' audio again on PipeWire.
constexpr int BackWithinMs = 15000;

struct Client
{
    QString name;
    std::unique_ptr<Pellwick_Controller> controller;

    Pellwick_Controller& c() { return *controller; }

    void create(quint16 port, const QByteArray& mic, const QByteArray& speaker)
    {
        controller = std::make_unique<Pellwick_Controller>(nullptr, true);
        controller->setServer(QHostAddress(QHostAddress::LocalHost), port);
        emit controller->ChangeMicRequest(audioInputById(mic));
        emit controller->ChangeHeadphRequest(audioOutputById(speaker));
    }

    // An attempt is under way: the protocol object resends its "connect".
    bool attempting()
    {
        bool c = false;
        Access::onNetworkThread(*controller, [&c](Udp_Wrapper& w) { c = UdpWrapperTestAccess::state(w).connecting; });
        return c;
    }

    // The session the protocol object sends under.
    QString session()
    {
        QString s;
        Access::onNetworkThread(*controller, [&s](Udp_Wrapper& w) { s = UdpWrapperTestAccess::state(w).session; });
        return s;
    }
};

} // namespace

class TestControllerServerRestart : public QObject
{
    Q_OBJECT

    QElapsedTimer clock;
    std::unique_ptr<StandInServer> server;
    quint16 port = 0;
    Client a;
    Client b;
    TwoVoices voices{clock};
    bool ready = false;

    bool startServer()
    {
        server = std::make_unique<StandInServer>();
        return server->start(port);
    }

    // The listener's speaker carries speech before `deadline` on the test clock.
    bool hearsBefore(SourceRecorder& ear, qint64 deadline)
    {
        return QTest::qWaitFor([&] { return rmsOf(ear.latest(0, 300), 2) > Heard; },
                               int(qMax<qint64>(0, deadline - clock.elapsed())));
    }

    bool hearEachOtherBefore(qint64 deadline)
    {
        voices.aSpeaks = true;
        voices.bSpeaks = false;
        if (!hearsBefore(voices.bEar(), deadline))
            return false;
        voices.aSpeaks = false;
        voices.bSpeaks = true;
        const bool heard = hearsBefore(voices.aEar(), deadline);
        voices.bSpeaks = false;
        return heard;
    }

    // Every "connect" the server took in from `name`, by attempt.
    QSet<QString> connectAttempts(const QString& name) const
    {
        QSet<QString> ids;
        for (const FakeUdpServer::Received& r : server->udp.receivedOfType(QStringLiteral("connect")))
            if (r.message.value(QLatin1String("nickname")).toString() == name)
                ids.insert(r.message.value(QLatin1String("request_id")).toString());
        return ids;
    }

private slots:
    void initTestCase()
    {
        QUORLANE_REQUIRE_DEVICE(TwoVoices::devicesPresent(), QStringLiteral("the A and B microphones and speakers"));
        clock.start();
        QVERIFY(startServer());
        port = server->port();
        a.name = QStringLiteral("ann");
        b.name = QStringLiteral("bob");
        a.create(port, "amic", "asink");
        b.create(port, "bmic", "bsink");

        QVERIFY(voices.start());

        for (Client* client : {&a, &b}) {
            QSignalSpy approved(client->controller.get(), &Pellwick_Controller::ConnectionApproved);
            client->c().onConnectionRequest(client->name);
            QVERIFY(approved.wait(10000));
        }
        QVERIFY(hearEachOtherBefore(clock.elapsed() + 10000));
        ready = true;
    }

    void voiceComesBackAfterServerRestart_data()
    {
        QTest::addColumn<int>("outageMs");
        // The first outlasts the heartbeat's answer time-out, the second the whole back-off.
        QTest::newRow("16 s") << 16000;
        QTest::newRow("60 s") << 60000;
    }

    void voiceComesBackAfterServerRestart()
    {
        if (!ready)
            QSKIP("no devices");
        QFETCH(int, outageMs);
        QSignalSpy aLost(a.controller.get(), &Pellwick_Controller::Disconnected);
        QSignalSpy bLost(b.controller.get(), &Pellwick_Controller::Disconnected);
        QSignalSpy aBack(a.controller.get(), &Pellwick_Controller::ConnectionApproved);
        QSignalSpy bBack(b.controller.get(), &Pellwick_Controller::ConnectionApproved);

        server.reset();
        // The port stays taken while the server is away (other programs on a busy machine would
        // get it), by sockets that answer nothing and accept no connection.
        auto udpHold = std::make_unique<QUdpSocket>();
        auto tcpHold = std::make_unique<QTcpSocket>();
        QVERIFY(udpHold->bind(QHostAddress(QHostAddress::LocalHost), port));
        QVERIFY(tcpHold->bind(QHostAddress(QHostAddress::LocalHost), port));
        const qint64 returnAt = clock.elapsed() + outageMs;
        // Both notice the loss while the server is away.
        QVERIFY(QTest::qWaitFor([&] { return aLost.count() > 0 && bLost.count() > 0; }, outageMs));
        QVERIFY(QTest::qWaitFor([&] { return clock.elapsed() >= returnAt; }, outageMs));
        // It returns while both clients are resending their "connect".
        QVERIFY(QTest::qWaitFor([&] { return a.attempting() && b.attempting(); }, 30000));
        udpHold.reset();
        tcpHold.reset();
        QVERIFY(startServer());
        const qint64 back = clock.elapsed();
        // A server coming up binds its socket before it reads: here it reads only after two of the
        // clients' connect resends, so several copies of each attempt wait for it.
        QThread::msleep(1200);

        QVERIFY(QTest::qWaitFor([&] { return aBack.count() > 0 && bBack.count() > 0; }, BackWithinMs));
        QVERIFY2(hearEachOtherBefore(back + BackWithinMs),
                 qPrintable(QStringLiteral("ann %1 bob %2").arg(a.session(), b.session())));

        // One session each at the server, the one each client sends under. (A busy machine may let
        // an attempt time out before the server reads it; the next attempt then wins, as it should.)
        for (Client* client : {&a, &b}) {
            QVERIFY(server->udp.members.contains(client->name));
            QCOMPARE(client->session(), server->udp.members.value(client->name).session);
            QVERIFY(!connectAttempts(client->name).isEmpty());
        }
    }

    void cleanupTestCase()
    {
        voices.aSpeaks = false;
        voices.bSpeaks = false;
        a.controller.reset();
        b.controller.reset();
        voices.stop();
    }
};

QUORLANE_DEVICE_TEST_MAIN(TestControllerServerRestart)
#include "tst_controller_server_restart.moc"
