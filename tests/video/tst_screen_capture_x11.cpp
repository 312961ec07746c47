// Real capture under the X display: a window of another process (the pattern helper), through
// the capturer's own threads and timers and the real encoders, to the reference decoder.

#include "video/encoder_diagnostics.h"
#include "video/screen_capturer.h"

#include "tests/support/gui_test_main.h"
#include "tests/support/pattern_window_process.h"
#include "tests/support/test_devices.h"
#include "tests/video/stream_receiver.h"

#include <QGuiApplication>
#include <QWidget>
#include <QSignalSpy>
#include <QTest>

namespace {

bool onX11()
{
    return QGuiApplication::platformName() == QLatin1String("xcb");
}

// The capturer as the controller sets it up.
void configure(Screen_Capturer& capturer, int quality)
{
    // Called before `StartCapture`: a quality factor set while a capture runs is ignored.
    capturer.setFps(30);
    capturer.setCrf(20);
    capturer.setPayloadSize(800);
    capturer.setQuality(quality);
}

// A small pattern window of another process, streamed at the medium preset.
struct WindowStream
{
    explicit WindowStream(QPoint position)
        : helper(QSize(480, 270), position), receiver(capturer), errors(&capturer, &Screen_Capturer::errorOccurred)
    {
        configure(capturer, Screen_Capturer::QualityMedium);
    }
    // The helper goes first, as `window()` has an id to give only once its process is up. If it
    // fails, the capture isn't tried.
    bool start() { return helper.start() && capturer.StartCapture(Screen_Capturer::CaptureWindow, helper.window()); }

    // The order of these members matters. `receiver` and `errors` take `capturer` in their
    // constructors, so it is declared before them; they are destroyed before it, and the helper
    // outlives the capture.
    testsupport::PatternWindowProcess helper;
    Screen_Capturer capturer;
    StreamReceiver receiver;
    QSignalSpy errors;
};

QString describe(const StreamReceiver::Decoded& frame)
{
    // Prints -1 where no number could be read. The number is widened to 64 bits so that -1 can't
    // be mistaken for a pattern number.
    return QStringLiteral("decoded %1, n %2, %3 dB")
        .arg(frame.decoded)
        .arg(frame.n ? qint64(*frame.n) : -1)
        .arg(frame.psnr, 0, 'f', 2);
}

} // namespace

class TestScreenCaptureX11 : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this before each test function and each data row, so the display check isn't
    // repeated in them.
    void init() { QUORLANE_REQUIRE_DEVICE(onX11(), QStringLiteral("X display")); }

    // A 1280x720 window half covered by another: every frame decodes to the window's own
    // picture (matched by its blocks), with libx264 chosen after the hardware encoders failed.
    void coveredWindowAtMediumQuality()
    {
        const QSize size(1280, 720);
        testsupport::PatternWindowProcess helper(size, QPoint(40, 40));
        QVERIFY(helper.start());
        QWidget cover;
        cover.setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
        cover.setStyleSheet("background: #20ff40");
        // The window spans x 40 to 1320 and y 40 to 760. The cover starts at x 680 and reaches
        // 1380, and runs from y 20 to 820, so the window's right 640 columns are hidden over their
        // full height.
        cover.setGeometry(40 + 640, 20, 700, 800); // the right half and more
        cover.show();
        QVERIFY(QTest::qWaitForWindowExposed(&cover, 30000));

        Screen_Capturer capturer;
        configure(capturer, Screen_Capturer::QualityMedium);
        StreamReceiver receiver(capturer);
        QSignalSpy encoders(&capturer, &Screen_Capturer::encoderChanged);
        QSignalSpy errors(&capturer, &Screen_Capturer::errorOccurred);
        QVERIFY(capturer.StartCapture(Screen_Capturer::CaptureWindow, helper.window()));
        // At least 45 frames, and long enough to see the window move on: an instrumented build on
        // a busy machine repaints the pattern more slowly than it captures.
        QSet<quint32> shown;
        const auto movedOn = [&] {
            // `decodeNew` decodes what has arrived since the last call and returns the whole list,
            // so earlier frames are seen again here; the set makes that harmless. Frames without a
            // readable number are skipped and are caught by the loop at the end of the test.
            for (const StreamReceiver::Decoded& frame : receiver.decodeNew())
                if (frame.n)
                    shown.insert(*frame.n);
            return shown.size() > 10;
        };
        // Nothing is decoded until 45 frames are in, because `&&` stops at the first false. The
        // condition is evaluated again and again while the event loop runs.
        QTRY_VERIFY_WITH_TIMEOUT(receiver.frames.size() >= 45 && movedOn(), 120000);
        capturer.StopCapture();

        QCOMPARE(errors.count(), 0);
        QCOMPARE(encoders.count(), 1);
        QCOMPARE(encoders.first().at(0).toString(), QString("libx264"));
        QVERIFY(encoders.first().at(1).toBool());
        {
            QMutexLocker lock(&EncoderDiagnostics::mutex);
            QCOMPARE(EncoderDiagnostics::selected, QString("libx264"));
            QCOMPARE(EncoderDiagnostics::failures.size(), 3);
            QVERIFY(EncoderDiagnostics::failures[0].startsWith("h264_nvenc: "));
            QVERIFY(EncoderDiagnostics::failures[0].contains("libcuda"));
            QVERIFY(EncoderDiagnostics::failures[1].startsWith("h264_qsv: "));
            QCOMPARE(EncoderDiagnostics::failures[2], QString("h264_amf: H.264 backend unavailable in this FFmpeg build"));
        }

        // Called once more for the frames that came between the last check and the stop.
        const QList<StreamReceiver::Decoded>& frames = receiver.decodeNew();
        QVERIFY(frames.first().key);
        double lowest = 1000;
        for (const StreamReceiver::Decoded& frame : frames) {
            QVERIFY2(frame.decoded && frame.n, qPrintable(describe(frame)));
            QCOMPARE(frame.size, size);
            QVERIFY2(frame.psnr >= 36, qPrintable(describe(frame)));
            lowest = qMin(lowest, frame.psnr);
            shown.insert(*frame.n);
        }
        QVERIFY(shown.size() > 10); // the window moved on while it was captured
        qInfo("%lld frames, lowest RGB PSNR %.2f dB", qint64(frames.size()), lowest);
    }

    void unusableSources_data()
    {
        QTest::addColumn<int>("kind");
        QTest::newRow("window 0") << 0;
        QTest::newRow("unknown window") << 1;
        QTest::newRow("own window") << 2;
        QTest::newRow("unmapped window") << 3;
        QTest::newRow("unknown screen") << 4;
    }

    void unusableSources()
    {
        QFETCH(int, kind);
        testsupport::PatternWindowProcess helper(QSize(480, 270), QPoint(1400, 700));
        QWidget own;
        own.resize(200, 100);
        Screen_Capturer capturer;
        configure(capturer, Screen_Capturer::QualityMedium);
        QSignalSpy errors(&capturer, &Screen_Capturer::errorOccurred);
        bool started = true;
        switch (kind) {
        case 0:
            started = capturer.StartCapture(Screen_Capturer::CaptureWindow, 0);
            break;
        case 1:
            started = capturer.StartCapture(Screen_Capturer::CaptureWindow, 0x1fffff3);
            break;
        case 2:
            // Shown and exposed first, so that it is refused for being the process's own window
            // and not for being unmapped.
            own.show();
            QVERIFY(QTest::qWaitForWindowExposed(&own, 30000));
            started = capturer.StartCapture(Screen_Capturer::CaptureWindow, own.winId());
            break;
        case 3:
            // The helper runs and its window exists; hiding it before the start leaves the mapping
            // as the one thing wrong.
            QVERIFY(helper.start());
            QVERIFY(helper.command("hide"));
            started = capturer.StartCapture(Screen_Capturer::CaptureWindow, helper.window());
            break;
        case 4:
            capturer.setScreenName("no such screen");
            started = capturer.StartCapture(Screen_Capturer::CaptureScreen, 0);
            break;
        }
        QVERIFY(!started);
        // No event loop runs after `StartCapture`, so the error has to be emitted before the call
        // returns.
        QCOMPARE(errors.count(), 1);
        QCOMPARE(errors.first().first().toString(), QString("Источник захвата экрана недоступен"));
        // A refused start must not keep the streaming clock in use.
        QCOMPARE(StreamingClock::liveUsers(), 0);
    }

    // The helper ends in the middle of the stream: its last picture keeps going out, no error.
    void windowOwnerKilledMidCapture()
    {
        WindowStream stream(QPoint(1400, 40));
        StreamReceiver& receiver = stream.receiver;
        QVERIFY(stream.start());
        QTRY_VERIFY_WITH_TIMEOUT(receiver.frames.size() >= 10, 60000);
        stream.helper.kill();
        const qsizetype atKill = receiver.frames.size();
        QTRY_VERIFY_WITH_TIMEOUT(receiver.frames.size() >= atKill + 20, 60000);
        stream.capturer.StopCapture();
        QCOMPARE(stream.errors.count(), 0);

        const QList<StreamReceiver::Decoded>& frames = receiver.decodeNew();
        const StreamReceiver::Decoded& last = frames.last();
        QVERIFY(last.n);
        // Just the last ten frames are compared. At least 20 came after the kill, and the first of
        // them may still show an earlier picture that was on its way. With 30 or more in total the
        // start index can't go negative.
        for (qsizetype i = frames.size() - 10; i < frames.size(); ++i) {
            QCOMPARE(frames[i].n, last.n);
            QVERIFY2(frames[i].psnr >= 36, qPrintable(describe(frames[i])));
        }
    }

    // Unmapped for a while: the stream holds the last picture, then follows the window again.
    void windowUnmappedThenMapped()
    {
        WindowStream stream(QPoint(1400, 360));
        StreamReceiver& receiver = stream.receiver;
        testsupport::PatternWindowProcess& helper = stream.helper;
        QVERIFY(stream.start());
        QTRY_VERIFY_WITH_TIMEOUT(receiver.frames.size() >= 10, 60000);

        QVERIFY(helper.command("hide"));
        const qsizetype hiddenAt = receiver.frames.size();
        QTRY_VERIFY_WITH_TIMEOUT(receiver.frames.size() >= hiddenAt + 15, 60000);
        // If the last frame is unreadable, `held` becomes 0 and the loop still fails, because an
        // empty optional doesn't equal one that holds 0.
        const quint32 held = receiver.decodeNew().last().n.value_or(0);
        for (qsizetype i = receiver.decoded.size() - 8; i < receiver.decoded.size(); ++i)
            QCOMPARE(receiver.decoded[i].n, std::optional<quint32>(held));

        QVERIFY(helper.command("show"));
        // With 41 held, the wait ends at 43 or later. An unreadable frame counts as 0 and keeps it
        // waiting.
        QTRY_VERIFY_WITH_TIMEOUT(receiver.decodeNew().last().n.value_or(0) > held + 1, 60000);
        stream.capturer.StopCapture();
        QCOMPARE(stream.errors.count(), 0);
        // Covers the hidden stretch too: a blank or damaged frame anywhere in the stream fails
        // here.
        for (const StreamReceiver::Decoded& frame : receiver.decodeNew())
            QVERIFY2(frame.n && frame.psnr >= 36, qPrintable(describe(frame)));
    }
};

QUORLANE_GUI_TEST_MAIN(TestScreenCaptureX11)
#include "tst_screen_capture_x11.moc"
