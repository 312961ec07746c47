/*
 * Sends real datagrams between loopback sockets and a Udp_Transport, then checks what is emitted,
 * counted, logged and kept across closing and rebinding. Sockets mostly bind to port 0, so the
 * system picks a free port, which localPort() then reports. Reception needs the event loop, hence
 * the waiting QTRY checks after each write. To show that a datagram was ignored, a test sends an
 * accepted one after it and looks at what arrived. The tests also read and set allowedPorts and
 * receiveLogCounter directly.
 */
#include "session/udp_transport.h"

#include "tests/support/log_capture.h"
#include "tests/support/test_main.h"

#include <QSignalSpy>
#include <QUdpSocket>
#include <QSignalSpy>
#include <QTest>

using testsupport::LogCapture;

namespace {

const QHostAddress Loopback(QHostAddress::LocalHost);

// A sender socket bound to a chosen local address.
std::unique_ptr<QUdpSocket> senderOn(const QHostAddress& address, quint16 port = 0)
{
    // Port 0 asks the system for a free port. DontShareAddress keeps other sockets off the pair,
    // and a null result means the bind failed.
    auto socket = std::make_unique<QUdpSocket>();
    if (!socket->bind(address, port, QAbstractSocket::DontShareAddress))
        return {};
    return socket;
}

} // namespace

// Every test builds its own transport and sockets, so no peer, port or counter carries over from
// one to the next.
class TestUdpTransport : public QObject
{
    Q_OBJECT

private slots:
    void acceptsOnlyThePeerAddressAndAllowedPorts_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("peer address, peer port") << "peer" << true;
        QTest::newRow("peer address, other port") << "otherPort" << false;
        QTest::newRow("other address, peer port") << "otherAddress" << false;
        QTest::newRow("peer address, added port") << "addedPort" << true;
    }

    void acceptsOnlyThePeerAddressAndAllowedPorts()
    {
        QFETCH(QString, source);
        QFETCH(bool, accepted);

        // 127.0.0.2 is loopback too, so the same port number can come from another address.
        auto otherAddress = senderOn(QHostAddress(QStringLiteral("127.0.0.2")));
        QVERIFY(otherAddress);
        // Takes the number the system gave otherAddress, so those two senders differ in address
        // alone. The bind fails if that number is already in use on 127.0.0.1.
        auto peer = senderOn(Loopback, otherAddress->localPort());
        QVERIFY(peer);
        auto otherPort = senderOn(Loopback);
        auto addedPort = senderOn(Loopback);
        QVERIFY(otherPort && addedPort);

        Udp_Transport transport;
        QVERIFY(transport.Bind(0));
        transport.SetPeer(Loopback, peer->localPort());
        // Must follow SetPeer, which resets the set to the peer's port alone.
        transport.allowedPorts.insert(addedPort->localPort());
        QSignalSpy spy(&transport, &Udp_Transport::DataReceived);

        QUdpSocket* from = source == "peer" ? peer.get()
                           : source == "otherPort" ? otherPort.get()
                           : source == "addedPort" ? addedPort.get()
                                                   : otherAddress.get();
        from->writeDatagram("probe", Loopback, transport.localPort());
        // A datagram from the peer afterwards marks the end: the probe was handled before it.
        peer->writeDatagram("end", Loopback, transport.localPort());
        QTRY_VERIFY(!spy.isEmpty() && spy.last().at(0).toByteArray() == "end");

        // An accepted probe gives two signals, probe and end; a dropped one leaves just end.
        QCOMPARE(spy.size(), accepted ? 2 : 1);
        if (accepted)
            QCOMPARE(spy.first().at(0).toByteArray(), QByteArray("probe"));
        QCOMPARE(transport.receiveLogCounter, accepted ? 2 : 1); // drops are not counted
    }

    void setPeerForgetsAddedPorts()
    {
        auto first = senderOn(Loopback);
        auto second = senderOn(Loopback);
        Udp_Transport transport;
        QVERIFY(transport.Bind(0));
        // Inserted before SetPeer on purpose: the call has to drop this port.
        transport.allowedPorts.insert(first->localPort());
        transport.SetPeer(Loopback, second->localPort());
        QCOMPARE(transport.allowedPorts, QSet<quint16>{second->localPort()});

        QSignalSpy spy(&transport, &Udp_Transport::DataReceived);
        first->writeDatagram("old", Loopback, transport.localPort());
        second->writeDatagram("new", Loopback, transport.localPort());
        // "old" was sent first, so had it been let through it would be the first entry rather than
        // "new".
        QTRY_COMPARE(spy.size(), 1);
        QCOMPARE(spy.first().at(0).toByteArray(), QByteArray("new"));
    }

    void emptyDatagramIsCountedButNotEmitted()
    {
        auto peer = senderOn(Loopback);
        Udp_Transport transport;
        QVERIFY(transport.Bind(0));
        transport.SetPeer(Loopback, peer->localPort());
        QSignalSpy spy(&transport, &Udp_Transport::DataReceived);
        peer->writeDatagram(QByteArray(), Loopback, transport.localPort());
        // The empty datagram emits nothing to wait for; the arrival of "x" shows that it has been
        // handled. The counter then stands at 2 with one signal.
        peer->writeDatagram("x", Loopback, transport.localPort());
        QTRY_COMPARE(spy.size(), 1);
        QCOMPARE(transport.receiveLogCounter, 2);
    }

    void traceIsSampledEveryFifteenHundredDatagrams()
    {
        LogCapture log;
        auto peer = senderOn(Loopback);
        Udp_Transport transport;
        QVERIFY(transport.Bind(0));
        transport.SetPeer(Loopback, peer->localPort());
        QSignalSpy spy(&transport, &Udp_Transport::DataReceived);

        // Starts just below the threshold instead of sending 1499 datagrams. The first one raises
        // the counter to 1500 without a log line; the second finds 1500, logs, and leaves the
        // counter at 1.
        transport.receiveLogCounter = 1499;
        peer->writeDatagram("12345", Loopback, transport.localPort());
        QTRY_COMPARE(spy.size(), 1);
        QCOMPARE(transport.receiveLogCounter, 1500);
        QCOMPARE(log.count(QStringLiteral("Received")), 0);

        peer->writeDatagram("12345", Loopback, transport.localPort());
        QTRY_COMPARE(spy.size(), 2);
        QCOMPARE(transport.receiveLogCounter, 1);
        QCOMPARE(log.messages(), QStringList{QStringLiteral("[void Udp_Transport::onReadyRead()] — Received 5 bytes from "
                                                            "127.0.0.1:%1").arg(peer->localPort())});

        log.clear();
        // Puts the empty datagram on the sampled turn, so it is the one logged. "x" then counts
        // from the restarted counter and adds no line.
        transport.receiveLogCounter = 1500;
        peer->writeDatagram(QByteArray(), Loopback, transport.localPort());
        peer->writeDatagram("x", Loopback, transport.localPort());
        // Two signals from above plus "x"; the empty datagram adds none.
        QTRY_COMPARE(spy.size(), 3);
        QCOMPARE(log.messages(),
                 QStringList{QStringLiteral("[void Udp_Transport::onReadyRead()] — Received empty datagram from")});
    }

    void sendFailuresAreLoggedAndNothingElse()
    {
        LogCapture log;
        auto peer = senderOn(Loopback);
        Udp_Transport transport;
        // The peer may be set before binding: the "hello" below reaches it without another
        // SetPeer.
        transport.SetPeer(Loopback, peer->localPort());

        // An empty message is dropped before the socket is looked at, so even an unbound transport
        // logs nothing.
        transport.SendMessage(QByteArray());
        QVERIFY(log.messages().isEmpty());

        transport.SendMessage("early");
        QCOMPARE(log.messages(),
                 QStringList{QStringLiteral("[void Udp_Transport::onErrorOccurred(const QString&)] — Socket not bound")});

        QVERIFY(transport.Bind(0));
        log.clear();
        transport.SendMessage(QByteArray(70000, 'x')); // larger than any UDP datagram
        QVERIFY(log.contains(QStringLiteral("[void Udp_Transport::onErrorOccurred(const QString&)] — Failed to send message")));

        // A failed send leaves the socket usable: this one arrives whole.
        transport.SendMessage("hello");
        QTRY_VERIFY(peer->hasPendingDatagrams());
        QByteArray buffer(16, '\0');
        QCOMPARE(peer->readDatagram(buffer.data(), buffer.size()), 5);
        QCOMPARE(buffer.left(5), QByteArray("hello"));
    }

    void bindFailureIsReported()
    {
        LogCapture log;
        // Holds the port unshared on all IPv4 addresses, not just on loopback.
        auto holder = senderOn(QHostAddress::AnyIPv4);
        QVERIFY(holder);
        Udp_Transport transport;
        QSignalSpy state(&transport, &Udp_Transport::StateChanged);
        QVERIFY(!transport.Bind(holder->localPort()));
        QVERIFY(!transport.connected);
        // A failed bind changes no state, so no signal goes out.
        QVERIFY(state.isEmpty());
        QVERIFY(log.contains(QStringLiteral("[void Udp_Transport::onErrorOccurred(const QString&)] — Failed to bind socket")));
    }

    void closeAndRebindDiscardsWhatWaitedOnTheOldSocket()
    {
        auto peer = senderOn(Loopback);
        Udp_Transport transport;
        // Attached before the first Bind so that its signal is counted too.
        QSignalSpy state(&transport, &Udp_Transport::StateChanged);
        QVERIFY(transport.Bind(0));
        transport.SetPeer(Loopback, peer->localPort());
        QSignalSpy spy(&transport, &Udp_Transport::DataReceived);

        const quint16 oldPort = transport.localPort();
        peer->writeDatagram("stale", Loopback, oldPort);
        // No event loop has run since the write, so "stale" is still unread in the old socket and
        // goes away with it.
        transport.Close();
        QVERIFY(!transport.connected);
        QCOMPARE(transport.localPort(), quint16(0));
        QVERIFY(transport.Bind(0));
        QVERIFY(transport.connected);
        QVERIFY(transport.localPort() != 0);
        // Accepted without a new SetPeer: the peer outlives Close and Bind.
        peer->writeDatagram("fresh", Loopback, transport.localPort());
        QTRY_COMPARE(spy.size(), 1);
        QCOMPARE(spy.first().at(0).toByteArray(), QByteArray("fresh"));
        // One signal each for Bind, Close and the second Bind; the middle one carries false.
        QCOMPARE(state.size(), 3);
        QCOMPARE(state.at(1).at(0).toBool(), false);
    }

    void handlerThatClosesTheTransportEndsTheReadLoop()
    {
        auto peer = senderOn(Loopback);
        Udp_Transport transport;
        QVERIFY(transport.Bind(0));
        transport.SetPeer(Loopback, peer->localPort());
        int handled = 0;
        // Runs directly inside the transport's read loop, so the socket being read is closed and
        // replaced before the loop goes on.
        connect(&transport, &Udp_Transport::DataReceived, this, [&] {
            ++handled;
            transport.Close();
            transport.Bind(0); // a rebound socket must not see the old one's datagrams
        });
        const quint16 port = transport.localPort();
        // All three are sent before the event loop runs, so two are still waiting when the first
        // is handled.
        for (int i = 0; i < 3; ++i)
            peer->writeDatagram("x", Loopback, port);
        QTRY_COMPARE(handled, 1);
        // Gives a wrongly delivered second datagram time to show up; the check above passes as
        // soon as the first is handled.
        QTest::qWait(50);
        QCOMPARE(handled, 1);
    }
};

QUORLANE_GUILESS_TEST_MAIN(TestUdpTransport)
#include "tst_udp_transport.moc"
