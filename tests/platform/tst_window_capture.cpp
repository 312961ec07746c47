/*
 * Checks window inspection and capture against a helper process that paints numbered frames of a
 * test pattern in a window of its own. A picture is judged by reading the number drawn in it,
 * rendering that frame again here and demanding an exact match. The helper is steered by commands
 * such as freeze, go, hide and show, while one capture object stays open across the change. Most
 * first pictures are polled for, because grab() gives a null image until there is a drawing to
 * hand out.
 */
#include "platform/window_capture.h"

#include "tests/support/gui_test_main.h"
#include "tests/support/h264_reference.h"
#include "tests/support/pattern_window_process.h"
#include "tests/support/test_devices.h"
#include "tests/support/video_pattern.h"

#include <QGuiApplication>
#include <QWidget>
#include <QTest>

#include <cmath>

namespace {

bool onX11()
{
    return QGuiApplication::platformName() == QLatin1String("xcb");
}

// The helper's picture is exactly one frame of the pattern.
bool showsPatternFrame(const QImage& picture, QSize size)
{
    const std::optional<quint32> n = testsupport::readPatternNumber(picture);
    // PSNR is infinite only when the two pictures do not differ at all, so one wrong pixel fails.
    // The size is compared first, so pictures of different sizes never reach rgbPsnr.
    return n && picture.size() == size && std::isinf(testsupport::rgbPsnr(picture, testsupport::renderPattern(size, *n)));
}

} // namespace

class TestWindowCapture : public QObject
{
    Q_OBJECT

private slots:
    void init() { QUORLANE_REQUIRE_DEVICE(onX11(), QStringLiteral("X display")); }

    void statesOfWindows()
    {
        const QSize size(640, 360);
        testsupport::PatternWindowProcess helper(size, QPoint(40, 60));
        QVERIFY(helper.start());
        platform::WindowSystem& windows = platform::WindowSystem::system();
        const platform::WindowState state = windows.inspect(helper.window());
        QVERIFY(state.exists);
        QVERIFY(state.viewable);
        QVERIFY(!state.minimised);
        QCOMPARE(state.pid, helper.pid());
        QCOMPARE(state.size, size);

        QWidget own;
        own.resize(100, 80);
        own.show();
        QVERIFY(QTest::qWaitForWindowExposed(&own, 30000));
        QCOMPARE(windows.inspect(own.winId()).pid, QCoreApplication::applicationPid());

        QVERIFY(!windows.inspect(0).exists);
        QVERIFY(!windows.inspect(0x1fffff3).exists); // no such window
        // X window ids have 32 bits. Cut to that width this value would become 0, so it must be
        // refused as it stands.
        QVERIFY(!windows.inspect(quint64(1) << 40).exists);

        QVERIFY(helper.command("hide"));
        // Unmapping is not destroying: the window still exists. Nothing waits here, so command()
        // has to return only once the window is hidden.
        const platform::WindowState hidden = windows.inspect(helper.window());
        QVERIFY(hidden.exists);
        QVERIFY(!hidden.viewable);
    }

    // The window's own content, also where another window covers it.
    void readsACoveredWindow()
    {
        const QSize size(640, 360);
        testsupport::PatternWindowProcess helper(size, QPoint(100, 100));
        QVERIFY(helper.start());
        QVERIFY(helper.command("freeze"));
        QVERIFY(helper.command("slow"));

        QWidget cover;
        cover.setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
        cover.setStyleSheet("background: #ff00ff");
        // The helper is placed at rows 100 to 459, so a cover starting at 280 lies over its rows
        // 180 to 359.
        cover.setGeometry(100, 280, 640, 180); // over the lower half
        cover.show();
        QVERIFY(QTest::qWaitForWindowExposed(&cover, 30000));

        // The helper draws only when asked to (it is frozen), and late: the first picture given out
        // is its own drawing, never the copy of the screen with the cover on it that new storage
        // starts as.
        std::unique_ptr<platform::WindowCapture> capture = platform::WindowSystem::system().openCapture(helper.window());
        QCOMPARE(capture->state().pid, helper.pid());
        QImage first;
        // The assignment inside the condition keeps the very picture that ended the wait. A fresh
        // grab() afterwards could hide a wrong first one.
        QTRY_VERIFY_WITH_TIMEOUT(!(first = capture->grab()).isNull(), 30000);
        QVERIFY(showsPatternFrame(first, size));
        QVERIFY(showsPatternFrame(capture->grab(), size));
        QCOMPARE(first.format(), QImage::Format_RGB32);
        QCOMPARE(qAlpha(first.pixel(5, 300)), 255);

        // Nothing drawn meanwhile: the same picture again, not read a second time.
        QCOMPARE(capture->grab().cacheKey(), capture->grab().cacheKey());

        // It moves on again; the captured frame number follows.
        const quint32 frozenAt = *testsupport::readPatternNumber(first);
        QVERIFY(helper.command("go"));
        // A null or unreadable picture counts as the frozen number, which is not greater, so the
        // wait simply goes on.
        QTRY_VERIFY_WITH_TIMEOUT(testsupport::readPatternNumber(capture->grab()).value_or(frozenAt) > frozenAt, 30000);
        // The helper is drawing again, so a single grab may not hold one whole frame; either of
        // two will do.
        QVERIFY(showsPatternFrame(capture->grab(), size) || showsPatternFrame(capture->grab(), size));
    }

    void unmappedThenMappedAgain()
    {
        const QSize size(480, 270);
        testsupport::PatternWindowProcess helper(size, QPoint(700, 100));
        QVERIFY(helper.start());
        std::unique_ptr<platform::WindowCapture> capture = platform::WindowSystem::system().openCapture(helper.window());
        QTRY_VERIFY_WITH_TIMEOUT(showsPatternFrame(capture->grab(), size), 30000);

        QVERIFY(helper.command("hide"));
        QVERIFY(!capture->state().viewable);
        QVERIFY(capture->grab().isNull()); // its storage went with the mapping

        QVERIFY(helper.command("show"));
        QVERIFY(capture->state().viewable);
        // The same capture object has to find the storage of the new mapping, and the helper needs
        // time to draw into it.
        QTRY_VERIFY_WITH_TIMEOUT(showsPatternFrame(capture->grab(), size), 30000);
    }

    void windowThatGoesAway()
    {
        const QSize size(480, 270);
        testsupport::PatternWindowProcess helper(size, QPoint(700, 400));
        QVERIFY(helper.start());
        std::unique_ptr<platform::WindowCapture> capture = platform::WindowSystem::system().openCapture(helper.window());
        QTRY_VERIFY_WITH_TIMEOUT(!capture->grab().isNull(), 30000);
        // The X server destroys the window only after it notices that the client is gone, hence
        // the wait that follows.
        helper.kill();
        QTRY_VERIFY_WITH_TIMEOUT(!capture->state().exists, 30000);
        // An idle window gets its last picture again, but a destroyed one must not.
        QVERIFY(capture->grab().isNull());
        QVERIFY(!platform::WindowSystem::system().inspect(helper.window()).exists);
    }

    void unknownWindowGivesNothing()
    {
        // Opening an unknown window still yields an object, which reports the absence through its
        // state and null pictures.
        std::unique_ptr<platform::WindowCapture> capture = platform::WindowSystem::system().openCapture(0x1fffff3);
        QVERIFY(!capture->state().exists);
        QVERIFY(capture->grab().isNull());
        std::unique_ptr<platform::WindowCapture> none = platform::WindowSystem::system().openCapture(0);
        QVERIFY(none->grab().isNull());
    }
};

QUORLANE_GUI_TEST_MAIN(TestWindowCapture)
#include "tst_window_capture.moc"
