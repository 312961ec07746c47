// A member shares a window from the page, as he walks it on a display of his own (Xvfb, openbox)
// on the real engine, and a second real client watches: the share dialog opened by a click lists
// the test pattern window of another process with its preview; he picks it, sets the rate and
// the quality and starts; the server hears "start_stream"; the second client's viewer decodes the
// window's picture, block for block the pattern's; the rate and the quality changed in the page
// reach the server and the second client's picture; the stream stopped from its tile ends at the
// server and at the viewer. Every step leaves a screenshot of the display under the build tree.
#include "platform/web_host.h"
#include "session/pellwick_controller.h"
#include "ui/mainwindow.h"
#include "ui/quorlane_shell.h"
#include "video/stream_display_widget.h"
#include "video/stream_window.h"
#include "webui/quorlane_web_view.h"

#include "tests/support/page_harness.h"
#include "tests/support/pattern_window_process.h"
#include "tests/support/private_display_main.h"
#include "tests/support/screenshots.h"
#include "tests/support/test_main.h"
#include "tests/support/video_pattern.h"
#include "tests/support/web_window_test_main.h"
#include "tests/ui/shell_rig.h"

#include <QDateTime>
#include <QDir>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTimer>

#include <optional>

using namespace testsupport;

namespace {

const QSize WindowSize(1280, 720);
const QString Title = QStringLiteral("Узор для показа");

// A picture saved under the build tree; false when it shows nothing drawn.
bool saved(const QImage& picture, const QString& name)
{
    const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/screenshots/page_own_stream");
    QDir().mkpath(folder);
    const QString path = folder + QLatin1Char('/') + name + QStringLiteral(".png");
    picture.save(path);
    qInfo("screenshot: %s", qPrintable(path));
    return notBlank(picture);
}

// The display as it is now.
bool screenshot(const QString& name)
{
    return saved(QGuiApplication::primaryScreen()->grabWindow(0).toImage(), name);
}

// The same once the page has drawn what it holds now.
bool shotOf(PageHarness& page, const QString& name)
{
    page.settle();
    page.settle();
    return screenshot(name);
}

// Picks an option of the dialog's drop-down named `label` as a keyboard user does: a click on
// its name gives it the focus, the arrow keys move through the options.
bool choose(PageHarness& page, const QString& label, const QString& value)
{
    const QString select = QStringLiteral("[...document.querySelectorAll('.streamOptions label.field')]"
                                          ".find(f => f.querySelector('span').textContent === %1).querySelector('select')")
                               .arg(jsString(label));
    if (!page.click(QStringLiteral(".streamOptions text=") + label)) {
        qWarning("no field named %s", qPrintable(label));
        return false;
    }
    if (!page.waitFor(QStringLiteral("document.activeElement === %1").arg(select))) {
        qWarning("the click on %s did not focus its options", qPrintable(label));
        return false;
    }
    for (int step = 0; step < 8; ++step) {
        const QJsonObject at = page.eval(QStringLiteral("(s => ({ now: s.selectedIndex, want: [...s.options].findIndex(o => o.value === %1) }))(%2)")
                                             .arg(jsString(value), select))
                                   .toObject();
        const int now = at.value("now").toInt(-1);
        const int want = at.value("want").toInt(-1);
        if (want < 0 || now < 0) {
            qWarning("%s has no option %s", qPrintable(label), qPrintable(value));
            return false;
        }
        if (now == want)
            return true;
        page.key(want > now ? Qt::Key_Down : Qt::Key_Up);
        page.waitFor(QStringLiteral("%1.selectedIndex !== %2").arg(select).arg(now), 3000);
    }
    qWarning("the arrow keys did not move %s to %s", qPrintable(label), qPrintable(value));
    return false;
}

// Block centres (16 x 16 px, the pattern's grain) of a decoded picture that match the pattern's
// frame within `tolerance` per channel, as a share of all blocks; the frame is the one its
// number blocks carry. Nothing when the number does not read.
std::optional<double> patternMatch(const QImage& picture, int tolerance = 40)
{
    const std::optional<quint32> n = readPatternNumber(picture);
    if (!n)
        return std::nullopt;
    const QImage expected = renderPattern(picture.size(), *n);
    int blocks = 0, same = 0;
    for (int y = 8; y < picture.height(); y += 16)
        for (int x = 8; x < picture.width(); x += 16) {
            const QRgb a = picture.pixel(x, y);
            const QRgb b = expected.pixel(x, y);
            ++blocks;
            if (qAbs(qRed(a) - qRed(b)) <= tolerance && qAbs(qGreen(a) - qGreen(b)) <= tolerance &&
                qAbs(qBlue(a) - qBlue(b)) <= tolerance)
                ++same;
        }
    return blocks ? double(same) / blocks : 0.0;
}

} // namespace

class TestPageOwnStream : public QObject
{
    Q_OBJECT

private slots:
    void windowSharedFromThePageIsWatchedByAnotherClient()
    {
        if (!privateDisplay())
            QSKIP("no private display");
        QVERIFY2(platform::webHost().available(), "the engine's helper program is missing");

        // The window to share: the test pattern, drawn by another process.
        PatternWindowProcess pattern(WindowSize, QPoint(600, 320), 30);
        pattern.setTitle(Title);
        QVERIFY(pattern.start());
        const QString source = QStringLiteral("window:%1").arg(quint64(pattern.window()));

        // Ann, with the page as her face and a capturer that takes the display's real windows.
        ShellRig ann;
        ann.widgetFace = false;
        ann.realCapture = true;
        QVERIFY(ann.startServers());
        QVERIFY(ann.openWindow(false, {}, true));
        MainWindow& window = *ann.window;
        QuorlaneShell& shell = *ann.shell;
        QVERIFY(shell.webView);
        runsAsForAUser(ann);
        window.quitApplication = [] {};
        window.setGeometry(0, 0, 1280, 800);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window, 10000));
        PageHarness page;
        QVERIFY(page.attach(*shell.webView));
        QVERIFY(ann.connectAs(QStringLiteral("ann")));
        QVERIFY(ann.waitForChatReady());
        QVERIFY(page.waitFor(QStringLiteral("!!document.querySelector('.member[data-name=ann]')"), 15000));

        // Bob, a second real client in the room, with the widget face.
        ShellRig bob;
        QVERIFY(bob.join(ann, false, {}, true));
        runsAsForAUser(bob);
        bob.window->quitApplication = [] {};
        QVERIFY(bob.connectAs(QStringLiteral("bob")));
        QVERIFY(page.waitFor(QStringLiteral("!!document.querySelector('.member[data-name=bob]')"), 15000));

        // The share dialog, opened by a click, offers the pattern window with its preview.
        QVERIFY(page.click(QStringLiteral(".voiceBar button[aria-label='Показать экран']")));
        const QString entry = QStringLiteral(".source[data-source='%1']").arg(source);
        QVERIFY(page.waitFor(QStringLiteral("!!document.querySelector(\"%1 .sourcePicture img\")").arg(entry), 30000));
        QCOMPARE(page.textOf(entry + QStringLiteral(" .sourceLabel")), Title);
        QVERIFY(page.textOf(entry + QStringLiteral(" small")).contains(QStringLiteral("1280×720")));
        QVERIFY(shotOf(page, QStringLiteral("1-share-dialog")));
        QVERIFY(page.click(entry));
        QVERIFY(page.waitFor(QStringLiteral("document.querySelector(\"%1\").getAttribute('aria-pressed') === 'true'").arg(entry)));
        QVERIFY(choose(page, QStringLiteral("Кадров в секунду"), QStringLiteral("15")));
        QVERIFY(choose(page, QStringLiteral("Качество"), QStringLiteral("2")));
        QVERIFY(choose(page, QStringLiteral("Кодировщик"), QStringLiteral("libx264")));
        QVERIFY(shotOf(page, QStringLiteral("2-window-chosen")));

        // Start: the page asks for the window, the server approves the stream.
        qsizetype from = page.mark();
        QVERIFY(page.click(QStringLiteral(".modalFoot text=Начать трансляцию")));
        const QJsonObject started = page.waitAction(QStringLiteral("startStream"), from).value("options").toObject();
        QCOMPARE(started.value("screen").toString(), source);
        QCOMPARE(started.value("fps").toInt(), 15);
        QCOMPARE(started.value("quality").toInt(), 2);
        QCOMPARE(started.value("encoder").toString(), QStringLiteral("libx264"));
        QVERIFY(ann.udpServer().waitForCount(QStringLiteral("start_stream"), 1, 10000));
        QTRY_VERIFY_WITH_TIMEOUT(ann.controller->localStreaming, 10000);
        QCOMPARE(window.streamFps, 15);
        QCOMPARE(window.streamQuality, 2);
        QVERIFY(page.waitFor(QStringLiteral("!!document.querySelector('.stream.own[data-stream=ann]')"), 15000));
        QVERIFY(shotOf(page, QStringLiteral("3-streaming")));

        // Bob watches: his viewer decodes the window's picture, the pattern block for block.
        bob.window->setGeometry(1300, 0, 600, 500);
        bob.window->show();
        QVERIFY(QTest::qWaitForWindowExposed(bob.window.get(), 10000));
        QTRY_VERIFY_WITH_TIMEOUT(bob.card(QStringLiteral("ann")) && bob.card(QStringLiteral("ann"))->openButton->isVisible(), 15000);
        QTest::mouseClick(bob.card(QStringLiteral("ann"))->openButton, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(bob.controller->streamWindows.count(QStringLiteral("ann")), 10000);
        QPointer<Stream_Window> viewer(bob.controller->streamWindows.at(QStringLiteral("ann")));
        QVERIFY(viewer);
        Stream_Display_Widget* display = viewer->displayWidget();
        std::optional<double> match;
        QVERIFY2(QTest::qWaitFor([&] {
                     const QImage shown = display->shownImage();
                     if (shown.size() != WindowSize)
                         return false;
                     match = patternMatch(shown);
                     return match && *match > 0.95;
                 }, 30000),
                 qPrintable(QStringLiteral("bob's picture %1x%2, %3 of its blocks as the pattern's")
                                .arg(display->shownImage().width())
                                .arg(display->shownImage().height())
                                .arg(match ? *match : -1.0)));
        QVERIFY(saved(viewer->grab().toImage(), QStringLiteral("4-bob-viewer")));
        QVERIFY(screenshot(QStringLiteral("4-watched")));

        // Rate and quality changed in the page: the server hears the new rate, ann's capturer
        // runs with them, and bob's picture comes at the quality's smaller size.
        const int metadata = ann.udpServer().countOf(QStringLiteral("stream_metadata"));
        QVERIFY(page.click(QStringLiteral(".stream.own[data-stream=ann] .streamTools text=Настроить")));
        QVERIFY(page.waitFor(QStringLiteral("!!document.querySelector('.modal .streamOptions')")));
        QVERIFY(choose(page, QStringLiteral("Кадров в секунду"), QStringLiteral("30")));
        QVERIFY(choose(page, QStringLiteral("Качество"), QStringLiteral("0")));
        QVERIFY(shotOf(page, QStringLiteral("5-changing")));
        from = page.mark();
        QVERIFY(page.click(QStringLiteral(".modalFoot text=Применить")));
        const QJsonObject changed = page.waitAction(QStringLiteral("updateStream"), from).value("options").toObject();
        QCOMPARE(changed.value("fps").toInt(), 30);
        QCOMPARE(changed.value("quality").toInt(), 0);
        QVERIFY(ann.udpServer().waitForCount(QStringLiteral("stream_metadata"), metadata + 1, 10000));
        QCOMPARE(ann.udpServer().lastOf(QStringLiteral("stream_metadata")).value("fps").toInt(), 30);
        QCOMPARE(window.streamFps, 30);
        QCOMPARE(window.streamQuality, 0);
        const QSize smaller = Screen_Capturer::encodeSize(WindowSize, Screen_Capturer::QualityLow);
        QVERIFY(smaller.width() < WindowSize.width());
        QVERIFY2(QTest::qWaitFor([&] {
                     const QImage shown = display->shownImage();
                     return shown.size() == smaller &&
                            readPatternNumber(shown.scaled(WindowSize, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
                 }, 20000),
                 qPrintable(QStringLiteral("bob's picture %1x%2").arg(display->shownImage().width()).arg(display->shownImage().height())));
        QVERIFY(screenshot(QStringLiteral("6-changed")));

        // Stopped from its tile: the server hears the end, bob's viewer closes.
        QVERIFY(page.click(QStringLiteral(".stream.own[data-stream=ann] .streamTools text=Остановить")));
        QVERIFY(ann.udpServer().waitForCount(QStringLiteral("stop_stream"), 1, 10000));
        QTRY_VERIFY_WITH_TIMEOUT(!ann.controller->localStreaming, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!bob.controller->streamWindows.count(QStringLiteral("ann")), 10000);
        QVERIFY(page.waitFor(QStringLiteral("!document.querySelector('.stream[data-stream=ann]')"), 10000));
        QVERIFY(shotOf(page, QStringLiteral("7-stopped")));
        QVERIFY(page.pageErrors().isEmpty());
    }
};

// The private display with a window manager, large enough for both clients and the shared
// window side by side; the browser's scheme before the application object, and the browsers'
// profiles in a folder of the test's own.
QUORLANE_TEST_ENTRY(int argc, char** argv)
{
    PrivateDisplay display;
    display.screenSize = QSize(1920, 1080);
    if (!usePrivateDisplay(display, false))
        return 1;
    QUORLANE_RUN_WEB_WINDOW_TEST(TestPageOwnStream, display);
}

#include "tst_page_own_stream.moc"
