/*
 * Checks how DesktopCaptureSource picks a window or screen, reads pictures from it and falls back
 * when the fast path is gone. A test first installs a fake window system or a fake duplication
 * output, then selects a target, calls prepareNative() and captures, either through
 * captureNative() and captureGpu() as the capture thread would or through capture() as the GUI
 * thread would. The fakes count grabs, opens and acquires, so a test can also tell whether a
 * picture was read anew or handed out again. revision() is followed alongside the pictures, as it
 * shows whether the content counts as new.
 */
#include "video/desktop_capture_source.h"

#include "tests/support/gui_test_main.h"
#include "tests/video/fake_desktop_duplication.h"
#include "tests/video/fake_window_system.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QTest>

namespace {

// RGB32 has no transparency, so pixelColor() gives back opaque colours that compare equal to the
// plain Qt ones.
QImage filled(QSize size, QColor colour)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

// An arbitrary window id; it only has to differ from 0, which selectWindow() refuses.
constexpr quint64 Window = 0x2a00007;

// The primary screen, read through a double of the desktop duplication.
struct DuplicatedScreen
{
    explicit DuplicatedScreen(bool gpuDevice = false, QRect rect = QRect(0, 0, 640, 360))
        : output(makeOutput(gpuDevice, rect)), installed(output)
    {
    }
    // Static because it runs in the initialiser list, before any member of the object exists.
    static std::shared_ptr<FakeOutput> makeOutput(bool gpuDevice, QRect rect)
    {
        auto made = std::make_shared<FakeOutput>();
        made->gpuDevice = gpuDevice;
        made->rect = rect;
        return made;
    }
    // An empty name selects the primary screen; prepareNative() is reached only when that worked.
    bool open() { return source.select(QString()) && source.prepareNative(); }

    // The order of these members matters. The output is built first because installed takes it,
    // and the source comes last, so it is created with the double in place and destroyed before
    // the double is taken away.
    std::shared_ptr<FakeOutput> output;
    FakeDesktopDuplication::Installed installed;
    DesktopCaptureSource source;
};

} // namespace

class TestDesktopCaptureSource : public QObject
{
    Q_OBJECT

private slots:
    void windowSelection_data()
    {
        // Qt Test runs the test once per row and checks the type of each value against its column,
        // which is why the rows spell out quint64(0) and qint64(4242) instead of plain numbers.
        QTest::addColumn<quint64>("window");
        QTest::addColumn<bool>("exists");
        QTest::addColumn<bool>("viewable");
        QTest::addColumn<bool>("minimised");
        QTest::addColumn<qint64>("pid");
        QTest::addColumn<bool>("selected");
        const qint64 own = QCoreApplication::applicationPid();
        QTest::newRow("window of another process") << Window << true << true << false << qint64(4242) << true;
        // A process id of -1 stands for an owner that could not be found out; that alone does not
        // refuse the window.
        QTest::newRow("owner unknown") << Window << true << true << false << qint64(-1) << true;
        QTest::newRow("window 0") << quint64(0) << true << true << false << qint64(4242) << false;
        QTest::newRow("unknown window") << Window << false << false << false << qint64(-1) << false;
        QTest::newRow("unmapped") << Window << true << false << false << qint64(4242) << false;
        QTest::newRow("minimised") << Window << true << true << true << qint64(4242) << false;
        // Differs from the first row only in the process id, so the refusal can come from nothing
        // but the window belonging to this process.
        QTest::newRow("own window") << Window << true << true << false << own << false;
    }

    void windowSelection()
    {
        QFETCH(quint64, window);
        QFETCH(bool, exists);
        QFETCH(bool, viewable);
        QFETCH(bool, minimised);
        QFETCH(qint64, pid);
        QFETCH(bool, selected);
        FakeWindowSystem windows;
        windows.put(window, platform::WindowState{exists, viewable, minimised, pid, QSize(640, 360)},
                    filled(QSize(640, 360), Qt::red));
        DesktopCaptureSource source;
        QCOMPARE(source.selectWindow(window), selected);
        QCOMPARE(source.holdsWindow(), selected);
        // A refused window leaves nothing to capture, so the rest applies to accepted rows only.
        if (!selected)
            return;
        QCOMPARE(source.backend(), QString("Window surface"));
        // Selecting alone does not make the source native; prepareNative() has to follow before
        // captureNative() can be used.
        QVERIFY(!source.isNative());
        QVERIFY(source.prepareNative());
        QVERIFY(source.isNative());
        QVERIFY(!source.supportsGpuFrames());
        QCOMPARE(source.captureNative(0).pixelColor(5, 5), QColor(Qt::red));
    }

    // The checks run again for every picture, with the size limits on top.
    void windowPictures_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<bool>("minimised");
        QTest::addColumn<bool>("read");
        QTest::newRow("2x2") << QSize(2, 2) << false << true;
        QTest::newRow("1 pixel wide") << QSize(1, 500) << false << false;
        QTest::newRow("1 pixel high") << QSize(500, 1) << false << false;
        QTest::newRow("5000x8000: 40,000,000 pixels") << QSize(5000, 8000) << false << true;
        // Together with the row above, this places the limit on the pixel count: 40,000,000 still
        // pass and 42,000,000 do not, although the refused window is less high than the accepted
        // one.
        QTest::newRow("7000x6000: 42,000,000 pixels") << QSize(7000, 6000) << false << false;
        QTest::newRow("minimised meanwhile") << QSize(640, 360) << true << false;
    }

    void windowPictures()
    {
        QFETCH(QSize, size);
        QFETCH(bool, minimised);
        QFETCH(bool, read);
        FakeWindowSystem windows;
        // The stored picture stays 16x16 in each row. The size limits are judged by the size in
        // the window's state, so the large rows need no large image.
        windows.put(Window, FakeWindowSystem::otherProcessWindow(QSize(640, 360)), filled(QSize(16, 16), Qt::blue));
        DesktopCaptureSource source;
        QVERIFY(source.selectWindow(Window));
        QVERIFY(source.prepareNative());
        // The change comes after a successful selection at 640x360, so a refusal below is the work
        // of the capture and not of selectWindow().
        windows.change(Window, [&](FakeWindowSystem::Window& w) {
            w.state.size = size;
            w.state.minimised = minimised;
        });
        const quint64 revision = source.revision();
        const QImage picture = source.captureNative(0);
        // A picture that was read raises both the grab count and the revision by one, a refused
        // one leaves both alone. These checks must stay ahead of the capture() call below, which
        // goes to the window again.
        QCOMPARE(!picture.isNull(), read);
        QCOMPARE(windows.grabs(Window), read ? 1 : 0); // refused before any pixel is read
        QCOMPARE(source.revision(), revision + (read ? 1 : 0));
        // On the GUI thread a window source reads the same way.
        QCOMPARE(!source.capture(0).isNull(), read);
    }

    void screenSelection()
    {
        DesktopCaptureSource source;
        QVERIFY(source.select(QString()));
        QVERIFY(source.screenExists());
        QVERIFY(!source.holdsWindow());
        const QString name = QGuiApplication::primaryScreen()->name();
        QVERIFY(source.select(name));
        // A failed selection does not keep the earlier screen: screenExists() turns false although
        // the previous select() had succeeded.
        QVERIFY(!source.select(name + " (not there)"));
        QVERIFY(!source.screenExists());
    }

    // With no desktop duplication on this system the screen is read with the Qt grab.
    void screenWithoutDuplication()
    {
        DesktopCaptureSource source;
        QVERIFY(source.select(QString()));
        QVERIFY(!source.prepareNative());
        QVERIFY(!source.isNative());
        QCOMPARE(source.backend(), QString("Qt"));
        const QImage picture = source.capture(0);
        QVERIFY(!picture.isNull());
        // geometry() is in device-independent pixels while the grab is in physical ones. At a
        // ratio of 2, a 1920x1080 screen has to give a 3840x2160 picture.
        QCOMPARE(picture.size(), QGuiApplication::primaryScreen()->geometry().size() *
                                     QGuiApplication::primaryScreen()->devicePixelRatio());
        // The native calls do not fall back to the Qt grab by themselves; without a duplication
        // they return nothing.
        QVERIFY(source.captureNative(0).isNull());
        QVERIFY(!source.captureGpu(0));
    }

    void duplicatedScreen()
    {
        // Both sides are odd to exercise the rounding, and the left edge at 100 keeps the region
        // away from the origin.
        DuplicatedScreen screen(false, QRect(100, 0, 1365, 767));
        const std::shared_ptr<FakeOutput>& output = screen.output;
        DesktopCaptureSource& source = screen.source;
        QVERIFY(screen.open());
        QCOMPARE(source.backend(), QString("DXGI"));
        QVERIFY(!source.supportsGpuFrames());

        // The first frame of a region is copied even when only the pointer moved.
        output->present(filled(QSize(1365, 767), Qt::green), 0);
        const QImage first = source.captureNative(0);
        QCOMPARE(first.size(), QSize(1364, 766)); // rounded down to even
        // The frame was presented with 0, so this revision cannot be the frame's own number; the
        // source has to supply a non-zero one.
        const quint64 counterRevision = source.revision();
        QVERIFY(counterRevision != 0);

        // A pointer-only update delivers the same picture again.
        output->present(filled(QSize(1365, 767), Qt::yellow), 0);
        // The yellow image was presented with 0, so still seeing green proves that it was not
        // copied, and the unchanged revision tells a reader that there is nothing new.
        QCOMPARE(source.captureNative(0).pixelColor(0, 0), QColor(Qt::green));
        QCOMPARE(source.revision(), counterRevision);
        // Nothing new: the newest picture again.
        QCOMPARE(source.captureNative(0).pixelColor(0, 0), QColor(Qt::green));

        // A non-zero number marks new content and becomes the revision. capture() is used here to
        // show that the GUI thread's call also reads the duplication while it is open.
        output->present(filled(QSize(1365, 767), Qt::magenta), 777);
        QCOMPARE(source.capture(0).pixelColor(0, 0), QColor(Qt::magenta));
        QCOMPARE(source.revision(), quint64(777));
    }

    void lostDuplicationFallsBackToTheGrab()
    {
        DuplicatedScreen screen;
        const std::shared_ptr<FakeOutput>& output = screen.output;
        DesktopCaptureSource& source = screen.source;
        QVERIFY(screen.open());
        output->present(filled(output->rect.size(), Qt::green), 5);
        QVERIFY(!source.captureNative(0).isNull());

        // Started before the loss, so the measured time is never shorter than the real time since
        // it. If it is still below the retry interval at the end, no retry can have been due
        // during the captures.
        QElapsedTimer sinceLost;
        sinceLost.start();
        output->setLost(true);
        QVERIFY(source.captureNative(0).isNull()); // the capture thread gets nothing
        QVERIFY(!source.isNative());
        QCOMPARE(source.backend(), QString("Qt"));
        // The GUI thread's capture uses the Qt grab; the next open waits about a second (a busy
        // machine may have let that second pass already).
        output->setLost(false);
        QVERIFY(!source.capture(0).isNull());
        QVERIFY(!source.capture(0).isNull());
        if (sinceLost.elapsed() < DesktopCaptureSource::RetryIntervalMs) {
            // The single open is the one made by screen.open(); neither capture() call has tried
            // another, even though the output would open again.
            QCOMPARE(output->openCount(), 1);
            QVERIFY(!source.isNative());
        }
    }

    void lostDuringAGuiThreadCapture()
    {
        DuplicatedScreen screen;
        const std::shared_ptr<FakeOutput>& output = screen.output;
        DesktopCaptureSource& source = screen.source;
        QVERIFY(screen.open());
        output->setLost(true);
        // The loss is met inside this very call, which still has to return a picture: the Qt grab
        // steps in at once, and the size checked below is that of the real screen.
        const QImage picture = source.capture(0);
        QVERIFY(!picture.isNull());
        QCOMPARE(picture.size(), QGuiApplication::primaryScreen()->geometry().size() *
                                     QGuiApplication::primaryScreen()->devicePixelRatio());
        QVERIFY(!source.isNative());
    }

    void unopenableOutputIsNotNative()
    {
        auto output = std::make_shared<FakeOutput>();
        // The output exists but refuses to open, so the source has to end up on the Qt grab just
        // as if there were no duplication.
        output->opens = false;
        FakeDesktopDuplication::Installed installed(output);
        DesktopCaptureSource source;
        QVERIFY(source.select(QString()));
        QVERIFY(!source.prepareNative());
        QCOMPARE(source.backend(), QString("Qt"));
        QVERIFY(!source.capture(0).isNull());
    }

    void gpuPicturesComeFromAPoolOfSix()
    {
        DuplicatedScreen screen(true);
        const std::shared_ptr<FakeOutput>& output = screen.output;
        DesktopCaptureSource& source = screen.source;
        QVERIFY(screen.open());
        QVERIFY(source.supportsGpuFrames());

        // Holding these pointers keeps the frames in use, which is what stops the source from
        // reusing them and drains the pool.
        QList<std::shared_ptr<GpuVideoFrame>> held;
        for (int i = 0; i < 6; ++i) {
            // Each round has its own colour, red 0, 40 and so on up to 200, so a texture
            // overwritten by a later frame would be noticed.
            output->present(filled(output->rect.size(), QColor(i * 40, 0, 0)), 100 + i);
            std::shared_ptr<GpuVideoFrame> frame = source.captureGpu(0);
            QVERIFY(frame);
            QCOMPARE(frame->size, QSize(640, 360));
            QVERIFY(frame->device);
            QCOMPARE(frame->texture.pixelColor(1, 1), QColor(i * 40, 0, 0));
            QVERIFY(!held.contains(frame));
            held.append(frame);
            // No preview can be read back without a device.
            QVERIFY(source.gpuPreview(frame).isNull());
        }
        // All six are held further down the pipeline: the last one again, without acquiring.
        output->present(filled(output->rect.size(), Qt::white), 200);
        // An unchanged count proves that the white frame stays unread at the output, to be picked
        // up once a pool entry is free.
        const int acquires = output->acquireCount();
        QCOMPARE(source.captureGpu(0), held.last());
        QCOMPARE(output->acquireCount(), acquires);
        // One is let go: it is reused for the new picture.
        const GpuVideoFrame* released = held.first().get();
        // The released frame is remembered by raw pointer only. A second shared pointer would keep
        // it in use, and the pool could not hand it out again.
        held.removeFirst();
        const std::shared_ptr<GpuVideoFrame> reused = source.captureGpu(0);
        QCOMPARE(reused.get(), released);
        QCOMPARE(reused->texture.pixelColor(1, 1), QColor(Qt::white));
        QCOMPARE(source.revision(), quint64(200));
        // A pointer-only update hands out the latest picture again.
        output->present(filled(output->rect.size(), Qt::black), 0);
        QCOMPARE(source.captureGpu(0), reused);
    }

    void gpuCaptureLost()
    {
        DuplicatedScreen screen(true);
        const std::shared_ptr<FakeOutput>& output = screen.output;
        DesktopCaptureSource& source = screen.source;
        QVERIFY(screen.open());
        output->setLost(true);
        // Unlike capture(), captureGpu() has no grab to fall back on, so a loss gives a null
        // frame.
        QVERIFY(!source.captureGpu(0));
        QVERIFY(!source.isNative());
        QVERIFY(!source.supportsGpuFrames()); // the device went with the lost state
    }

    void gpuConversionHasNoDevice()
    {
        GpuVideoProcessor processor;
        // The frame has a device object and a picture but no real GPU texture, so convert() has to
        // fail with a readable error, and the preview has to give a null image, as it does for a
        // null frame.
        auto frame = std::make_shared<GpuVideoFrame>(
            GpuVideoFrame{std::make_shared<GpuVideoDevice>(), QSize(64, 64), filled(QSize(64, 64), Qt::red)});
        QVERIFY(!processor.convert(frame, nullptr, 0, QSize(64, 64), true));
        QCOMPARE(processor.error, QString("Missing GPU texture"));
        GpuPreview preview;
        QVERIFY(preview.update(frame).isNull());
        QVERIFY(preview.update(nullptr).isNull());
    }
};

// The test class is defined in a .cpp file, so the generated moc file has to be included below;
// otherwise the code behind Q_OBJECT would be missing at link time.
QUORLANE_GUI_TEST_MAIN(TestDesktopCaptureSource)
#include "tst_desktop_capture_source.moc"
