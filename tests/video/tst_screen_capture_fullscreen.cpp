// The whole 1920x1080 screen, filled by the pattern helper, captured with the Qt screen grab at
// the high preset, through the real encoders to the reference decoder. It owns the display
// while it runs (CTest runs it alone).

#include "video/encoder_diagnostics.h"
#include "video/screen_capturer.h"

#include "tests/support/gui_test_main.h"
#include "tests/support/pattern_window_process.h"
#include "tests/support/test_devices.h"
#include "tests/video/stream_receiver.h"

#include <QGuiApplication>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

class TestScreenCaptureFullscreen : public QObject
{
    Q_OBJECT

private slots:
    void wholeScreenAtHighQuality()
    {
        QUORLANE_REQUIRE_DEVICE(QGuiApplication::platformName() == QLatin1String("xcb"), QStringLiteral("X display"));
        const QSize size = QGuiApplication::primaryScreen()->geometry().size();
        // At exactly 1080 lines the high preset scales nothing, so the decoded frames can be
        // compared with the pattern pixel for pixel at this size.
        QCOMPARE(size, QSize(1920, 1080));
        testsupport::PatternWindowProcess helper(size, QPoint(0, 0));
        QVERIFY(helper.start());

        Screen_Capturer capturer;
        capturer.setFps(30);
        capturer.setCrf(20);
        capturer.setPayloadSize(800);
        capturer.setQuality(Screen_Capturer::QualityHigh);
        // The receiver and the spies are attached before the start, because the stream can only be
        // decoded from its opening keyframe on and the encoder is announced once.
        StreamReceiver receiver(capturer);
        QSignalSpy encoders(&capturer, &Screen_Capturer::encoderChanged);
        QSignalSpy errors(&capturer, &Screen_Capturer::errorOccurred);
        QSignalSpy captures(&capturer, &Screen_Capturer::frameCaptured);
        QVERIFY(capturer.StartCapture(Screen_Capturer::CaptureScreen, 0));
        // The wait runs the event loop, which the capturer's timers and signals need. 40 frames at
        // 30 fps take under two seconds; the rest of the minute leaves room for a slow machine.
        QTRY_VERIFY_WITH_TIMEOUT(receiver.frames.size() >= 40, 60000);
        capturer.StopCapture();

        QCOMPARE(errors.count(), 0);
        QCOMPARE(captures.first().at(1).toString(), QString("Qt"));
        QCOMPARE(encoders.count(), 1);
        QCOMPARE(encoders.first().at(0).toString(), QString("libx264"));
        QVERIFY(encoders.first().at(1).toBool());
        {
            // The inner scope gives the lock back before the decoding starts.
            QMutexLocker lock(&EncoderDiagnostics::mutex);
            QCOMPARE(EncoderDiagnostics::failures.size(), 3);
            QVERIFY(EncoderDiagnostics::failures[0].contains("libcuda"));
        }

        // Decoded after the stop, so the work takes no time from the capture.
        const QList<StreamReceiver::Decoded>& frames = receiver.decodeNew();
        QVERIFY(frames.first().key);
        double lowest = 1000;
        QSet<quint32> shown;
        for (const StreamReceiver::Decoded& frame : frames) {
            // `n` is checked first because it is dereferenced in the lines that follow.
            QVERIFY2(frame.decoded && frame.n, "a frame without readable blocks");
            QCOMPARE(frame.size, size);
            QVERIFY2(frame.psnr >= 36, qPrintable(QString("frame %1: %2 dB").arg(*frame.n).arg(frame.psnr)));
            lowest = qMin(lowest, frame.psnr);
            shown.insert(*frame.n);
        }
        // A frozen picture would pass the checks above with one number; more than ten show that
        // the capture follows the screen.
        QVERIFY(shown.size() > 10);
        qInfo("%lld frames, lowest RGB PSNR %.2f dB", qint64(frames.size()), lowest);
    }
};

QUORLANE_GUI_TEST_MAIN(TestScreenCaptureFullscreen)
#include "tst_screen_capture_fullscreen.moc"
