/*
 * Runs a tester program as a child process, once per operation name, and judges it by its exit and
 * by the QtTest output it prints. Each data row gives an operation, the suites expected in order
 * and a piece of text that must also appear; the output is split into one report per suite and
 * each report is then judged. A second test gives the same parser and judge a fixed output with a
 * failure, a skip and a cut-off suite, since the first test sees no bad report as long as it
 * passes.
 */
#include "tests/support/qtest_report.h"
#include "tests/support/test_main.h"

#include <QTest>

#include <QProcess>

using namespace testsupport;

class TestMainTester : public QObject
{
    Q_OBJECT

private slots:
    // Which suites each operation runs, in which order, and that every function of them passes.
    // The extra arguments stand for the client's own command line, which the suites never see.
    void operationRunsItsSuitesAndEveryFunctionPasses_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QStringList>("suites");
        QTest::addColumn<QString>("alsoPrinted");
        // The loss pattern of the recovery check: every lost frame whose next packet came is
        // recovered in-band (28), the rest of a three-packet burst is concealed (2).
        const QString recovery = QStringLiteral("QINFO  : Test_Audio_Receiver_Hub::lossRecoveryUsesNextPacketWithoutRepeatingAudio() "
                                                "Voice loss recovery: 150 frames; FEC attempts 28 actual FEC ");
        // The recovery text ends just before the actual FEC count, so this row pins the 150 frames
        // and 28 attempts but not the number that follows.
        QTest::newRow("all but the resampler")
            << "Test" << QStringList{"Test_Audio_Jitter", "Test_Audio_Pcm_Mixer", "Test_Audio_Receiver_Hub", "Test_Audio_Agc"} << recovery;
        QTest::newRow("resampler alone") << "Test_Resamplers" << QStringList{"Test_Resampler_Capture"} << "Ratio: 2.99";
        QTest::newRow("jitter") << "Test_Jitter" << QStringList{"Test_Audio_Jitter"} << "spy count";
        QTest::newRow("mixer") << "Test_Pcm_Mixer" << QStringList{"Test_Audio_Pcm_Mixer"} << "";
        // The line break ends the number: without it a count such as 20 would match too.
        QTest::newRow("receive hub") << "Test_Receiver_Hub" << QStringList{"Test_Audio_Receiver_Hub"} << " PLC 2\n";
        QTest::newRow("gain") << "Test_Agc" << QStringList{"Test_Audio_Agc"} << "";
    }

    void operationRunsItsSuitesAndEveryFunctionPasses()
    {
        QFETCH(QString, operation);
        QFETCH(QStringList, suites);
        QFETCH(QString, alsoPrinted);
        QProcess host;
        host.start(QStringLiteral(QUORLANE_MAIN_TESTER_HOST), {operation, QStringLiteral("--smoke-test"), QStringLiteral("-o")});
        // False on a timeout and also when the program could not be started, so both end the test
        // here.
        QVERIFY(host.waitForFinished(90000));
        // Checked before the exit code, which means nothing after a crash.
        QCOMPARE(host.exitStatus(), QProcess::NormalExit);
        QCOMPARE(host.exitCode(), 0);
        const QByteArray output = host.readAllStandardOutput();

        const QList<QtTestReport> reports = parseQtTestReports(output);
        QStringList ran;
        for (const QtTestReport& report : reports)
            ran.append(report.suite);
        // Comparing whole lists catches a missing, extra, repeated or reordered suite. It also
        // keeps the loop below from passing on no reports at all.
        QCOMPARE(ran, suites);
        for (const QtTestReport& report : reports) {
            const QString problem = everyFunctionPassed(report);
            // The child's full output goes into the message, as it is not shown anywhere else.
            QVERIFY2(problem.isEmpty(), qPrintable(problem + QLatin1Char('\n') + QString::fromUtf8(output)));
        }
        QVERIFY2(QString::fromUtf8(output).contains(alsoPrinted), qPrintable(QString::fromUtf8(output)));
    }

    void parserReadsFailuresAndSkips()
    {
        // The first suite is complete, with one failure and one skip; the second breaks off after
        // its first function, as when the process dies midway.
        const QByteArray output = "********* Start testing of Test_Audio_Agc *********\n"
                                  "PASS   : Test_Audio_Agc::initTestCase()\n"
                                  "FAIL!  : Test_Audio_Agc::Test_Apply_Gain_Scales_And_Mutes() Compared values are not the same\n"
                                  "SKIP   : Test_Audio_Agc::Test_Agc_Boosts_Quiet_Speech() no device\n"
                                  "PASS   : Test_Audio_Agc::Test_Output_Gain_Zero_Mutes()\n"
                                  "PASS   : Test_Audio_Agc::cleanupTestCase()\n"
                                  "Totals: 3 passed, 1 failed, 1 skipped, 0 blacklisted, 3ms\n"
                                  "********* Finished testing of Test_Audio_Agc *********\n"
                                  "********* Start testing of Test_Audio_Jitter *********\n"
                                  "PASS   : Test_Audio_Jitter::initTestCase()\n";
        const QList<QtTestReport> reports = parseQtTestReports(output);
        QCOMPARE(reports.size(), 2);
        // Names come without the suite, the parentheses and the message that follows.
        QCOMPARE(reports[0].failed, QStringList{"Test_Apply_Gain_Scales_And_Mutes"});
        QCOMPARE(reports[0].skipped, QStringList{"Test_Agc_Boosts_Quiet_Speech"});
        QVERIFY(!everyFunctionPassed(reports[0]).isEmpty());
        QVERIFY(!reports[1].finished);
        // No function failed here, so the missing end alone must count as a problem.
        QVERIFY(!everyFunctionPassed(reports[1]).isEmpty());
    }
};

QUORLANE_GUILESS_TEST_MAIN(TestMainTester)
#include "tst_main_tester.moc"
