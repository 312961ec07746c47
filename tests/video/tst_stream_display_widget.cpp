/*
 * Checks a widget that shows video pictures: where a picture lands in each scaling mode, what text
 * appears, which paints are counted and how pictures arrive from another thread. The tests feed it
 * through onFrameReady or enqueueFrame, then read the outcome from signal spies, getters or the
 * pixels of grab(). A picture given to onFrameReady is there for the next grab(), while one given
 * to enqueueFrame shows up only once the event loop has run. Each test builds its own widget, so
 * no state carries over.
 */
#include "video/stream_display_widget.h"

#include "tests/support/gui_test_main.h"

#include <QSignalSpy>

#include <algorithm>
#include <thread>

namespace {

QImage picture(QSize size, QColor colour)
{
    // The constructor leaves the pixels uninitialised, so the fill is needed. RGB32 also lets a
    // scan line be written as QRgb values.
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

// Counts the paint events a widget receives.
class PaintCounter : public QObject
{
public:
    int paints = 0;
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        // Returning false lets the event go on to the widget, which still paints normally.
        return false;
    }
};

// The wide limits tolerate colours blended slightly by scaling.
bool isRed(QRgb p)
{
    return qRed(p) > 200 && qGreen(p) < 50 && qBlue(p) < 50;
}

bool isBlue(QRgb p)
{
    return qRed(p) < 50 && qGreen(p) < 50 && qBlue(p) > 200;
}

bool isBlack(QRgb p)
{
    return qRed(p) < 10 && qGreen(p) < 10 && qBlue(p) < 10;
}

} // namespace

class TestStreamDisplayWidget : public QObject
{
    Q_OBJECT

private slots:
    void geometryOfTheModes_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QRect>("target");
        QTest::addColumn<bool>("edgesShown");
        QTest::newRow("fit") << int(Stream_Display_Widget::Fit) << QRect(0, 60, 640, 360) << true;
        // Fill scales by height: 1920 * 480 / 1080 gives 853, and the surplus 213 columns are
        // split, so the left edge is at -106. Fit scales by width instead: 360 rows, with (480 -
        // 360) / 2 = 60 above.
        QTest::newRow("fill") << int(Stream_Display_Widget::Fill) << QRect(-106, 0, 853, 480) << false;
        QTest::newRow("stretch") << int(Stream_Display_Widget::Stretch) << QRect(0, 0, 640, 480) << true;
    }

    // A 1920x1080 picture in a 640x480 widget: the computed target and what is really painted.
    void geometryOfTheModes()
    {
        QFETCH(int, mode);
        QFETCH(QRect, target);
        QFETCH(bool, edgesShown);
        Stream_Display_Widget widget;
        widget.resize(640, 480);
        widget.SetDisplayMode(Stream_Display_Widget::DisplayMode(mode));
        QCOMPARE(Stream_Display_Widget::targetRect(QSize(1920, 1080), widget.size(), widget.scaling()), target);
        // Red with blue bands along the left and right edges, which Fill cuts off.
        QImage source = picture(QSize(1920, 1080), Qt::red);
        // Each band is 100 source pixels wide. Fit and Stretch shrink it to about 33 columns, so a
        // probe 8 pixels from the edge hits it. Under Fill it is about 44 columns, which lie
        // wholly within the 106 cut off on each side.
        for (int y = 0; y < 1080; ++y)
            for (int x : {0, 1820})
                std::fill_n(reinterpret_cast<QRgb*>(source.scanLine(y)) + x, 100, qRgb(0, 0, 255));
        widget.onFrameReady(source, 1, 1);

        const QImage shot = widget.grab().toImage();
        QCOMPARE(shot.size(), QSize(640, 480));
        // Fill's target reaches beyond the widget, so the probes use only the part that can be
        // seen, here the whole 640x480.
        const QRect visible = target & QRect(0, 0, 640, 480);
        // Inside the target (away from the overlay text and the border) the picture, outside black.
        QVERIFY(isRed(shot.pixel(visible.center())));
        for (QPoint p : {QPoint(visible.left() + 8, visible.bottom() - 8), QPoint(visible.right() - 8, visible.bottom() - 8)})
            QVERIFY2(isBlue(shot.pixel(p)) == edgesShown && (edgesShown || isRed(shot.pixel(p))),
                     qPrintable(QStringLiteral("(%1,%2)").arg(p.x()).arg(p.y())));
        // Only Fit leaves bars: the picture covers rows 60 to 419, so rows 57 and 422 must be
        // black.
        if (visible.top() > 0) {
            QVERIFY(isBlack(shot.pixel(320, visible.top() - 3)));
            QVERIFY(isBlack(shot.pixel(320, visible.bottom() + 3)));
        }
    }

    void unknownModeKeepsScalingAndRepaints()
    {
        Stream_Display_Widget widget;
        widget.SetDisplayMode(Stream_Display_Widget::Fill);
        widget.show();
        QVERIFY(QTest::qWaitForWindowExposed(&widget));
        // Installed after the window is exposed, so that the paints that led up to it are not
        // counted.
        PaintCounter counter;
        widget.installEventFilter(&counter);
        // 7 is none of the modes used here: the scaling set by Fill must survive, yet a repaint
        // must still come. It arrives through the event loop, hence the QTRY below.
        widget.SetDisplayMode(Stream_Display_Widget::DisplayMode(7));
        QCOMPARE(widget.scaling(), Qt::KeepAspectRatioByExpanding);
        QTRY_VERIFY(counter.paints > 0);
        widget.SetAspectMode(Qt::IgnoreAspectRatio);
        QCOMPARE(widget.scaling(), Qt::IgnoreAspectRatio);
    }

    void idleTextWithoutOverlay()
    {
        Stream_Display_Widget widget;
        widget.resize(640, 480);
        const QImage shot = widget.grab().toImage();
        // Counts the pixels brighter than mid-grey, which stand for text on the dark background.
        auto lightPixels = [&](QRect area) {
            int n = 0;
            for (int y = area.top(); y <= area.bottom(); ++y)
                for (int x = area.left(); x <= area.right(); ++x)
                    n += qGray(shot.pixel(x, y)) > 128;
            return n;
        };
        QCOMPARE(lightPixels(QRect(0, 0, 640, 40)), 0); // no overlay line
        QVERIFY(lightPixels(QRect(0, 220, 640, 40)) > 20); // the centred idle text
        // The size reported before any picture has arrived.
        QCOMPARE(widget.shownFrameSize(), QSize(1280, 720));
    }

    void overlayText()
    {
        Stream_Display_Widget widget;
        widget.onFrameReady(picture(QSize(852, 480), Qt::red), 5, 5);
        // Only the 3 and the 7 reach the text. The FPS is the widget's own painted rate, still 0.0
        // because nothing has been painted, and not the 29.5 passed in.
        widget.onStatisticsUpdated(3, 2, 7, 29.5f);
        QCOMPARE(widget.overlayText(), QStringLiteral("852x480 | FPS: 0.0 | Buffer: 3 | Dropped: 7"));
        QCOMPARE(widget.shownFrameSize(), QSize(852, 480));
    }

    // Only a fresh picture counts as painted: repaints of the same picture neither signal nor
    // count toward the display rate.
    void repaintsWithoutNewPictureDoNotCount()
    {
        Stream_Display_Widget widget;
        widget.resize(640, 480);
        QSignalSpy painted(&widget, &Stream_Display_Widget::framePainted);
        QSignalSpy stats(&widget, &Stream_Display_Widget::statisticsUpdated);
        widget.grab(); // idle painting counts nothing
        QCOMPARE(painted.count(), 0);

        widget.onFrameReady(picture(QSize(320, 240), Qt::red), 42, 1);
        // Three paints of one picture must give a single framePainted, carrying the 42 passed with
        // the picture.
        widget.grab();
        widget.grab();
        widget.grab();
        QCOMPARE(painted.count(), 1);
        QCOMPARE(painted.first().first().toLongLong(), 42);
        widget.onStatisticsUpdated(1, 2, 3, 12.5f);
        QVERIFY(widget.shownFps() > 0);
        // The given rate is passed on, not the painted one.
        QCOMPARE(stats.last().at(3).toFloat(), 12.5f);

        widget.grab();
        widget.grab();
        // Each statistics call starts a new count: the first saw one fresh picture, this one only
        // repaints, so the rate drops to zero.
        widget.onStatisticsUpdated(1, 2, 3, 12.5f);
        QCOMPARE(widget.shownFps(), 0.0f);
        QCOMPARE(painted.count(), 1);
    }

    // A GUI thread that cannot keep up sees one delivery with the newest picture.
    void mailboxKeepsOnlyTheNewest()
    {
        Stream_Display_Widget widget;
        QSignalSpy displayed(&widget, &Stream_Display_Widget::frameDisplayed);
        QSignalSpy ready(&widget, &Stream_Display_Widget::imageReady);
        // The second round shows that a delivery leaves the mailbox ready to announce the next
        // picture.
        for (int round = 0; round < 2; ++round) {
            // The GUI thread is held in join() while another thread enqueues.
            std::thread producer([&] {
                for (int i = 0; i < 1000; ++i)
                    widget.enqueueFrame(picture(QSize(8, 8), QColor(i % 256, round * 100, 0)), i + 1000 * round, i);
            });
            // join() runs no event loop, so all 1000 pictures are queued before the GUI thread can
            // take one, and the count must still equal the round.
            producer.join();
            QCOMPARE(displayed.count(), round);
            QTRY_COMPARE(displayed.count(), round + 1);
            // Gives a surplus delivery the chance to arrive, so that the repeated count can catch
            // it.
            QCoreApplication::processEvents();
            QCOMPARE(displayed.count(), round + 1);
            QCOMPARE(ready.count(), round + 1);
            // The last picture has i = 999, so the rounds deliver 999 and 1999, with red at 999 %
            // 256 = 231.
            QCOMPARE(displayed.last().first().toLongLong(), 999 + 1000 * round);
            QCOMPARE(ready.last().first().value<QImage>().pixel(0, 0), QColor(999 % 256, round * 100, 0).rgb());
            QCOMPARE(widget.shownImage().pixel(0, 0), QColor(999 % 256, round * 100, 0).rgb());
        }
    }

    void relaysDecoderErrors()
    {
        Stream_Display_Widget widget;
        QSignalSpy errors(&widget, &Stream_Display_Widget::decoderError);
        widget.onDecoderError(QStringLiteral("broken"));
        // A log message must not come out as a decoder error, so the count stays at one.
        widget.onLogMessage(QStringLiteral("ignored"));
        QCOMPARE(errors.count(), 1);
        QCOMPARE(errors.first().first().toString(), QStringLiteral("broken"));
    }
};

QUORLANE_GUI_TEST_MAIN(TestStreamDisplayWidget)
#include "tst_stream_display_widget.moc"
