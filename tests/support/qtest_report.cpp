/*
 * Turns the text output of QtTest programs into one record per suite, then judges a record against
 * a fixed list of expected functions. The parser reads line by line and treats the last record as
 * the open one until its finish line arrives. The verdict adds QtTest's own first and last
 * functions to the table's list and compares names, order and totals, so a test that silently did
 * not run counts as a problem too.
 */
#include "tests/support/qtest_report.h"

#include <QHash>
#include <QRegularExpression>

namespace testsupport {

QList<QtTestReport> parseQtTestReports(const QByteArray& output)
{
    static const QRegularExpression start(QStringLiteral("^\\*{9} Start testing of (\\w+) \\*{9}$"));
    static const QRegularExpression finish(QStringLiteral("^\\*{9} Finished testing of (\\w+) \\*{9}$"));
    // The closing parenthesis must follow at once, so a result that carries a data row's name, as
    // in "f(row)", is not collected. The end is left open because text may follow the function.
    static const QRegularExpression result(QStringLiteral("^(PASS   |FAIL!  |SKIP   ): (\\w+)::(\\w+)\\(\\)"));

    QList<QtTestReport> reports;
    for (const QByteArray& rawLine : output.split('\n')) {
        // Trimming also drops a carriage return, which would otherwise keep the patterns ending in
        // "$" from matching.
        const QString line = QString::fromUtf8(rawLine).trimmed();
        if (const QRegularExpressionMatch begin = start.match(line); begin.hasMatch()) {
            // A suite that broke off before its finish line keeps finished false when the next one
            // starts.
            reports.append(QtTestReport{begin.captured(1), {}, {}, {}, {}, false});
            continue;
        }
        if (reports.isEmpty() || reports.last().finished)
            continue;
        QtTestReport& report = reports.last();
        if (const QRegularExpressionMatch end = finish.match(line); end.hasMatch()) {
            // A finish line naming another suite leaves this report open.
            report.finished = end.captured(1) == report.suite;
        } else if (line.startsWith(QLatin1String("Totals: "))) {
            report.totals = line;
        } else if (const QRegularExpressionMatch m = result.match(line); m.hasMatch() && m.captured(2) == report.suite) {
            const QString kind = m.captured(1);
            (kind.startsWith(QLatin1String("PASS")) ? report.passed : kind.startsWith(QLatin1String("FAIL")) ? report.failed : report.skipped)
                .append(m.captured(3));
        }
    }
    return reports;
}

QStringList audioSelfTestFunctions(const QString& suite)
{
    static const QHash<QString, QStringList> functions{
        {QStringLiteral("Test_Resampler_Capture"), {"Resample_From_16KHz", "Resample_48KHz_From_2_To_4Byte"}},
        {QStringLiteral("Test_Audio_Jitter"),
         {"reorderedPacketsAreNotConcealed", "burstLossUsesFecOnlyForAdjacentFrame", "overflowKeepsLiveAudio",
          "schedulerStallSkipsExpiredBacklog", "sequenceWrapAndLatePacket", "Test_AddPacket_ValidPacket", "Test_AddPacket_EmptyData",
          "Test_PLC", "Test_Wait_1_lost", "Test_Wait_4_lost"}},
        {QStringLiteral("Test_Audio_Pcm_Mixer"),
         {"Test_Stereo_Peaks_Preserve_Waveform", "Test_Mix_Frames_Empty_Is_Silence", "Test_Mix_Frames_Single_Source",
          "Test_Mix_Frames_Two_Sources_Sum_And_Clamp", "Test_Push_And_Tick_Emits_One_Frame", "Test_Multi_Sender_Tick_Does_Not_Flood",
          "Test_Queue_Overflow_Drops_Oldest", "Test_Remove_Sender", "Test_Sender_Gain_Scales_Samples", "Test_Sender_Gain_Zero_Mutes",
          "Test_Master_Gain_Scales_Mixed_Frame"}},
        {QStringLiteral("Test_Audio_Receiver_Hub"),
         {"stereoStreamKeepsSeparateChannels", "lossRecoveryUsesNextPacketWithoutRepeatingAudio", "fecUnavailableFallsBackToConcealment",
          "Test_Creates_Pipeline_Per_Sender", "Test_Independent_Sequences_Do_Not_Collide", "Test_Remove_Sender_Drops_Pipeline",
          "Test_Empty_Sender_Or_Data_Ignored"}},
        {QStringLiteral("Test_Audio_Agc"),
         {"Test_Apply_Gain_Scales_And_Mutes", "Test_Agc_Boosts_Quiet_Speech", "Test_Output_Gain_Zero_Mutes"}},
    };
    // An unknown suite gives an empty list, so only initTestCase and cleanupTestCase are then
    // expected of it.
    return functions.value(suite);
}

QString everyFunctionPassed(const QtTestReport& report)
{
    const QStringList expected =
        QStringList{QStringLiteral("initTestCase")} + audioSelfTestFunctions(report.suite) + QStringList{QStringLiteral("cleanupTestCase")};
    if (!report.finished)
        return report.suite + QStringLiteral(": report did not finish");
    if (!report.failed.isEmpty() || !report.skipped.isEmpty())
        return report.suite + QStringLiteral(": failed ") + report.failed.join(u',') + QStringLiteral(", skipped ") + report.skipped.join(u',');
    // Order and repeats count in this comparison, so the table must change along with a suite's
    // functions.
    if (report.passed != expected)
        return report.suite + QStringLiteral(": passed ") + report.passed.join(u',');
    const QString totals = QStringLiteral("Totals: %1 passed, 0 failed, 0 skipped").arg(expected.size());
    // Only the start is compared, as QtTest appends more figures. Test_Audio_Agc has 3 functions
    // plus the 2 added above, so its line must begin "Totals: 5 passed, 0 failed, 0 skipped".
    if (!report.totals.startsWith(totals))
        return report.suite + QStringLiteral(": ") + report.totals;
    return {};
}

} // namespace testsupport
