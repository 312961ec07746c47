// Built with LeakSanitizer: after the tests the process checks that nothing it allocated is left
// unreachable, so a controller torn down while connected must give back every object and thread.
#include "audio/audio_manager.h"
#include "session/pellwick_controller.h"
#include "session/udp_wrapper.h"

#include "tests/support/device_test_main.h"
#include "tests/support/fake_udp_server.h"
#include "tests/support/pellwick_controller_test_access.h"
#include "tests/support/test_main.h"

#include <QSignalSpy>
#include <QTest>

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

using namespace testsupport;
using Access = PellwickControllerTestAccess;

class TestPellwickControllerTeardown : public QObject
{
    Q_OBJECT

private slots:
    void destroyedWhileConnected()
    {
        FakeUdpServer server;
        QVERIFY(server.start());
        auto controller = std::make_unique<Pellwick_Controller>(nullptr, false);
        controller->setServer(server.address(), server.port());
        QSignalSpy approved(controller.get(), &Pellwick_Controller::ConnectionApproved);
        controller->onConnectionRequest(QStringLiteral("ann"));
        QVERIFY(approved.wait(5000));
        // Some of everything the session holds: a watched stream's request, voice in the queue.
        controller->onStartWatching(QStringLiteral("kim"), QStringLiteral("ann"));
        AudioGate& gate = Access::gate(*controller);
        quint64 ticket = 0;
        {
            std::lock_guard<std::mutex> lock(gate.mutex);
            ticket = gate.captureGeneration;
        }
        emit Access::audioManager(*controller)->Send_Gated_Audio_Packet(QByteArray(20, 'v'), 1, ticket);

        QSignalSpy networkEnded(Access::networkThread(*controller), &QThread::finished);
        QSignalSpy audioEnded(Access::audioThread(*controller), &QThread::finished);
        QThread* engineCapture = Access::audioManager(*controller)->captureThread;
        QSignalSpy captureEnded(engineCapture, &QThread::finished);
        server.clearReceived();

        controller.reset();

        // Both threads and the engine's own two have ended by the time the destructor returns.
        QCOMPARE(networkEnded.size(), 1);
        QCOMPARE(audioEnded.size(), 1);
        QCOMPARE(captureEnded.size(), 1);
        QVERIFY(server.waitForCount(QStringLiteral("disconnect"), 3));
        QTest::qWait(50);
        QCOMPARE(server.countOf(QStringLiteral("disconnect")), 3);
        for (const FakeUdpServer::Received& r : server.receivedOfType(QStringLiteral("disconnect")))
            QCOMPARE(r.message.value(QStringLiteral("nickname")).toString(), QStringLiteral("ann"));
    }

    void destroyedWhileReconnecting()
    {
        FakeUdpServer server;
        QVERIFY(server.start());
        server.connectReply = FakeUdpServer::ConnectReply::Ignore;
        auto controller = std::make_unique<Pellwick_Controller>(nullptr, false);
        controller->setServer(server.address(), server.port());
        controller->onConnectionRequest(QStringLiteral("ann"));
        QVERIFY(server.waitForCount(QStringLiteral("connect"), 1));
        controller.reset();
        QCOMPARE(server.countOf(QStringLiteral("disconnect")), 0); // nothing was connected
    }
};

QUORLANE_TEST_ENTRY(int argc, char** argv)
{
    // Watching opens a viewer window: a widget application, on the offscreen platform when
    // there is no display.
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    int result = 0;
    {
        QApplication app(argc, argv);
        TestPellwickControllerTeardown tc;
        QTEST_SET_MAIN_SOURCE_PATH
        result = QTest::qExec(&tc, argc, argv);
        // What the tests built and released is gone now; anything unreachable is a leak.
        if (testsupport::leaksAfterTeardown() != 0) {
            std::fputs("leaks found after tearing the controller down\n", stderr);
            result = 1;
        }
    }
    // Like the other device-touching tests: the audio library's exit-time teardown is skipped.
    testsupport::exitWithoutFinalizers(result);
}

#include "tst_pellwick_controller_teardown.moc"
