// The page's microphone check on the test audio server's devices: its states in order, levels
// that follow a voice fed into the virtual microphone, the voice engine kept off the room while
// it runs, errors reported once, and device ids the check cannot use.
#include "tests/webui/shell_page.h"

#include "audio/voice_monitor.h"
#include "session/pellwick_controller.h"
#include "webui/page_values.h"

#include "tests/support/gui_test_main.h"
#include "tests/support/test_devices.h"
#include "tests/support/test_signals.h"
#include "tests/support/voice_rig.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QMediaDevices>
#include <QTest>

#include <atomic>
#include <cstring>

using testsupport::ShellPage;

namespace {

QString compact(const QJsonObject& o)
{
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

bool devicesPresent()
{
    return !testsupport::audioInputById("amic").isNull() && !testsupport::audioOutputById("asink").isNull() &&
           !testsupport::audioOutputById("msink").isNull();
}

} // namespace

class TestShellVoiceMonitor : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<ShellPage> s;

    QStringList states() const
    {
        QStringList out;
        for (const QJsonObject& state : s->posts("voiceMonitorState"))
            out << compact(state);
        return out;
    }

    // Options on the A microphone, heard (when listening) on the A speaker, not on the shared sink.
    static QJsonObject options(const QJsonObject& more = {})
    {
        QJsonObject o{{"input", deviceIdText("amic")}, {"output", deviceIdText("asink")}, {"noise", 0}, {"agc", false},
                      {"autoSensitivity", false}, {"voiceThreshold", -40}};
        for (auto it = more.begin(); it != more.end(); ++it)
            o.insert(it.key(), it.value());
        return o;
    }

private slots:
    void cleanup() { s.reset(); }

    void statesFollowStartsStopsAndUpdates()
    {
        QUORLANE_REQUIRE_DEVICE(devicesPresent(), QStringLiteral("amic, asink, msink"));
        s = std::make_unique<ShellPage>();
        QVERIFY(s->open(true));
        Pellwick_Controller* controller = s->rig->controller;

        // Idle: an update changes nothing and sends nothing; a stop still says "inactive".
        s->act({{"action", "updateVoiceMonitor"}, {"options", options()}});
        QVERIFY(!s->shell->voiceMonitor);
        QVERIFY(states().isEmpty());
        s->act({{"action", "stopVoiceMonitor"}});
        QCOMPARE(states(), QStringList{R"({"active":false,"listening":false,"type":"voiceMonitorState"})"});
        s->page->posted.clear();

        s->act({{"action", "voiceTest"}, {"options", options()}});
        QVERIFY(controller->voiceMonitorActive);
        s->act({{"action", "startVoiceMonitor"}, {"options", options()}});
        QCOMPARE(states(), (QStringList{R"({"active":false,"listening":false,"type":"voiceMonitorState"})",
                                        R"({"active":true,"listening":true,"type":"voiceMonitorState"})",
                                        R"({"active":false,"listening":false,"type":"voiceMonitorState"})",
                                        R"({"active":true,"listening":false,"type":"voiceMonitorState"})"}));
        VoiceMonitor* running = s->shell->voiceMonitor;
        QVERIFY(running);
        QCOMPARE(running->inputDevice.id(), QByteArray("amic"));
        QCOMPARE(running->property("inputId").toString(), deviceIdText("amic"));

        // Only the threshold changed: the same monitor goes on, nothing is said.
        s->act({{"action", "updateVoiceMonitor"}, {"options", options({{"voiceThreshold", -20}})}});
        QCOMPARE(s->shell->voiceMonitor, running);
        QCOMPARE(states().size(), 4);

        // Another output: a new monitor in the same mode.
        s->page->posted.clear();
        s->act({{"action", "updateVoiceMonitor"}, {"options", options({{"output", deviceIdText("bsink")}})}});
        QVERIFY(s->shell->voiceMonitor);
        QCOMPARE(s->shell->voiceMonitor->outputDevice.id(), QByteArray("bsink"));
        QVERIFY(!s->shell->voiceMonitor->listening);
        QCOMPARE(states(), (QStringList{R"({"active":false,"listening":false,"type":"voiceMonitorState"})",
                                        R"({"active":true,"listening":false,"type":"voiceMonitorState"})"}));

        // Saving the settings ends the check and gives the engine its microphone back.
        s->act({{"action", "saveVoice"}, {"options", QJsonObject()}});
        QVERIFY(!s->shell->voiceMonitor);
        QVERIFY(!controller->voiceMonitorActive);
        QCOMPARE(states().last(), QStringLiteral(R"({"active":false,"listening":false,"type":"voiceMonitorState"})"));
    }

    // An error of the running monitor stops it once and tells the page once, on a later turn of
    // the event loop; the same error again finds nothing to stop.
    void errorsStopTheCheckOnce()
    {
        QUORLANE_REQUIRE_DEVICE(devicesPresent(), QStringLiteral("amic, asink, msink"));
        s = std::make_unique<ShellPage>();
        QVERIFY(s->open(true));
        s->act({{"action", "startVoiceMonitor"}, {"options", options()}});
        VoiceMonitor* monitor = s->shell->voiceMonitor;
        QVERIFY(monitor);
        s->page->posted.clear();
        const auto report = monitor->errorCallback;
        report(QStringLiteral("Микрофон отключён или недоступен"));
        report(QStringLiteral("Микрофон отключён или недоступен"));
        QCOMPARE(s->shell->voiceMonitor, monitor); // not from inside its own callback
        QTRY_VERIFY_WITH_TIMEOUT(!s->shell->voiceMonitor, 5000);
        QCoreApplication::processEvents();
        QCOMPARE(s->notices(), QStringList{"Микрофон отключён или недоступен"});
        QCOMPARE(states(), QStringList{R"({"active":false,"listening":false,"type":"voiceMonitorState"})"});
        QVERIFY(!s->rig->controller->voiceMonitorActive);

        // An error of a monitor that another replaced is dropped.
        s->act({{"action", "startVoiceMonitor"}, {"options", options()}});
        const auto stale = s->shell->voiceMonitor->errorCallback;
        s->act({{"action", "startVoiceMonitor"}, {"options", options()}});
        stale(QStringLiteral("старая ошибка"));
        QCoreApplication::processEvents();
        QVERIFY(s->shell->voiceMonitor);
        QVERIFY(!s->notices().contains(QStringLiteral("старая ошибка")));
    }

    void unusableIdsOpenTheDefaults_data()
    {
        QTest::addColumn<QJsonValue>("input");
        QTest::newRow("not Base64") << QJsonValue("%%% не base64 %%%");
        QTest::newRow("no such device") << QJsonValue(deviceIdText("gone"));
        QTest::newRow("a number") << QJsonValue(5);
        QTest::newRow("empty") << QJsonValue("");
    }

    void unusableIdsOpenTheDefaults()
    {
        QFETCH(QJsonValue, input);
        QUORLANE_REQUIRE_DEVICE(devicesPresent() && !QMediaDevices::defaultAudioInput().isNull(), QStringLiteral("a default microphone"));
        s = std::make_unique<ShellPage>();
        QVERIFY(s->open(true));
        s->act({{"action", "startVoiceMonitor"}, {"options", options({{"input", input}})}});
        QVERIFY(s->shell->voiceMonitor);
        QCOMPARE(s->shell->voiceMonitor->inputDevice.id(), QMediaDevices::defaultAudioInput().id());
        QCOMPARE(s->posts("voiceMonitorState").last().value("active").toBool(), true);
    }

    // A voice fed into the A microphone: the engine sends it to the room until the check starts;
    // the check reports rising levels at most once per 80 ms while nothing reaches the room; after
    // the check the voice is sent again.
    void levelsRiseWhileTheRoomHearsNothing()
    {
        QUORLANE_REQUIRE_DEVICE(devicesPresent(), QStringLiteral("amic, asink, msink"));
        s = std::make_unique<ShellPage>();
        QVERIFY(s->open(true, true));
        Pellwick_Controller* controller = s->rig->controller;
        emit controller->ChangeMicRequest(testsupport::audioInputById("amic"));
        emit controller->ChangeHeadphRequest(testsupport::audioOutputById("asink"));
        std::atomic<bool> speaking{true};
        qint64 sample = 0;
        testsupport::StereoFeeder mouth(testsupport::audioOutputById("msink"), [&](int frames) {
            const QByteArray voice = testsupport::voicePcm(frames, sample, 8000.0);
            sample += frames;
            QByteArray out(frames * 4, '\0');
            if (speaking)
                for (int i = 0; i < frames; ++i)
                    std::memcpy(out.data() + 4 * i, voice.constData() + 2 * i, 2);
            return out;
        });
        QVERIFY(mouth.start());
        QVERIFY(s->connectAs(QStringLiteral("ann")));
        testsupport::FakeUdpServer& udp = s->rig->udpServer();
        QVERIFY(QTest::qWaitFor([&] { return udp.countOf("voice") > 10; }, 20000));

        speaking = false;
        auto levels = [this] { return s->posts("microphoneLevel"); };
        s->act({{"action", "startVoiceMonitor"}, {"options", options()}});
        QVERIFY(s->shell->voiceMonitor);
        QElapsedTimer clock;
        clock.start();
        QVERIFY(QTest::qWaitFor([&] { return levels().size() >= 5; }, 10000));
        const double quiet = levels().last().value("db").toDouble();
        // Packets already queued may still go out; after that the room hears nothing.
        const int sentBefore = udp.countOf("voice");
        speaking = true;
        QVERIFY(QTest::qWaitFor(
            [&] {
                const QJsonObject last = levels().last();
                return last.value("transmitting").toBool() && last.value("db").toDouble() > -30.0;
            },
            15000));
        const QJsonObject loud = levels().last();
        QVERIFY2(loud.value("db").toDouble() > quiet + 20.0, qPrintable(compact(loud)));
        QCOMPARE(loud.value("threshold").toDouble(), -40.0);
        const qsizetype heard = levels().size();
        QVERIFY(QTest::qWaitFor([&] { return levels().size() >= heard + 10; }, 10000));
        const qint64 elapsed = clock.elapsed();
        QVERIFY2(levels().size() <= elapsed / VoiceMonitor::LevelReportMs + 2,
                 qPrintable(QStringLiteral("%1 reports in %2 ms").arg(levels().size()).arg(elapsed)));
        QVERIFY2(udp.countOf("voice") <= sentBefore + 6, qPrintable(QStringLiteral("%1 -> %2").arg(sentBefore).arg(udp.countOf("voice"))));

        s->act({{"action", "stopVoiceMonitor"}});
        const int afterStop = udp.countOf("voice");
        QVERIFY(QTest::qWaitFor([&] { return udp.countOf("voice") > afterStop + 10; }, 20000));
        mouth.stop();
    }
};

QUORLANE_GUI_TEST_MAIN(TestShellVoiceMonitor)
#include "tst_shell_voice_monitor.moc"
