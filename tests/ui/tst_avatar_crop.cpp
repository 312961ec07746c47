// The avatar crop dialog and avatar display: the crop square under zoom and drags, the opaque
// 128-pixel PNG, loading pictures and animations (size limits before decoding, frame limits,
// broken files), the dialog driven as a user would, and avatar bytes shown on a label.
#include "ui/avatar_crop.h"
#include "ui/avatar_gif.h"

#include "tests/support/gui_test_main.h"

#include <QBuffer>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QMovie>
#include <QPushButton>
#include <QRandomGenerator>
#include <QScreen>
#include <QSlider>
#include <QTemporaryDir>
#include <QTimer>

#include <functional>

namespace {

// The checksum a PNG chunk carries, worked out bit by bit: the register starts as all ones and is
// inverted on return. pngClaiming needs it because a changed header with its old checksum would be
// turned down as corrupt before its size could matter.
quint32 crc32(const QByteArray& bytes)
{
    quint32 crc = 0xffffffffu;
    for (char c : bytes) {
        // char may be signed; without the cast a byte of 0x80 or more would be sign-extended and
        // disturb the upper 24 bits too.
        crc ^= quint8(c);
        // The subtraction gives all ones when the low bit is set and zero otherwise, so the
        // polynomial is mixed in only for a set bit, with no branch.
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

// Saves into memory through a buffer that writes straight into `bytes`. The array is declared
// first so that it outlives the buffer pointing at it.
QByteArray encoded(const QImage& image, const char* format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

QByteArray png(const QImage& image)
{
    return encoded(image, "PNG");
}

// The default format has no alpha channel, so tests of transparency must pass Format_ARGB32
// themselves.
QImage solid(QSize size, QColor colour, QImage::Format format = QImage::Format_RGB32)
{
    QImage image(size, format);
    image.fill(colour);
    return image;
}

// An 8 x 8 PNG whose header claims another size (with a valid checksum): the size is read, the
// pixels never decode.
QByteArray pngClaiming(int width, int height)
{
    QByteArray bytes = png(solid({8, 8}, Qt::red));
    // After the 8-byte signature, the chunk length and the chunk type, the width sits at offset 16
    // and the height at 20, high byte first. 4001 is 0x0fa1 and is written as 00 00 0f a1.
    for (int i = 0; i < 4; ++i) {
        bytes[16 + i] = char(quint32(width) >> (24 - 8 * i));
        bytes[20 + i] = char(quint32(height) >> (24 - 8 * i));
    }
    // The checksum covers the chunk type and its data but not the length: 4 + 13 = 17 bytes from
    // offset 12. It is stored right behind them, at 12 + 17 = 29, and must be computed after the
    // sizes are changed.
    const quint32 crc = crc32(bytes.mid(12, 17));
    for (int i = 0; i < 4; ++i)
        bytes[29 + i] = char(crc >> (24 - 8 * i));
    return bytes;
}

// Random pixels from a seeded generator: the same seed gives the same picture on every run, so
// file sizes that depend on it are repeatable. The top byte is forced to 0xff to keep each pixel
// opaque.
QImage noise(int side, quint32 seed)
{
    QImage image(side, side, QImage::Format_RGB32);
    QRandomGenerator random(seed);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
            image.setPixel(x, y, 0xff000000u | random.generate());
    return image;
}

// An animation of `count` frames of side x side, each frame its own colour (or noise), written
// without the avatar size limit so that long and large sources can be made.
QByteArray animation(int count, int side, int delayHundredths = 5, bool noisy = false)
{
    QByteArray gif("GIF89a");
    // GIF stores 16-bit numbers low byte first: 320 is written as 0x40 0x01.
    auto word = [&gif](int v) {
        gif.append(char(v & 0xff));
        gif.append(char(v >> 8));
    };
    // The screen width and height land at offsets 6 to 9, right after the signature; loading_data
    // overwrites these four bytes to claim another size.
    word(side);
    word(side);
    // The length is given because the string contains zero bytes, which would otherwise end it
    // early. 0xF7 announces a global table of 256 colours, which the loop below must fill
    // completely.
    gif.append("\xF7\x00\x00", 3);
    for (int i = 0; i < 256; ++i) {
        const QRgb c = avatargif::paletteColour(i);
        gif.append(char(qRed(c)));
        gif.append(char(qGreen(c)));
        gif.append(char(qBlue(c)));
    }
    // The loop extension with a repeat count of 0, meaning for ever: 3 + 11 + 5 = 19 bytes, zeros
    // included.
    gif.append("\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00", 19);
    for (int f = 0; f < count; ++f) {
        gif.append("\x21\xF9\x04\x04", 4);
        word(delayHundredths);
        // Ends the control block (no transparent index, then its terminator) and opens the image
        // descriptor at position 0, 0. The order of these pieces around the two word() calls is
        // the file layout itself.
        gif.append("\x00\x00\x2C\x00\x00\x00\x00", 7);
        word(side);
        word(side);
        // No colour table of its own, then the minimum code size of 8 bits that goes with 256
        // colours.
        gif.append("\x00\x08", 2);
        // Since 37 is odd, the first 256 frames all get different indices: frame 1 has 37, frame 7
        // has 259 % 256 = 3. The cast makes the area a qsizetype before multiplying.
        QByteArray indices(qsizetype(side) * side, char(f * 37 % 256));
        if (noisy) {
            // The frame number is the seed, so the frames differ from each other but not from run
            // to run. Index i is pixel (i % side, i / side), row by row.
            const QImage picture = noise(side, quint32(f));
            for (qsizetype i = 0; i < indices.size(); ++i)
                indices[i] = char(avatargif::paletteIndex(picture.pixel(int(i % side), int(i / side))));
        }
        // The codes must be cut into length-prefixed blocks; appendSubBlocks also writes the zero
        // that ends the frame's data, so nothing else is added here.
        avatargif::appendSubBlocks(
            gif, avatargif::lzwEncode(reinterpret_cast<const quint8*>(indices.constData()), indices.size()));
    }
    gif.append('\x3B');
    return gif;
}

// Answers the next modal windows as they come (the crop dialog, then a message box), without
// leaving one open if a test goes wrong.
class ModalDriver : public QObject {
public:
    // One step for each expected window, in the order they open. Each is removed as it is used and
    // gets the window as its argument.
    QList<std::function<void(QWidget*)>> steps;
    QStringList seen;  // class names of the windows answered

    ModalDriver()
    {
        // A modal dialog blocks its caller in a nested event loop, and this timer goes on firing
        // there. The driver must therefore exist, with its steps filled in, before the call that
        // opens the dialog.
        timer.setInterval(20);
        QObject::connect(&timer, &QTimer::timeout, this, [this] { tick(); });
        timer.start();
    }

private:
    // Answers each window once: records its class, runs the next step if one is left, then closes
    // the window if the step did not.
    void tick()
    {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || modal == last)
            return;
        // Set before the step runs, so that later ticks leave this window alone even while it is
        // still the active one.
        last = modal;
        seen.append(QString::fromLatin1(modal->metaObject()->className()));
        if (!steps.isEmpty())
            steps.takeFirst()(modal);
        // A failed check inside a step returns from the step only and leaves the dialog open;
        // rejecting it lets the blocked test go on and fail. A window with no step left is closed
        // here as well. QMessageBox is a QDialog, so it takes the same path.
        if (auto* dialog = qobject_cast<QDialog*>(modal); dialog && dialog->isVisible())
            dialog->reject();
    }
    QTimer timer;
    // Clears itself when the window is destroyed, so a new window at the same address is not
    // mistaken for one already answered.
    QPointer<QWidget> last;
};

// Delivers the event directly and returns once it has been handled, so the widget need not be
// shown and the caller can check the result at once. `button` is the one that changed, `buttons`
// those held down during the event.
void sendMouse(QWidget* widget, QEvent::Type type, QPointF pos, Qt::MouseButton button, Qt::MouseButtons buttons)
{
    QMouseEvent event(type, pos, widget->mapToGlobal(pos), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(widget, &event);
}

// A press, a single move and a release. The move names no changed button but keeps the held one,
// and the release holds none, as real events do.
void drag(QWidget* widget, QPointF from, QPointF to, Qt::MouseButton button = Qt::LeftButton)
{
    sendMouse(widget, QEvent::MouseButtonPress, from, button, button);
    sendMouse(widget, QEvent::MouseMove, to, Qt::NoButton, button);
    sendMouse(widget, QEvent::MouseButtonRelease, to, button, Qt::NoButton);
}

} // namespace

// Each function ending in _data supplies the rows for the slot of the same name. The first tests
// set the canvas fields directly and check geometry and painting; later ones go through
// loadAvatarFrames, editAvatarCrop and setAnimatedAvatar. All share one temporary folder, removed
// with the test object.
class TestAvatarCrop : public QObject {
    Q_OBJECT

    QTemporaryDir folder;

    // Returns the path, or an empty string if the file could not be written in full. Writing the
    // same name again replaces the file, so the rows of one test can share a name.
    QString write(const QString& name, const QByteArray& bytes)
    {
        const QString path = folder.filePath(name);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            return {};
        return path;
    }

private slots:
    void cropSquare_data()
    {
        QTest::addColumn<QSize>("frame");
        QTest::addColumn<double>("zoom");
        QTest::addColumn<double>("centerX");
        QTest::addColumn<double>("centerY");
        QTest::addColumn<QRectF>("square");
        // The side is the shorter frame side divided by the zoom, placed around the centre, which
        // is a fraction of the frame. Here it is 320, and the left edge is 640 * 0.5 - 160 = 160.
        QTest::newRow("wide, zoom 1: the middle") << QSize(640, 320) << 1.0 << 0.5 << 0.5 << QRectF(160, 0, 320, 320);
        // The side is 320 / 4 = 80, so the corner is at 320 - 40 = 280 and 160 - 40 = 120.
        QTest::newRow("wide, zoom 4") << QSize(640, 320) << 4.0 << 0.5 << 0.5 << QRectF(280, 120, 80, 80);
        QTest::newRow("tall, zoom 2") << QSize(320, 640) << 2.0 << 0.5 << 0.5 << QRectF(80, 240, 160, 160);
        // A centre at 0 would put the left edge at -160; the square is pushed back inside with its
        // size kept.
        QTest::newRow("centre past the left edge") << QSize(640, 320) << 1.0 << 0.0 << 0.5 << QRectF(0, 0, 320, 320);
        QTest::newRow("centre past the right edge") << QSize(640, 320) << 1.0 << 1.0 << 0.5
                                                    << QRectF(320, 0, 320, 320);
        // The side is 100 around (40, 380), which gives a corner at (-10, 330). Both axes are
        // corrected, each on its own, to (0, 300).
        QTest::newRow("zoomed in a corner") << QSize(400, 400) << 4.0 << 0.1 << 0.95 << QRectF(0, 300, 100, 100);
    }

    void cropSquare()
    {
        QFETCH(QSize, frame);
        QFETCH(double, zoom);
        QFETCH(double, centerX);
        QFETCH(double, centerY);
        QFETCH(QRectF, square);
        AvatarCropCanvas canvas;
        // Only the frame's size matters to the geometry, so any colour will do.
        canvas.frames = {solid(frame, Qt::gray)};
        canvas.zoom = zoom;
        canvas.centerX = centerX;
        canvas.centerY = centerY;
        QCOMPARE(canvas.cropSquare(), square);
    }

    // The picture follows the pointer; the crop square never leaves the frame.
    void dragMovesTheSquare_data()
    {
        QTest::addColumn<QSize>("frame");
        QTest::addColumn<double>("zoom");
        QTest::addColumn<QPointF>("moved");
        QTest::addColumn<int>("button");
        QTest::addColumn<double>("centerX");
        QTest::addColumn<double>("centerY");
        // At zoom 1 the square fills a square frame, leaving it no room on either axis.
        QTest::newRow("square picture cannot move") << QSize(640, 640) << 1.0 << QPointF(320, 0)
                                                    << int(Qt::LeftButton) << 0.5 << 0.5;
        // The square is 320 frame pixels shown on a 320-pixel canvas, so one pixel of drag is one
        // of the frame. The centre would go to 0 but stops at half a side, 160 / 640 = 0.25.
        QTest::newRow("wide, right: to the left edge") << QSize(640, 320) << 1.0 << QPointF(320, 0)
                                                       << int(Qt::LeftButton) << 0.25 << 0.5;
        QTest::newRow("wide, left: to the right edge") << QSize(640, 320) << 1.0 << QPointF(-320, 0)
                                                       << int(Qt::LeftButton) << 0.75 << 0.5;
        // Not limited by an edge: the centre goes from 320 to 240, and 240 / 640 = 0.375. Dragging
        // right moves the square left.
        QTest::newRow("wide, a little right") << QSize(640, 320) << 1.0 << QPointF(80, 0) << int(Qt::LeftButton)
                                              << 0.375 << 0.5;
        QTest::newRow("zoom 2, down and right") << QSize(640, 640) << 2.0 << QPointF(160, 160)
                                                << int(Qt::LeftButton) << 0.25 << 0.25;
        // The side is 160, so the lowest centre is 640 - 80 = 560, and 560 / 640 = 0.875 however
        // far the drag goes.
        QTest::newRow("zoom 4, far up") << QSize(640, 640) << 4.0 << QPointF(0, -5000) << int(Qt::LeftButton)
                                        << 0.5 << 0.875;
        QTest::newRow("right button does nothing") << QSize(640, 320) << 1.0 << QPointF(320, 0)
                                                   << int(Qt::RightButton) << 0.5 << 0.5;
    }

    void dragMovesTheSquare()
    {
        QFETCH(QSize, frame);
        QFETCH(double, zoom);
        QFETCH(QPointF, moved);
        QFETCH(int, button);
        QFETCH(double, centerX);
        QFETCH(double, centerY);
        AvatarCropCanvas canvas;
        canvas.frames = {solid(frame, Qt::gray)};
        canvas.zoom = zoom;
        const QPointF from(160, 160);
        // The closed hand is expected in every row, including the one with the right button, which
        // must still leave the centre unmoved.
        sendMouse(&canvas, QEvent::MouseButtonPress, from, Qt::MouseButton(button), Qt::MouseButton(button));
        QCOMPARE(canvas.cursor().shape(), Qt::ClosedHandCursor);
        sendMouse(&canvas, QEvent::MouseMove, from + moved, Qt::NoButton, Qt::MouseButton(button));
        sendMouse(&canvas, QEvent::MouseButtonRelease, from + moved, Qt::MouseButton(button), Qt::NoButton);
        QCOMPARE(canvas.cursor().shape(), Qt::OpenHandCursor);
        // The stored centre itself must be limited, not just the square made from it. Otherwise a
        // drag past the edge would have to be undone before the picture moved back.
        QCOMPARE(canvas.centerX, centerX);
        QCOMPARE(canvas.centerY, centerY);
        const QRectF square = canvas.cropSquare();
        QVERIFY(square.left() >= 0 && square.top() >= 0);
        QVERIFY(square.right() <= frame.width() && square.bottom() <= frame.height());
    }

    // With no frames loaded, dragging keeps the centre, cropping still gives an image, and grab()
    // runs the painting code.
    void dragWithoutAPictureIsHarmless()
    {
        AvatarCropCanvas canvas;
        drag(&canvas, {10, 10}, {200, 200});
        QCOMPARE(canvas.centerX, 0.5);
        QVERIFY(canvas.cropped(0, 128).isNull() == false);
        QCOMPARE(canvas.grab().size(), QSize(320, 320));
    }

    // The canvas shows the crop square under a dark mask outside the circle.
    void canvasPaintsTheSquareUnderTheMask()
    {
        AvatarCropCanvas canvas;
        QCOMPARE(canvas.size(), QSize(320, 320));
        QCOMPARE(canvas.objectName(), QStringLiteral("avatarCropCanvas"));
        // Blue on the left and red on the right. At zoom 1 the square covers x from 160 to 480, so
        // the border between them falls on canvas x 160.
        QImage picture = solid({640, 320}, Qt::blue);
        for (int y = 0; y < 320; ++y)
            for (int x = 320; x < 640; ++x)
                picture.setPixel(x, y, qRgb(255, 0, 0));
        canvas.frames = {picture};
        const QImage shown = canvas.grab().toImage().convertToFormat(QImage::Format_RGB32);
        // Canvas x 100 is frame x 260, on the blue side; 220 is frame x 380, on the red side.
        QCOMPARE(shown.pixel(100, 160), qRgb(0, 0, 255));   // left half of the square, inside the circle
        QCOMPARE(shown.pixel(220, 160), qRgb(255, 0, 0));   // right half
        const QColor corner = shown.pixelColor(3, 3);        // outside the circle: darkened
        // The bound comes to 82: the mask must darken the blue clearly, yet let some of it
        // through.
        QVERIFY(corner.blue() < 255 * 80 / 255 + 2 && corner.blue() > 0);
    }

    void croppedIsAnOpaqueSquareOnBlack_data()
    {
        QTest::addColumn<QImage>("frame");
        QTest::addColumn<QRgb>("centre");
        // Not square, so the crop also has to leave out the sides.
        QTest::newRow("opaque") << solid({300, 200}, Qt::green) << qRgb(0, 255, 0);
        QTest::newRow("transparent becomes black") << solid({200, 200}, Qt::transparent, QImage::Format_ARGB32)
                                                   << qRgb(0, 0, 0);
        // An alpha of 128 over black leaves 255 * 128 / 255 = 128 of the red.
        QTest::newRow("half transparent red on black") << solid({200, 200}, QColor(255, 0, 0, 128),
                                                                QImage::Format_ARGB32)
                                                       << qRgb(128, 0, 0);
    }

    void croppedIsAnOpaqueSquareOnBlack()
    {
        QFETCH(QImage, frame);
        QFETCH(QRgb, centre);
        AvatarCropCanvas canvas;
        canvas.frames = {frame};
        const QImage image = canvas.cropped(0, 128);
        QCOMPARE(image.size(), QSize(128, 128));
        QCOMPARE(image.format(), QImage::Format_RGB32);
        const QColor got = image.pixelColor(64, 64);
        const QColor want = QColor::fromRgb(centre);
        // Blending may round the red by a step or two; green and blue are 0 or full in every row
        // and must match exactly.
        QVERIFY2(qAbs(got.red() - want.red()) <= 2 && got.green() == want.green() && got.blue() == want.blue(),
                 qPrintable(got.name()));
        QCOMPARE(canvas.cropped(5, 128).pixel(64, 64), qRgb(0, 0, 0));  // no such frame: black
    }

    // Size limits are checked on the header, before anything is decoded.
    void loading_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("result");
        QTest::addColumn<int>("frames");
        QTest::addColumn<QSize>("decoded");
        // The enumerators travel through the table as int, and loading() converts its result in
        // the same way.
        const int ok = int(AvatarLoad::Ok), unusable = int(AvatarLoad::Unusable), refused = int(AvatarLoad::Refused);
        // The longer side becomes 640 and the other follows: 100 x 50 grows 6.4 times to 640 x
        // 320.
        QTest::newRow("100 x 50 scaled up") << png(solid({100, 50}, Qt::red)) << ok << 1 << QSize(640, 320);
        QTest::newRow("2000 x 1000 scaled down") << png(solid({2000, 1000}, Qt::red)) << ok << 1
                                                 << QSize(640, 320);
        // The width would shrink to 640 / 3000, about 0.2 of a pixel, and is held at 1 so the
        // frame is not empty.
        QTest::newRow("a sliver keeps one pixel") << png(solid({1, 3000}, Qt::red)) << ok << 1 << QSize(1, 640);
        // 4000 * 4000 is exactly 16,000,000 and is let through; the pixels then fail to decode,
        // which gives Refused. With 4001 the product is 16,004,000 and the result is Unusable, a
        // different answer that the dialog treats differently.
        QTest::newRow("4000 x 4000 header passes the limit") << pngClaiming(4000, 4000) << refused << 0 << QSize();
        QTest::newRow("4001 x 4000 header refused silently") << pngClaiming(4001, 4000) << unusable << 0 << QSize();
        QTest::newRow("60000 x 60000 header") << pngClaiming(60000, 60000) << unusable << 0 << QSize();
        QTest::newRow("not a picture") << QByteArray("hello, world") << unusable << 0 << QSize();
        QTest::newRow("empty file") << QByteArray() << unusable << 0 << QSize();
        QTest::newRow("single-frame GIF") << animation(1, 32) << ok << 1 << QSize(640, 640);
        // 120 frames is the longest animation accepted; the next row has one more and keeps none
        // of its frames.
        QTest::newRow("120 frames") << animation(120, 16) << ok << 120 << QSize(640, 640);
        QTest::newRow("121 frames") << animation(121, 16) << refused << 0 << QSize();
        // Noise makes the frames' code streams long, so removing a third of the file takes away
        // picture data. The row's -1 stands for "at least one frame", checked separately in
        // loading().
        QByteArray truncated = animation(3, 32, 5, true);
        truncated.chop(truncated.size() / 3);
        // What was read before the cut is kept: the reader has nothing more to offer.
        QTest::newRow("animation cut inside its last frame") << truncated << ok << -1 << QSize(640, 640);
        // Just the screen size is changed, low byte first: 0xea60 is 60000. The frames inside
        // still say 16 x 16.
        QByteArray huge = animation(2, 16);
        huge[6] = char(0x60);  // 60000 x 60000 logical screen
        huge[7] = char(0xea);
        huge[8] = char(0x60);
        huge[9] = char(0xea);
        // The GIF reader itself declines the screen, so the frame read fails.
        QTest::newRow("GIF with a 60000 x 60000 screen") << huge << refused << 0 << QSize();
    }

    void loading()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, result);
        QFETCH(int, frames);
        QFETCH(QSize, decoded);
        // The name has no extension, so the format has to be recognised from the bytes.
        const QString path = write(QStringLiteral("picture"), bytes);
        QVERIFY(!path.isEmpty());
        AvatarCropCanvas canvas;
        QCOMPARE(int(loadAvatarFrames(path, canvas)), result);
        if (frames < 0)
            QVERIFY(!canvas.frames.isEmpty());
        else
            QCOMPARE(int(canvas.frames.size()), frames);
        // Holds for failures as well: every frame has its delay, and after a refusal both lists
        // are empty. The size check below then has nothing to visit, so those rows leave `decoded`
        // unset.
        QCOMPARE(canvas.delays.size(), canvas.frames.size());
        for (const QImage& frame : canvas.frames)
            QCOMPARE(frame.size(), decoded);
    }

    // A file that cannot be opened gives the same result as one that is not a picture.
    void missingFileIsUnusable()
    {
        AvatarCropCanvas canvas;
        QCOMPARE(loadAvatarFrames(folder.filePath(QStringLiteral("nothing here")), canvas), AvatarLoad::Unusable);
    }

    void frameDelaysFollowTheFile_data()
    {
        QTest::addColumn<int>("hundredths");
        QTest::addColumn<int>("milliseconds");
        // Qt's GIF reader shows delays under 20 ms as 100 ms.
        QTest::newRow("zero delay") << 0 << 100;
        QTest::newRow("10 ms") << 1 << 100;
        // 2 hundredths is the smallest delay kept as it is; the rows above it, 0 and 1, both
        // become 100 ms.
        QTest::newRow("20 ms") << 2 << 20;
        QTest::newRow("70 ms") << 7 << 70;
    }

    void frameDelaysFollowTheFile()
    {
        QFETCH(int, hundredths);
        QFETCH(int, milliseconds);
        AvatarCropCanvas canvas;
        QCOMPARE(loadAvatarFrames(write(QStringLiteral("delays.gif"), animation(3, 16, hundredths)), canvas),
                 AvatarLoad::Ok);
        // One delay for each of the three frames, the last included.
        QCOMPARE(canvas.delays, (QList<int>{milliseconds, milliseconds, milliseconds}));
    }

    // The dialog as the user sees it: zoom to 400 %, drag, apply. The PNG is what the canvas shows.
    void dialogMakesAnOpaquePng()
    {
        QImage picture(100, 50, QImage::Format_ARGB32);
        picture.fill(Qt::transparent);
        // Rows 0 to 9 and 40 to 49 stay transparent. Inside the band red rises and blue falls with
        // x, so a crop shifted sideways would give other pixels.
        for (int y = 10; y < 40; ++y)
            for (int x = 0; x < 100; ++x)
                picture.setPixel(x, y, qRgba(x * 2, 200, 255 - x * 2, 255));
        const QString path = write(QStringLiteral("wide.png"), png(picture));
        ModalDriver driver;
        QImage shown;
        QRectF square;
        // Runs inside editAvatarCrop while the dialog is open; the captured locals are declared
        // outside so they are still there afterwards. A failed check ends just this step, the
        // driver then rejects the dialog, and the checks after the call fail on empty bytes.
        driver.steps.append([&](QWidget* modal) {
            auto* dialog = qobject_cast<QDialog*>(modal);
            QVERIFY(dialog);
            QCOMPARE(dialog->windowTitle(), QStringLiteral("Аватар · кадрирование"));
            auto* canvas = dialog->findChild<QWidget*>(QStringLiteral("avatarCropCanvas"));
            auto* slider = dialog->findChild<QSlider*>();
            QVERIFY(canvas && slider);
            QCOMPARE(slider->accessibleName(), QStringLiteral("Масштаб аватара"));
            QCOMPARE(slider->minimum(), 100);
            QCOMPARE(slider->maximum(), 400);
            // The cast rests on the object name used in the search, which
            // canvasPaintsTheSquareUnderTheMask ties to this class.
            auto* crop = static_cast<AvatarCropCanvas*>(canvas);
            QCOMPARE(crop->frames.first().size(), QSize(640, 320));
            // The slider counts in percent, so 400 is zoom 4 and the square's side is 320 / 4 =
            // 80.
            slider->setValue(400);
            QCOMPARE(crop->zoom, 4.0);
            QCOMPARE(crop->cropSquare(), QRectF(280, 120, 80, 80));
            drag(canvas, {160, 160}, {200, 160});  // 40 px on the canvas is 10 px of the frame
            square = crop->cropSquare();
            QCOMPARE(square, QRectF(270, 120, 80, 80));
            // Taken after the last change and before the click, so it is the very crop that should
            // be saved.
            shown = crop->cropped(0, 128);
            auto* buttons = dialog->findChild<QDialogButtonBox*>();
            QCOMPARE(buttons->button(QDialogButtonBox::Save)->text(), QStringLiteral("Применить"));
            QCOMPARE(buttons->button(QDialogButtonBox::Cancel)->text(), QStringLiteral("Отмена"));
            buttons->button(QDialogButtonBox::Save)->click();
        });
        const QByteArray bytes = editAvatarCrop(nullptr, path);
        // Exactly one window: no message box followed the dialog.
        QCOMPARE(driver.seen, QStringList{QStringLiteral("QDialog")});
        QImage result;
        QVERIFY(result.loadFromData(bytes, "PNG"));
        QCOMPARE(result.size(), QSize(128, 128));
        QVERIFY(!result.hasAlphaChannel());
        // PNG loses nothing, so the decoded file must equal the canvas's crop pixel for pixel.
        QCOMPARE(result.convertToFormat(QImage::Format_RGB32), shown);
    }

    void cancelGivesNothing()
    {
        const QString path = write(QStringLiteral("cancel.png"), png(solid({50, 50}, Qt::red)));
        ModalDriver driver;
        driver.steps.append([](QWidget* modal) {
            modal->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Cancel)->click();
        });
        // Empty bytes are how the caller learns that nothing was chosen; the single window seen
        // shows that no message came with it.
        QVERIFY(editAvatarCrop(nullptr, path).isEmpty());
        QCOMPARE(driver.seen.size(), 1);
    }

    // An animation gives a GIF; one too large at 128 pixels is made at 64; one too large at 64 is
    // refused with a message. Pictures the dialog cannot take are refused before it opens.
    void dialogResults_data()
    {
        QTest::addColumn<QByteArray>("source");
        QTest::addColumn<QStringList>("windows");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("side");
        QTest::addColumn<int>("frames");
        const QString dialog = QStringLiteral("QDialog"), box = QStringLiteral("QMessageBox");
        QTest::newRow("small animation") << animation(4, 40) << QStringList{dialog} << QString() << 128 << 4;
        // One frame is not an animation, so the result is a PNG although the source is a GIF.
        QTest::newRow("single-frame GIF gives a PNG") << animation(1, 40) << QStringList{dialog} << QString() << 128
                                                      << 1;
        // Noise takes about 18 KiB a frame at 128 pixels, so twenty frames are far over the limit.
        // At 64 there is a quarter of the pixels, roughly 4.5 KiB a frame or 90 KiB in all, which
        // fits.
        QTest::newRow("noisy: made at 64") << animation(20, 128, 5, true) << QStringList{dialog} << QString() << 64
                                           << 20;
        QTest::newRow("noisy and long: too large")
            << animation(60, 128, 5, true) << QStringList{dialog, box}
            << QStringLiteral("GIF слишком большой. Выберите более короткую анимацию.") << 0 << 0;
        // Refused while loading, so the crop dialog never opens and the message comes alone. Side
        // 0 stands for an empty result.
        QTest::newRow("121 frames") << animation(121, 16) << QStringList{box}
                                    << QStringLiteral("Выберите изображение или GIF не длиннее 120 кадров.") << 0
                                    << 0;
        // No window at all is expected, in contrast to the row above.
        QTest::newRow("over 16 million pixels: silently") << pngClaiming(4001, 4000) << QStringList{} << QString()
                                                          << 0 << 0;
    }

    void dialogResults()
    {
        QFETCH(QByteArray, source);
        QFETCH(QStringList, windows);
        QFETCH(QString, message);
        QFETCH(int, side);
        QFETCH(int, frames);
        const QString path = write(QStringLiteral("source"), source);
        ModalDriver driver;
        QString shownMessage;
        // Queues one step per expected window in opening order. An extra window would still be
        // recorded and closed by the driver, and the comparison of `seen` would fail.
        for (const QString& window : windows) {
            if (window == QLatin1String("QDialog"))
                driver.steps.append([](QWidget* modal) {
                    modal->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Save)->click();
                });
            else
                driver.steps.append([&shownMessage](QWidget* modal) {
                    auto* box = qobject_cast<QMessageBox*>(modal);
                    QVERIFY(box);
                    QCOMPARE(box->windowTitle(), QStringLiteral("Аватар"));
                    shownMessage = box->text();
                    box->accept();
                });
        }
        const QByteArray bytes = editAvatarCrop(nullptr, path);
        QCOMPARE(driver.seen, windows);
        QCOMPARE(shownMessage, message);
        QVERIFY(bytes.size() <= maxAvatarBytes);
        if (side == 0) {
            QVERIFY(bytes.isEmpty());
            return;
        }
        QBuffer buffer;
        buffer.setData(bytes);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer);
        // The reader gets a buffer without a file name, so this is the format found in the bytes.
        QCOMPARE(reader.format(), frames == 1 ? QByteArray("png") : QByteArray("gif"));
        QCOMPARE(reader.size(), QSize(side, side));
        if (frames > 1)
            QCOMPARE(reader.imageCount(), frames);
    }

    // Bytes that cannot be shown leave the label as it was; an earlier animation stops anyway.
    void display_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("shown");
        QTest::addColumn<bool>("animated");
        // A good animation with padding behind it: its start would decode, so it is the length
        // that must rule it out.
        QByteArray tooLong = animation(2, 16);
        tooLong.append(QByteArray(maxAvatarBytes, '\0'));
        QTest::newRow("empty") << QByteArray() << false << false;
        QTest::newRow("longer than 131072") << tooLong << false << false;
        QTest::newRow("corrupt") << QByteArray("\x89PNG\r\n\x1a\n garbage") << false << false;
        // One pixel over the largest side accepted, next to the 128 x 128 row that must be shown.
        QTest::newRow("129 x 129 PNG") << png(solid({129, 129}, Qt::red)) << false << false;
        QTest::newRow("60000 x 60000 header") << pngClaiming(60000, 60000) << false << false;
        QTest::newRow("128 x 128 PNG") << png(solid({128, 128}, Qt::red)) << true << false;
        QTest::newRow("128 x 128 JPEG") << encoded(solid({128, 128}, Qt::red), "JPEG") << true << false;
        QTest::newRow("animated GIF") << animation(3, 64) << true << true;
    }

    void display()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, shown);
        QFETCH(bool, animated);
        QLabel label(QStringLiteral("BO"));
        setAnimatedAvatar(&label, animation(2, 32), 40);  // an earlier animation
        // The frames arrive through the event loop, so the first has to be waited for before the
        // label can be said to show an animation.
        QVERIFY(QTest::qWaitFor([&] { return !label.pixmap().isNull(); }, 5000));
        QCOMPARE(label.findChildren<QMovie*>().size(), 1);
        // A label holds either text or a pixmap. Both are reset while the earlier movie still
        // exists, so what is found later comes from the second call.
        label.clear();
        label.setText(QStringLiteral("BO"));

        setAnimatedAvatar(&label, bytes, 40);
        // Checked without returning to the event loop: the earlier movie must be gone by the time
        // the call returns, not merely scheduled for deletion.
        QCOMPARE(label.findChildren<QMovie*>().size(), animated ? 1 : 0);
        QCOMPARE(label.findChildren<QBuffer*>().size(), animated ? 1 : 0);  // no buffer left behind
        if (animated)
            QVERIFY(QTest::qWaitFor([&] { return !label.pixmap().isNull(); }, 5000));
        QCOMPARE(!label.pixmap().isNull(), shown);
        if (!shown) {
            QCOMPARE(label.text(), QStringLiteral("BO"));
            return;
        }
        const QImage circle = label.pixmap().toImage();
        // The last argument of setAnimatedAvatar is the side of the picture shown, whatever the
        // source size.
        QCOMPARE(circle.size(), QSize(40, 40));
        QCOMPARE(qAlpha(circle.pixel(0, 0)), 0);      // outside the circle
        QCOMPARE(qAlpha(circle.pixel(20, 20)), 255);  // inside
        if (animated)
            return; // its frames change colour
        // On the screen as a member sees it: the picture's colour in the middle of the label.
        label.resize(40, 40);
        label.show();
        QVERIFY(QTest::qWaitForWindowExposed(&label));
        const QColor middle = circle.pixelColor(20, 20);
        // Retried, as the window's contents can reach the screen a little after it is exposed. The
        // colour is compared with the label's own pixmap rather than pure red, because JPEG may
        // alter it slightly.
        QTRY_VERIFY(label.screen()->grabWindow(label.winId()).toImage().pixelColor(20, 20) == middle);
    }
};

QUORLANE_GUI_TEST_MAIN(TestAvatarCrop)
#include "tst_avatar_crop.moc"
