// The shell's building blocks: the frame view's fit, the plain-text label, the stream card with
// its info line and full-screen copy, and the icon painter.
#include "ui/quorlane_shell_cards.h"
#include "ui/quorlane_shell_toolkit.h"

#include "tests/support/gui_test_main.h"

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <memory>

namespace {

// Counts the pixels that have this exact RGB value and full opacity. Blended edge pixels are left
// out, so for drawn icons a test can ask whether a colour occurs but not how large the shape is.
int countColour(const QImage& image, QRgb colour)
{
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            count += (image.pixel(x, y) & 0xffffff) == (colour & 0xffffff) && qAlpha(image.pixel(x, y)) == 255;
    return count;
}

// RGB32 has no transparency, so pixel() reports alpha 255 for the result and it can be compared
// directly with QColor::rgb().
QImage solid(QSize size, QColor colour)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

// Opens the copy the way a user does. A disabled button ignores click(), so the card has to be
// watching first, otherwise there is no dialog to find and this returns null. The dialog belongs
// to the card; callers must not delete it.
QDialog* openCopy(QuorlaneStreamCard& card)
{
    card.fullscreenButton->click();
    return card.findChild<QDialog*>();
}

} // namespace

// Each test builds its own widgets without a shell or a running stream and feeds pictures in by
// hand, so a failure here points at the building block itself.
class TestQuorlaneStreamCard : public QObject
{
    Q_OBJECT

private slots:
    void frameFit_data()
    {
        QTest::addColumn<QSize>("image");
        QTest::addColumn<QSize>("view");
        QTest::addColumn<QRect>("drawn");
        // The height limits: 130 * 1920 / 1080 = 231.1, cut to 231. The free width is 280 - 231 =
        // 49, and half of it, cut to 24, is the left margin.
        QTest::newRow("wide in short") << QSize(1920, 1080) << QSize(280, 130) << QRect(24, 0, 231, 130);
        // Here the width limits: 280 * 1080 / 1920 = 157.5, cut to 157, which leaves 143 rows free
        // and a top margin of 71.
        QTest::newRow("wide in tall") << QSize(1920, 1080) << QSize(280, 300) << QRect(0, 71, 280, 157);
        QTest::newRow("tall picture") << QSize(100, 400) << QSize(280, 130) << QRect(124, 0, 32, 130);
        QTest::newRow("exact") << QSize(320, 180) << QSize(320, 180) << QRect(0, 0, 320, 180);
        QTest::newRow("odd free space rounds down") << QSize(10, 10) << QSize(15, 10) << QRect(2, 0, 10, 10);
        // A default QSize is invalid (-1 x -1). Neither it nor an empty view may lead to a
        // division by zero; both give a null rectangle.
        QTest::newRow("no picture") << QSize() << QSize(280, 130) << QRect();
        QTest::newRow("no room") << QSize(320, 180) << QSize(0, 0) << QRect();
    }

    void frameFit()
    {
        QFETCH(QSize, image);
        QFETCH(QSize, view);
        QFETCH(QRect, drawn);
        QCOMPARE(frameViewRect(image, view), drawn);
    }

    void frameViewPaintsBackgroundAndFittedPicture()
    {
        FrameView view;
        view.resize(280, 130);
        const QRgb background = qRgb(0x15, 0x19, 0x1f);
        // grab() renders the widget without it being shown. With no picture set, all 36400 pixels
        // have to be background.
        QImage empty = view.grab().toImage();
        QCOMPARE(countColour(empty, background), 280 * 130);

        view.image = solid({1920, 1080}, Qt::red);
        QImage shown = view.grab().toImage();
        // The numbers are those of the "wide in short" row: a picture 231 wide starting at x = 24.
        // Column 23 is the last background on the left, 24 the first of the picture, and 24 + 231
        // = 255 the first background on the right.
        QCOMPARE(countColour(shown, qRgb(255, 0, 0)), 231 * 130);
        QCOMPARE(shown.pixel(23, 65), background);
        QCOMPARE(shown.pixel(24, 65), qRgb(255, 0, 0));
        QCOMPARE(shown.pixel(255, 65), background);
    }

    void layoutFunctions()
    {
        QWidget parent;
        QVBoxLayout* layout = column(&parent, 10);
        QCOMPARE(parent.layout(), layout);
        QCOMPARE(layout->contentsMargins(), QMargins(10, 10, 10, 10));
        QCOMPARE(layout->spacing(), 8);

        // The helper hands back a label without a parent, so the caller owns it until a layout or
        // parent takes it; here the unique_ptr does. Plain text format keeps names with markup
        // from being rendered.
        std::unique_ptr<QLabel> text(label(QStringLiteral("<b>ann</b> &amp; <img src=x>")));
        QCOMPARE(text->textFormat(), Qt::PlainText);
        QCOMPARE(text->text(), QStringLiteral("<b>ann</b> &amp; <img src=x>"));
        QVERIFY(!text->parent());

        std::unique_ptr<QPushButton> push(button(QStringLiteral("Go"), QStringLiteral("primary")));
        QCOMPARE(push->objectName(), QStringLiteral("primary"));
        QCOMPARE(push->cursor().shape(), Qt::PointingHandCursor);
    }

    void cardIsBuiltUnwatched()
    {
        QuorlaneStreamCard card(QStringLiteral("bob"), nullptr);
        QCOMPARE(card.objectName(), QStringLiteral("streamCard"));
        QCOMPARE(card.height(), 220);
        QVERIFY(!card.watching);
        QCOMPARE(card.view->objectName(), QStringLiteral("orvFrame"));
        QVERIFY(card.view->image.isNull());
        // The card is never shown in this test, so isVisible() would be false for each child.
        // isHidden() tells whether the child itself was hidden, which is what differs between the
        // open and close buttons.
        QVERIFY(!card.openButton->isHidden());
        QVERIFY(card.closeButton->isHidden());
        for (QPushButton* control : {card.volumeButton, card.popoutButton, card.fullscreenButton}) {
            QVERIFY(!control->isEnabled());
            QCOMPARE(control->size(), QSize(30, 30));
            QVERIFY(control->text().isEmpty());
            QVERIFY(!control->icon().isNull());
        }
        // These object names are how tests, and any style rules written by name, reach the
        // buttons; renaming one breaks the lookup.
        const QStringList names{QStringLiteral("openStream"), QStringLiteral("closeStream"),
                                QStringLiteral("streamVolume"), QStringLiteral("streamPopout"),
                                QStringLiteral("streamFullscreen"), QStringLiteral("streamInfo")};
        for (const QString& name : names) {
            auto* found = card.findChild<QPushButton*>(name);
            QVERIFY2(found, qPrintable(name));
            QCOMPARE(found->cursor().shape(), Qt::PointingHandCursor);
        }
        QCOMPARE(card.volumeButton->toolTip(), QStringLiteral("Громкость трансляции"));
        QCOMPARE(card.popoutButton->toolTip(), QStringLiteral("В отдельном окне"));
        QCOMPARE(card.fullscreenButton->toolTip(), QStringLiteral("Полный экран"));
        QCOMPARE(card.closeButton->toolTip(), QStringLiteral("Закрыть просмотр"));
        // The title is looked up by its text, dot and two spaces included, while the tooltip
        // carries the bare name.
        QLabel* title = nullptr;
        for (QLabel* candidate : card.findChildren<QLabel*>())
            if (candidate->text() == QStringLiteral("●  bob"))
                title = candidate;
        QVERIFY(title);
        QCOMPARE(title->toolTip(), QStringLiteral("bob"));
    }

    void infoButtonTogglesTheInformationLine()
    {
        QuorlaneStreamCard card(QStringLiteral("bob"), nullptr);
        // isVisible() is true for a child only when its parents are shown too, so the card has to
        // be on screen before the info line can count as visible.
        card.show();
        QCOMPARE(card.infoLabel->text(), QStringLiteral("Ожидание данных"));
        QVERIFY(card.infoLabel->isHidden());
        auto* info = card.findChild<QPushButton*>(QStringLiteral("streamInfo"));
        info->click();
        QVERIFY(card.infoLabel->isVisible());
        info->click();
        QVERIFY(card.infoLabel->isHidden());
    }

    void framesCountAndReachTheFullscreenCopy()
    {
        QuorlaneStreamCard card(QStringLiteral("bob"), nullptr);
        // A new card has its full-screen button disabled; watching is what enables it, and
        // openCopy() depends on that.
        card.setWatching(true);
        card.frame(solid({320, 180}, Qt::blue));
        card.frame(solid({320, 180}, Qt::green));
        // The revision goes up by one with each frame, so tests can tell that pictures keep
        // arriving even when they look alike.
        QCOMPARE(card.view->property("frameRevision").toInt(), 2);

        QDialog* copy = openCopy(card);
        QVERIFY(copy);
        QCOMPARE(copy->windowTitle(), QStringLiteral("bob"));
        QVERIFY(copy->windowState() & Qt::WindowFullScreen);
        QVERIFY(card.fullscreenView);
        // No frame came after the copy was opened, so green can only be the latest picture handed
        // over at opening. The yellow frame below then checks that later pictures reach the copy
        // as well.
        QCOMPARE(card.fullscreenView->image.pixel(0, 0), QColor(Qt::green).rgb());
        card.frame(solid({320, 180}, Qt::yellow));
        QCOMPARE(card.fullscreenView->image.pixel(0, 0), QColor(Qt::yellow).rgb());

        // Closed with its button, it goes; opened again it shows the latest picture at once.
        QPointer<QDialog> closed = copy;
        copy->findChild<QPushButton*>(QStringLiteral("exitFullscreen"))->click();
        // Waiting for the old dialog to be gone matters for the next step too: openCopy() looks
        // for a QDialog child and could otherwise find the closed one.
        QTRY_VERIFY(!closed);
        QVERIFY(!card.fullscreenView);
        card.frame(solid({320, 180}, Qt::cyan));
        QVERIFY(openCopy(card));
        QCOMPARE(card.fullscreenView->image.pixel(0, 0), QColor(Qt::cyan).rgb());
    }

    void fullscreenCopyEndsWithWatchingAndWithTheCard()
    {
        // Held by pointer so that the card can be destroyed in the middle of the test while the
        // QPointer watches its dialog.
        auto card = std::make_unique<QuorlaneStreamCard>(QStringLiteral("bob"), nullptr);
        card->setWatching(true);
        QPointer<QDialog> copy = openCopy(*card);
        QVERIFY(copy);
        card->setWatching(false);
        // Ending the watch may delete the dialog through the event loop, so this polls. Destroying
        // the card further down deletes its children at once, and that check does not wait.
        QTRY_VERIFY(!copy);
        QVERIFY(!card->volumeButton->isEnabled());

        card->setWatching(true);
        copy = openCopy(*card);
        QVERIFY(copy);
        card.reset();
        QVERIFY(!copy);
    }

    void icons_data()
    {
        QTest::addColumn<int>("value");
        // The numbers are cast to UiIcon in the test. The values 0 and 99, outside this range, are
        // covered by the fallback test below.
        for (int value : {3, 4, 5, 6, 7, 8})
            QTest::newRow(qPrintable(QString::number(value))) << value;
    }

    void icons()
    {
        QFETCH(int, value);
        const QImage active = uiIconPixmap(UiIcon(value), true).toImage();
        const QImage inactive = uiIconPixmap(UiIcon(value), false).toImage();
        QCOMPARE(active.size(), QSize(32, 32));
        QVERIFY(active.hasAlphaChannel());
        // A transparent corner shows that the icon is drawn on a clear background and not on a
        // filled square.
        QCOMPARE(qAlpha(active.pixel(0, 0)), 0);
        QVERIFY(active != inactive);
        // The strike-through runs over the middle of every inactive icon.
        QVERIFY(qAlpha(inactive.pixel(16, 16)) > 0);
        // value(0) gives an invalid size for an icon without pixmaps, so that case fails the
        // comparison instead of reading past an empty list.
        QCOMPARE(uiIcon(UiIcon(value), true).availableSizes().value(0), QSize(32, 32));
    }

    void unknownIconIsTheGearAndDisconnectIsPink()
    {
        // A number without a drawing of its own falls back to the gear in both the active and the
        // inactive state.
        QCOMPARE(uiIconPixmap(UiIcon(99), true).toImage(), uiIconPixmap(UiIcon::Settings, true).toImage());
        QCOMPARE(uiIconPixmap(UiIcon(0), false).toImage(), uiIconPixmap(UiIcon::Settings, false).toImage());
        const QImage disconnect = uiIconPixmap(UiIcon::Disconnect, true).toImage();
        const QImage screen = uiIconPixmap(UiIcon::Screen, true).toImage();
        // Presence is tested with "> 0" because the count depends on how the strokes are smoothed.
        // The last check needs an exact zero: no solid pixel of the ordinary icon colour may be
        // left in the disconnect icon.
        QCOMPARE(countColour(disconnect.convertToFormat(QImage::Format_ARGB32), qRgb(0xf1, 0x8b, 0x96)) > 0, true);
        QCOMPARE(countColour(screen.convertToFormat(QImage::Format_ARGB32), qRgb(0xb8, 0xbd, 0xc8)) > 0, true);
        QCOMPARE(countColour(disconnect.convertToFormat(QImage::Format_ARGB32), qRgb(0xb8, 0xbd, 0xc8)), 0);
    }
};

QUORLANE_GUI_TEST_MAIN(TestQuorlaneStreamCard)
#include "tst_quorlane_stream_card.moc"
