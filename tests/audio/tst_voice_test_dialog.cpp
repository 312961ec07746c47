/*
 * Checks the dialog that records the microphone before and after processing and saves both copies
 * for comparison. A take is either planted in the dialog as bytes or captured from a virtual
 * microphone; finishRecording() then decides whether it is worth saving, and the WAV files are
 * compared byte for byte with the PCM the dialog holds. The tests share one diagnostics folder
 * beside the program, so it is emptied around each of them and two runs from the same directory
 * would disturb each other.
 */
#include "app/app_folders.h"
#include "audio/voice_pcm_format.h"
#include "audio/voice_test_dialog.h"

#include "tests/support/private_servers.h"
#include "tests/support/test_devices.h"
#include "tests/support/test_main.h"
#include "tests/support/test_signals.h"
#include "tests/support/voice_rig.h"

#include <QTest>

#include <QApplication>
#include <QAudioSource>
#include <QElapsedTimer>
#include <QLabel>
#include <QMediaDevices>
#include <QMediaPlayer>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTimer>
#include <QtEndian>

#include <cstdio>
#include <cstdlib>

using namespace testsupport;

namespace {

QString diagnosticsFolder()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/diagnostics");
}

// Covers both things that can bear this name: the first call removes a folder with its contents,
// the second a plain file. Whichever does not apply does nothing, and so do both when nothing is
// there.
void clearDiagnostics()
{
    QDir(diagnosticsFolder()).removeRecursively();
    QFile::remove(diagnosticsFolder());
}

// A missing diagnostics folder gives an empty list too, so "no takes" does not tell whether the
// folder was created; tests that care check its existence separately.
QStringList takeFolders()
{
    return QDir(diagnosticsFolder()).entryList({QStringLiteral("voice-*")}, QDir::Dirs);
}

// Empty when `bytes` is a 48 kHz mono 16-bit WAV recording of exactly `pcm`, else what differs.
QString waveProblem(const QByteArray& bytes, const QByteArray& pcm)
{
    // Comes first because the checks below read at fixed offsets up to byte 43; with the size
    // right, those reads stay inside the array.
    if (bytes.size() != pcm.size() + 44)
        return QStringLiteral("size %1 for %2 PCM bytes").arg(bytes.size()).arg(pcm.size());
    const auto* b = reinterpret_cast<const uchar*>(bytes.constData());
    const QByteArray expectedHeader = QByteArray("RIFF") + QByteArray(4, 0) + "WAVEfmt ";
    if (bytes.left(4) != "RIFF" || bytes.mid(8, 8) != "WAVEfmt " || bytes.mid(36, 4) != "data")
        return QStringLiteral("chunk names");
    const quint32 n = quint32(pcm.size());
    // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36 plus the samples. For one frame
    // of 1920 bytes the header must say 1956 at offset 4 and 1920 at offset 40.
    if (qFromLittleEndian<quint32>(b + 4) != n + 36 || qFromLittleEndian<quint32>(b + 40) != n)
        return QStringLiteral("sizes in the header");
    // In order: a 16-byte format chunk, plain PCM, one channel, 48000 samples and so 48000 × 2 =
    // 96000 bytes per second, 2 bytes per sample, 16 bits.
    if (qFromLittleEndian<quint32>(b + 16) != 16 || qFromLittleEndian<quint16>(b + 20) != 1 || qFromLittleEndian<quint16>(b + 22) != 1 ||
        qFromLittleEndian<quint32>(b + 24) != 48000 || qFromLittleEndian<quint32>(b + 28) != 96000 ||
        qFromLittleEndian<quint16>(b + 32) != 2 || qFromLittleEndian<quint16>(b + 34) != 16)
        return QStringLiteral("format chunk");
    if (bytes.mid(44) != pcm)
        return QStringLiteral("samples");
    return {};
}

} // namespace

class TestVoiceTestDialog : public QObject
{
    Q_OBJECT

    // Stands for a running capture, so that finishRecording saves what the take holds.
    static void pretendRecording(VoiceTestDialog& dialog, const QByteArray& before, const QByteArray& after)
    {
        // The source is never started. Being set is what makes finishRecording() treat a take as
        // running, and since that call clears it, each pretended take needs a new one.
        dialog.source = new QAudioSource(QAudioDevice(), voicePcmFormat(), &dialog);
        dialog.beforePcm = before;
        dialog.afterPcm = after;
    }

    static QString status(const VoiceTestDialog& dialog) { return dialog.statusLabel->text(); }

private slots:
    // A file left where the folder goes (a run that ended early) would send takes elsewhere.
    void init() { clearDiagnostics(); }
    // Qt Test runs init() and cleanup() around every data row as well, and cleanup() also after a
    // failure, so each row counts its takes from zero.
    void cleanup() { clearDiagnostics(); }

    void buildsTheDialog()
    {
        // On the heap because the dialog deletes itself when closed; the guarded pointer below
        // tells when that has happened.
        auto* dialog = new VoiceTestDialog(QAudioDevice(), 2, true, 1.0f, nullptr);
        QPointer<VoiceTestDialog> guard(dialog);
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Проверка микрофона · до / после"));
        QCOMPARE(dialog->size(), QSize(580, 300));
        QVERIFY(dialog->isModal());
        QVERIFY(dialog->testAttribute(Qt::WA_DeleteOnClose));
        QCOMPARE(dialog->recordButton->objectName(), QStringLiteral("voiceRecord"));
        QCOMPARE(dialog->recordButton->text(), QStringLiteral("Записать 12 секунд"));
        QVERIFY(!dialog->recordButton->isEnabled()); // no device
        QVERIFY(!dialog->beforeButton->isEnabled());
        QVERIFY(!dialog->afterButton->isEnabled());
        QVERIFY(dialog->timer->isSingleShot());
        QVERIFY(dialog->limiterEnabled);
        QCOMPARE(dialog->statusLabel->textFormat(), Qt::PlainText);
        dialog->startRecording(); // nothing to record from: still idle, nothing written
        dialog->close();
        // The deletion is deferred to the event loop, which this macro keeps running. The folder
        // is checked afterwards, so anything written on closing or destruction would be noticed as
        // well.
        QTRY_VERIFY(guard.isNull());
        QVERIFY(!QFileInfo::exists(diagnosticsFolder()));
    }

    // Half a second (25 frames) before processing and anything after it make a take worth saving.
    void takeWorthSaving_data()
    {
        QTest::addColumn<int>("beforeBytes");
        QTest::addColumn<int>("afterBytes");
        QTest::addColumn<bool>("saved");
        // 25 × 1920 = 48000 bytes is the smallest take that is kept, so the limit itself counts.
        // One processed frame is enough beside it.
        QTest::newRow("25 frames") << 48000 << 1920 << true;
        // One frame short, and a processed copy of the same length does not make up for it.
        QTest::newRow("24 frames") << 46080 << 46080 << false;
        QTest::newRow("nothing after processing") << 48000 << 0 << false;
    }

    void takeWorthSaving()
    {
        QFETCH(int, beforeBytes);
        QFETCH(int, afterBytes);
        QFETCH(bool, saved);
        VoiceTestDialog dialog(QAudioDevice(), 2, true, 1.0f, nullptr);
        // The helper counts samples, hence half the bytes. The two copies differ in amplitude, so
        // files saved under each other's names would not pass.
        const QByteArray before = sinePcm(440, 9000, beforeBytes / 2);
        const QByteArray after = sinePcm(440, 3000, afterBytes / 2);
        pretendRecording(dialog, before, after);
        dialog.finishRecording();
        // The capture is released and the button comes back whether or not the take was saved, so
        // the user can try again.
        QVERIFY(!dialog.source);
        QVERIFY(dialog.recordButton->isEnabled());
        QCOMPARE(dialog.beforeButton->isEnabled(), saved);
        QCOMPARE(dialog.afterButton->isEnabled(), saved);
        if (!saved) {
            QCOMPARE(status(dialog), QStringLiteral("Недостаточно аудиоданных. Проверьте выбранный микрофон."));
            QCOMPARE(takeFolders(), QStringList());
            return;
        }
        const QStringList folders = takeFolders();
        QCOMPARE(folders.size(), 1);
        // Date, time and three digits of milliseconds: that is why a wait of 5 ms further down is
        // enough to give the next take a name of its own.
        QVERIFY2(QRegularExpression(QStringLiteral("^voice-\\d{8}-\\d{6}-\\d{3}$")).match(folders.first()).hasMatch(), qPrintable(folders.first()));
        const QString folder = diagnosticsFolder() + QLatin1Char('/') + folders.first();
        QCOMPARE(dialog.beforePath, folder + QStringLiteral("/before.wav"));
        QCOMPARE(dialog.afterPath, folder + QStringLiteral("/after.wav"));
        // Listing every file also shows that nothing else, such as a temporary file, is left
        // beside the two recordings.
        QCOMPARE(QDir(folder).entryList(QDir::Files), (QStringList{"after.wav", "before.wav"}));
        QFile beforeFile(dialog.beforePath);
        QFile afterFile(dialog.afterPath);
        QVERIFY(beforeFile.open(QIODevice::ReadOnly) && afterFile.open(QIODevice::ReadOnly));
        const QString beforeProblem = waveProblem(beforeFile.readAll(), before);
        const QString afterProblem = waveProblem(afterFile.readAll(), after);
        QVERIFY2(beforeProblem.isEmpty(), qPrintable(beforeProblem));
        QVERIFY2(afterProblem.isEmpty(), qPrintable(afterProblem));
        QCOMPARE(status(dialog), QStringLiteral("Готово. Сравните паузы, щелчки клавиш и окончания слов.\nЗаписи: %1").arg(QDir::toNativeSeparators(folder)));

        // The next take goes into a folder of its own; the first stays.
        QTest::qWait(5);
        pretendRecording(dialog, before, after);
        dialog.finishRecording();
        QCOMPARE(takeFolders().size(), 2);
    }

    void saveFailureIsReported()
    {
        // A file where the folder should be, both beside the program and in the user's data
        // folder the client falls back to.
        QTemporaryDir scratch;
        QVERIFY(scratch.isValid());
        // Empty files under both names: no folder can be created at or below a path that is a
        // file, whatever rights the user running the test has.
        for (const QString& name : {QStringLiteral("diagnostics"), QStringLiteral("data")}) {
            QFile blocker(scratch.filePath(name));
            QVERIFY(blocker.open(QIODevice::WriteOnly));
        }
        const QByteArray dataHome = qgetenv("XDG_DATA_HOME");
        // A failed check returns from the function at once, so the restoring is left to a guard;
        // otherwise the tests after this one would go on saving into the scratch folder.
        const auto restore = qScopeGuard([&] {
            AppFolders::setProgramFolderForTesting(QString());
            // Null means the variable was not set at all. Putting back an empty value instead
            // would leave the environment different from before.
            if (dataHome.isNull())
                qunsetenv("XDG_DATA_HOME");
            else
                qputenv("XDG_DATA_HOME", dataHome);
        });
        AppFolders::setProgramFolderForTesting(scratch.path());
        qputenv("XDG_DATA_HOME", QFile::encodeName(scratch.filePath(QStringLiteral("data"))));

        VoiceTestDialog dialog(QAudioDevice(), 2, true, 1.0f, nullptr);
        // 25 frames before and one after processing just meet the minimum, so the take is not
        // turned down as too short and the attempt to save is really made.
        pretendRecording(dialog, QByteArray(48000, 1), QByteArray(1920, 1));
        dialog.finishRecording();
        QCOMPARE(status(dialog), QStringLiteral("Не удалось сохранить запись"));
        QVERIFY(!dialog.beforeButton->isEnabled());
        QVERIFY(dialog.recordButton->isEnabled());
    }

    // From the real virtual microphone: both copies are saved as valid recordings, the one
    // before processing carries the tone played into the sink; a new take stops the playback of
    // the last one; twelve seconds is the most a take keeps.
    void recordsTheVirtualMicrophone()
    {
        const QAudioDevice mic = findAudioDevice(QMediaDevices::audioInputs(), "vmic");
        const QAudioDevice output = findAudioDevice(QMediaDevices::audioOutputs(), "vsink");
        QUORLANE_REQUIRE_DEVICE(!mic.isNull() && !output.isNull(), QStringLiteral("PulseAudio vsink/vmic"));
        // The tone comes from a player process of its own: fed by this thread, which the dialog
        // keeps busy, it could run dry on a busy machine and leave the take half silent.
        QTemporaryDir toneDir;
        const QString toneFile = toneDir.filePath(QStringLiteral("tone.wav"));
        // Thirty seconds of tone, to span the wait for the sink, the first take and the check of
        // its amplitude.
        QVERIFY(writeToneWav(toneFile, 440, 30, 12000));
        const qint64 player = startForeignProcess(QStringLiteral("paplay"), {QStringLiteral("--device=vsink"), toneFile},
                                                  QProcessEnvironment::systemEnvironment());
        QVERIFY(player > 0);
        // Ends the player on every way out, including a failed check, so that no tone goes on into
        // the next test.
        auto stopTone = qScopeGuard([player] { endForeignProcess(player); });
        // The tone is playing before the take starts, or a slow start leaves half the take silent.
        QElapsedTimer clock;
        clock.start();
        // The sink's monitor source carries what the sink is playing, so the start of the tone can
        // be observed without involving the dialog or its microphone.
        SourceRecorder heard(QStringLiteral("vsink.monitor"), 2, clock);
        QVERIFY(heard.start());
        QVERIFY(QTest::qWaitFor([&] { return rmsOf(heard.latest(0, 200), 2) > 0.1; }, 15000));

        VoiceTestDialog dialog(mic, 2, true, 1.0f, nullptr);
        // While idle, the status line shows the name of the chosen device.
        QCOMPARE(status(dialog), QStringLiteral("VirtualMic"));
        QVERIFY(dialog.recordButton->isEnabled());
        dialog.recordButton->click();
        QVERIFY(dialog.source);
        QCOMPARE(status(dialog), QStringLiteral("Идёт запись… фон → клавиатура → речь с печатью"));
        QVERIFY(dialog.timer->isActive());
        QCOMPARE(dialog.timer->interval(), 12000);
        QVERIFY(!dialog.recordButton->isEnabled());
        QCOMPARE(dialog.source->format(), voicePcmFormat()); // taken as it is, no conversion

        // 96000 bytes are one second of sound. The processed copy is only asked to be non-empty,
        // because it need not keep pace with the unprocessed one.
        QVERIFY2(QTest::qWaitFor([&] { return dialog.beforePcm.size() >= 96000 && !dialog.afterPcm.isEmpty(); }, 15000),
                 qPrintable(QString::number(dialog.beforePcm.size())));
        // Capture is stored in whole frames of 1920 bytes, however the device happens to deliver
        // it.
        QCOMPARE(dialog.beforePcm.size() % 1920, 0);
        dialog.finishRecording(); // as the timer would
        QVERIFY(dialog.beforeButton->isEnabled());
        // Kept for the comparisons below; the dialog's own array is emptied when the next take
        // starts.
        const QByteArray before = dialog.beforePcm;
        QFile beforeFile(dialog.beforePath);
        QFile afterFile(dialog.afterPath);
        QVERIFY(beforeFile.open(QIODevice::ReadOnly) && afterFile.open(QIODevice::ReadOnly));
        const QString beforeProblem = waveProblem(beforeFile.readAll(), before);
        const QString afterProblem = waveProblem(afterFile.readAll(), dialog.afterPcm);
        QVERIFY2(beforeProblem.isEmpty(), qPrintable(beforeProblem));
        QVERIFY2(afterProblem.isEmpty(), qPrintable(afterProblem));
        const double amplitude = steadyToneAmplitude(samplesOf(before), 440.0);
        // Half the played amplitude leaves room for losses on the way through the devices, yet a
        // take without the tone fails.
        QVERIFY2(amplitude > 6000, qPrintable(QStringLiteral("the tone's amplitude in the take: %1 (played at 12000)").arg(amplitude)));

        dialog.beforeButton->click();
        QVERIFY(QTest::qWaitFor([&] { return dialog.player->playbackState() == QMediaPlayer::PlayingState; }, 10000));
        // Checked straight after the click, with no waiting: stopping the playback, disabling both
        // buttons and emptying the old take must all happen within the click itself.
        dialog.recordButton->click();
        QCOMPARE(dialog.player->playbackState(), QMediaPlayer::StoppedState);
        QVERIFY(!dialog.beforeButton->isEnabled());
        QVERIFY(!dialog.afterButton->isEnabled());
        QVERIFY(dialog.beforePcm.isEmpty());

        // Almost twelve seconds held: the next frame would cross the limit and reaches neither copy.
        QVERIFY(QTest::qWaitFor([&] { return !dialog.afterPcm.isEmpty(); }, 15000));
        // Twelve seconds are 12 × 96000 = 1152000 bytes. With 960 bytes of room left, a frame of
        // 1920 would end at 1152960, so it must be dropped whole and not cut to fit.
        dialog.beforePcm = QByteArray(1152000 - 960, 0);
        const qsizetype afterSize = dialog.afterPcm.size();
        // Time for about fifteen more frames to arrive, each of which has to be turned away from
        // both copies.
        QTest::qWait(300);
        QCOMPARE(dialog.beforePcm.size(), 1152000 - 960);
        QCOMPARE(dialog.afterPcm.size(), afterSize);
        dialog.finishRecording();
        // The take from before and this one at the limit. The second holds 599.5 frames, so saving
        // does not depend on whole frames.
        QCOMPARE(takeFolders().size(), 2);
    }

    void closingDuringATakeWritesNothing()
    {
        const QAudioDevice mic = findAudioDevice(QMediaDevices::audioInputs(), "vmic");
        QUORLANE_REQUIRE_DEVICE(!mic.isNull(), QStringLiteral("PulseAudio vmic"));
        auto* dialog = new VoiceTestDialog(mic, 1, false, 1.0f, nullptr);
        QPointer<VoiceTestDialog> guard(dialog);
        dialog->show();
        dialog->startRecording();
        // 48000 bytes is already a take worth saving, so the missing folder at the end shows that
        // closing discards it, not that it was too short.
        QVERIFY(QTest::qWaitFor([&] { return dialog->beforePcm.size() >= 48000; }, 15000));
        dialog->close();
        QTRY_VERIFY(guard.isNull());
        // Gives work still queued after the deletion a chance to run and write something before
        // the folder is looked for.
        QTest::qWait(100);
        QVERIFY(!QFileInfo::exists(diagnosticsFolder()));
    }
};

// A widget test that opens audio devices: see device_test_main.h for why it ends this way.
QUORLANE_TEST_ENTRY(int argc, char** argv)
{
    // Must come before the application object, which picks its platform when constructed. A
    // display or platform chosen by the caller is left alone.
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    int result = 0;
    {
        // The inner block destroys the test object and then the application before the process
        // ends, as _Exit() below runs no destructors.
        QApplication app(argc, argv);
        TestVoiceTestDialog tc;
        result = QTest::qExec(&tc, argc, argv);
    }
    // _Exit() does not flush the standard streams; without this line the end of a buffered test
    // report could be lost.
    std::fflush(nullptr);
    std::_Exit(result);
}

#include "tst_voice_test_dialog.moc"
