// Devices coming and going on an audio server of the test's own: Qt's lists follow, the window
// keeps the voice engine on the chosen devices while they exist, falls back to the server's
// defaults of that moment when they go (ids stored, descriptions as the engine reports them) and
// does not go back when they return.
#include "platform/audio_device_watcher.h"
#include "session/pellwick_controller.h"
#include "ui/mainwindow.h"

#include "tests/support/device_test_main.h"
#include "tests/support/pellwick_controller_test_access.h"
#include "tests/support/private_servers.h"
#include "tests/support/test_main.h"

#include <QApplication>
#include <QAudioDevice>
#include <QElapsedTimer>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMediaDevices>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>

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

// The devices (names) this process's playback (or capture) streams run on, as the server says.
QStringList ownStreamDevices(const PrivatePulse& pulse, bool playback)
{
    auto read = [&pulse](const QString& what) {
        return QJsonDocument::fromJson(pulse.pactl({QStringLiteral("-f"), QStringLiteral("json"), QStringLiteral("list"), what})
                                           .toUtf8())
            .array();
    };
    QHash<qint64, QString> names;
    for (const QJsonValue& device : read(playback ? QStringLiteral("sinks") : QStringLiteral("sources")))
        names.insert(device[QLatin1String("index")].toInteger(), device[QLatin1String("name")].toString());
    const QString self = QString::number(QCoreApplication::applicationPid());
    QStringList out;
    for (const QJsonValue& stream : read(playback ? QStringLiteral("sink-inputs") : QStringLiteral("source-outputs")))
        if (stream[QLatin1String("properties")][QLatin1String("application.process.id")].toString() == self)
            out << names.value(stream[QLatin1String(playback ? "sink" : "source")].toInteger(), QStringLiteral("?"));
    out.sort();
    out.removeDuplicates();
    return out;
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

    // The chosen speaker and microphone are unloaded while the engine plays and captures on them,
    // after the server's defaults moved away from the ones Qt saw at start-up: the engine goes
    // to the server's defaults of that moment (which hear a tone), not to the stale ones (whose
    // microphone would hear the engine's own output).
    void removedDevicesGiveWayToTheServersDefaults()
    {
        MainWindow window(nullptr, PellwickControllerTestAccess::create(true, {}), true, QString());
        QTRY_VERIFY_WITH_TIMEOUT(!findDevice(QMediaDevices::audioInputs(), "basemic").isNull(), 10000);
        const QByteArray staleInput = QMediaDevices::defaultAudioInput().id();
        const QByteArray staleOutput = QMediaDevices::defaultAudioOutput().id();
        window.watchAudioDevices();
        QVERIFY(window.deviceWatcher->listening());

        const QStringList modules = {pulse.loadSink(QStringLiteral("chosensink")),
                                     pulse.loadMic(QStringLiteral("chosenmic"), QStringLiteral("chosensink")),
                                     pulse.loadSink(QStringLiteral("othersink")),
                                     pulse.loadSink(QStringLiteral("tonesink")),
                                     pulse.loadMic(QStringLiteral("othermic"), QStringLiteral("tonesink"))};
        QVERIFY(!modules.contains(QString()));
        auto unload = qScopeGuard([&] {
            for (const QString& module : modules)
                pulse.pactl({QStringLiteral("unload-module"), module});
        });
        QTRY_VERIFY_WITH_TIMEOUT(!findDevice(QMediaDevices::audioOutputs(), "othersink").isNull(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!findDevice(QMediaDevices::audioInputs(), "othermic").isNull(), 10000);

        emit window.controller->ChangeMicRequest(findDevice(QMediaDevices::audioInputs(), "chosenmic"));
        emit window.controller->ChangeHeadphRequest(findDevice(QMediaDevices::audioOutputs(), "chosensink"));
        emit window.controller->EnableAudioCapture();
        emit window.controller->EnableAudioPlayback();
        QTRY_COMPARE_WITH_TIMEOUT(ownStreamDevices(pulse, true), QStringList{QStringLiteral("chosensink")}, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(ownStreamDevices(pulse, false), QStringList{QStringLiteral("chosenmic")}, 10000);

        // The server's defaults move on; Qt's stay where they were.
        pulse.pactl({QStringLiteral("set-default-sink"), QStringLiteral("othersink")});
        pulse.pactl({QStringLiteral("set-default-source"), QStringLiteral("othermic")});
        QTRY_COMPARE_WITH_TIMEOUT(window.deviceWatcher->serverDevices().defaultOutput, QByteArray("othersink"), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(window.deviceWatcher->serverDevices().defaultInput, QByteArray("othermic"), 10000);
        QVERIFY(staleOutput != "othersink" && staleInput != "othermic");

        QTemporaryDir dir;
        const QString wav = dir.filePath(QStringLiteral("tone.wav"));
        QVERIFY(writeToneWav(wav, 440, 60));
        const qint64 player = startForeignProcess(QStringLiteral("paplay"), {QStringLiteral("--device=tonesink"), wav},
                                                  pulse.environment());
        QVERIFY(player > 0);
        auto stopPlayer = qScopeGuard([player] { endForeignProcess(player); });

        double lastDb = -200;
        QObject context;
        connect(window.controller, &Pellwick_Controller::MicrophoneLevel, &context,
                [&lastDb](double db, double, bool) { lastDb = db; });

        QElapsedTimer sinceRemoval;
        pulse.pactl({QStringLiteral("unload-module"), modules[1]});
        pulse.pactl({QStringLiteral("unload-module"), modules[0]});
        sinceRemoval.start();
        // Bounds a loaded machine meets: each look at the server's streams below runs pactl twice
        // and holds this thread meanwhile. The time taken is reported, not judged.
        QTRY_COMPARE_WITH_TIMEOUT(window.outputDeviceId, QByteArray("othersink"), 20000);
        QTRY_COMPARE_WITH_TIMEOUT(window.inputDeviceId, QByteArray("othermic"), 20000);
        QTRY_COMPARE_WITH_TIMEOUT(ownStreamDevices(pulse, true), QStringList{QStringLiteral("othersink")}, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(ownStreamDevices(pulse, false), QStringList{QStringLiteral("othermic")}, 20000);
        // The microphone hears the tone played into the new default's master.
        lastDb = -200;
        QTRY_VERIFY_WITH_TIMEOUT(lastDb > -40, 20000);
        qInfo("on the server's defaults and hearing them %lld ms after the removal", sinceRemoval.elapsed());
        QCOMPARE(window.headph, QStringLiteral("othersinkSpeaker"));
        QCOMPARE(window.micro, QStringLiteral("othermicMic"));

        emit window.controller->DisableAudioCapture();
        emit window.controller->DisableAudioPlayback();
        pulse.pactl({QStringLiteral("set-default-sink"), QStringLiteral("vsink")});
        pulse.pactl({QStringLiteral("set-default-source"), QStringLiteral("basemic")});
        QTRY_COMPARE_WITH_TIMEOUT(window.deviceWatcher->serverDevices().defaultOutput, QByteArray("vsink"), 10000);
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
