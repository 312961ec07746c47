// The microphone check where the audio server cannot be reached: no device opens, so the check
// ends at once, the engine keeps its microphone and the page is told.
#include "tests/support/test_main.h"
#include "tests/webui/shell_page.h"

#include "session/pellwick_controller.h"

#include "tests/support/device_test_main.h"

#include <QApplication>
#include <QJsonDocument>
#include <QTest>

class TestShellVoiceMonitorFailure : public QObject
{
    Q_OBJECT

private slots:
    void startFailureIsReported()
    {
        testsupport::ShellPage s;
        QVERIFY(s.open());
        s.act({{"action", "voiceTest"}, {"options", QJsonObject{{"input", ""}}}});
        QVERIFY(!s.shell->voiceMonitor);
        QVERIFY(!s.rig->controller->voiceMonitorActive);
        QStringList states;
        for (const QJsonObject& state : s.posts("voiceMonitorState"))
            states << QString::fromUtf8(QJsonDocument(state).toJson(QJsonDocument::Compact));
        QCOMPARE(states, (QStringList{R"({"active":false,"listening":false,"type":"voiceMonitorState"})",
                                      R"({"active":false,"listening":false,"type":"voiceMonitorState"})"}));
        QCOMPARE(s.notices(), QStringList{"Не удалось открыть выбранный микрофон или наушники"});
    }
};

QUORLANE_TEST_ENTRY(int argc, char** argv)
{
    // An audio server that is not there: Qt Multimedia lists no device.
    qputenv("PULSE_SERVER", "unix:/nonexistent/quorlane-no-audio-server");
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    int result = 0;
    {
        QApplication app(argc, argv);
        TestShellVoiceMonitorFailure test;
        result = QTest::qExec(&test, argc, argv);
    }
    testsupport::exitWithoutFinalizers(result);
}

#include "tst_shell_voice_monitor_failure.moc"
