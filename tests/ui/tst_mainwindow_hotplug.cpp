// Devices coming and going on an audio server of the test's own: Qt's lists follow, the window
// keeps the voice engine on the chosen devices while they exist, falls back to the defaults
// when they go (ids stored, descriptions as the engine reports them) and does not go back when
// they return.
#include "platform/audio_device_watcher.h"
#include "session/pellwick_controller.h"
#include "ui/mainwindow.h"

#include "tests/support/device_test_main.h"
#include "tests/support/pellwick_controller_test_access.h"
#include "tests/support/private_servers.h"
#include "tests/support/test_main.h"

#include <QApplication>
#include <QAudioDevice>
#include <QMediaDevices>
#include <QSignalSpy>

#include <memory>

using namespace testsupport;

namespace {

QAudioDevice findDevice(const QList<QAudioDevice>& devices, const QByteArray& id)
{
    for (const QAudioDevice& device : devices)
        if (device.id() == id)
            return device;
    return {};
}

} // namespace

class TestMainWindowHotplug : public QObject
{
    Q_OBJECT

    PrivatePulse pulse;

private slots:
    void initTestCase()
    {
        if (!pulse.start()) {
            if (qEnvironmentVariableIsSet("QUORLANE_REQUIRE_DEVICES"))
                QFAIL("no audio server for the test");
            QSKIP("no audio server");
        }
        QVERIFY(!pulse.loadMic(QStringLiteral("basemic"), QStringLiteral("vsink")).isEmpty());
        pulse.pactl({QStringLiteral("set-default-source"), QStringLiteral("basemic")});
        pulse.pactl({QStringLiteral("set-default-sink"), QStringLiteral("vsink")});
    }

    void cleanupTestCase() { pulse.kill(); }

    void devicesComeAndGo()
    {
        MainWindow window(nullptr, PellwickControllerTestAccess::create(true, {}), true, QString());
        window.watchAudioDevices();
        QVERIFY(window.deviceWatcher->listening());
        QTRY_VERIFY_WITH_TIMEOUT(!findDevice(QMediaDevices::audioInputs(), "basemic").isNull(), 10000);

        // New devices: both lists follow, and the user picks them.
        const QString sinkModule = pulse.loadSink(QStringLiteral("hotsink"));
        const QString micModule = pulse.loadMic(QStringLiteral("hotmic"), QStringLiteral("hotsink"));
        QVERIFY(!sinkModule.isEmpty() && !micModule.isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(!findDevice(QMediaDevices::audioOutputs(), "hotsink").isNull(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!findDevice(QMediaDevices::audioInputs(), "hotmic").isNull(), 10000);
        emit window.controller->ChangeMicRequest(findDevice(QMediaDevices::audioInputs(), "hotmic"));
        emit window.controller->ChangeHeadphRequest(findDevice(QMediaDevices::audioOutputs(), "hotsink"));
        QTRY_COMPARE_WITH_TIMEOUT(window.inputDeviceId, QByteArray("hotmic"), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(window.outputDeviceId, QByteArray("hotsink"), 10000);
        QCOMPARE(window.micro, QStringLiteral("hotmicMic"));
        QCOMPARE(window.headph, QStringLiteral("hotsinkSpeaker"));

        // They go: the defaults take over, their ids are stored and the engine names them.
        QSignalSpy changes(window.deviceWatcher, &platform::AudioDeviceWatcher::devicesChanged);
        pulse.pactl({QStringLiteral("unload-module"), micModule});
        pulse.pactl({QStringLiteral("unload-module"), sinkModule});
        QTRY_COMPARE_WITH_TIMEOUT(window.inputDeviceId, QByteArray("basemic"), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(window.outputDeviceId, QByteArray("vsink"), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(window.micro, findDevice(QMediaDevices::audioInputs(), "basemic").description(), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(window.headph, findDevice(QMediaDevices::audioOutputs(), "vsink").description(), 10000);
        QVERIFY(changes.size() >= 1);

        // One comes back: the window stays where it is.
        const QString again = pulse.loadSink(QStringLiteral("hotsink"));
        QTRY_VERIFY_WITH_TIMEOUT(!findDevice(QMediaDevices::audioOutputs(), "hotsink").isNull(), 10000);
        QTest::qWait(500);
        QCOMPARE(window.outputDeviceId, QByteArray("vsink"));
        pulse.pactl({QStringLiteral("unload-module"), again});
    }

    // A burst of notices is one report, given once the caller's lists show what the server has.
    void aBurstIsOneReport()
    {
        auto* events = new platform::FakeAudioDeviceEvents;
        platform::AudioDeviceSet shown;
        events->server.outputs = {"a"};
        shown.outputs = {"a"};
        platform::AudioDeviceWatcher watcher(std::unique_ptr<platform::AudioDeviceEvents>(events), [&shown] { return shown; });
        watcher.quietMs = 20;
        watcher.pollMs = 10;
        watcher.patienceMs = 2000;
        QSignalSpy changed(&watcher, &platform::AudioDeviceWatcher::devicesChanged);

        events->server.outputs = {"a", "b"};
        for (int i = 0; i < 5; ++i)
            events->fire();
        QTest::qWait(100);
        QCOMPARE(changed.size(), 0); // the lists do not show "b" yet
        shown.outputs = {"a", "b"};
        QTRY_COMPARE_WITH_TIMEOUT(changed.size(), 1, 2000);
        QTest::qWait(100);
        QCOMPARE(changed.size(), 1);

        // A device that came and went within one burst still ends in one report.
        events->server.outputs = {"a", "b", "c"};
        events->fire();
        events->server.outputs = {"a", "b"};
        events->fire();
        QTRY_COMPARE_WITH_TIMEOUT(changed.size(), 2, 2000);

        // Lists that never catch up are given up on, with one report.
        watcher.patienceMs = 50;
        events->server.inputs = {"mic"};
        events->fire();
        QTRY_COMPARE_WITH_TIMEOUT(changed.size(), 3, 2000);
        QTest::qWait(100);
        QCOMPARE(changed.size(), 3);
    }
};

QUORLANE_TEST_ENTRY(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    {
        int result = 0;
        QApplication app(argc, argv);
        TestMainWindowHotplug tc;
        QTEST_SET_MAIN_SOURCE_PATH
        result = QTest::qExec(&tc, argc, argv);
        // Qt Multimedia's teardown can abort at exit while a server event is in flight.
        testsupport::exitWithoutFinalizers(result);
    }
}

#include "tst_mainwindow_hotplug.moc"
