// The file viewer of the chat panel with real players: pictures decoded by content and fitted,
// sound and video played through the multimedia backend on the test's audio server.

#include "chat/chat_view.h"
#include "chat/video_frame_image.h"
#include "tests/support/device_test_main.h"
#include "tests/support/media_samples.h"
#include "tests/support/temp_folders.h"
#include "tests/support/test_devices.h"
#include "tests/support/test_main.h"

#include <QApplication>
#include <QAudioDevice>
#include <QAudioOutput>
#include <QBuffer>
#include <QDialog>
#include <QImageWriter>
#include <QLabel>
#include <QMediaDevices>
#include <QMediaPlayer>
#include <QPushButton>
#include <QSlider>
#include <QVideoFrame>
#include <QTest>

using testsupport::TemporaryFolder;

namespace {

// The tests expect this one message for each refused picture, whether it is oversized or cannot be
// decoded.
const QString TooLarge = QStringLiteral("Изображение слишком велико для предпросмотра");

// The large pictures ask for one byte a pixel, so 4000 x 4000 takes 16 MB instead of the 64 MB of
// the default format.
QImage pattern(int width, int height, QImage::Format format = QImage::Format_RGB32)
{
    QImage image(width, height, format);
    image.fill(Qt::darkCyan);
    return image;
}

} // namespace

// Each test runs on a new folder and a new view, so status texts and dialogs do not carry over.
// Files go through openDownloaded, and the result is read from the dialog it opens or from the
// status line.
class TestChatViewer : public QObject
{
    Q_OBJECT

    std::unique_ptr<TemporaryFolder> folder;
    std::unique_ptr<ChatView> view;

    // Null when no viewer is open and also when there are several, so a check for a dialog fails
    // on a duplicate too.
    QDialog* viewer() const
    {
        const QList<QDialog*> dialogs = view->findChildren<QDialog*>(QStringLiteral("chatViewer"));
        return dialogs.size() == 1 ? dialogs.first() : nullptr;
    }

    // The format is given apart from the name, which lets a test write a file whose suffix does
    // not match its content.
    QString image(const QString& name, const QImage& picture, const char* format)
    {
        const QString path = folder->filePath(name);
        QImageWriter writer(path, format);
        writer.write(picture);
        return path;
    }

    QString media(const QString& name, const testsupport::MediaSample& sample)
    {
        const QString path = folder->filePath(name);
        QString error;
        if (!testsupport::writeMediaSample(path, sample, &error))
            qWarning() << name << error;
        return path;
    }

private slots:
    void init()
    {
        folder = std::make_unique<TemporaryFolder>();
        view = std::make_unique<ChatView>();
    }

    // The view goes first, because a viewer still open in it may be using a file in the folder.
    void cleanup()
    {
        view.reset();
        folder.reset();
    }

    // Pictures are scaled, up or down, to fit 1000 x 700 with their proportions kept. 2000 x 1000
    // is halved by the width limit to 1000 x 500, and 700 x 1400 is halved by the height limit to
    // 350 x 700.
    void picturesFitTheViewer_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QImage>("picture");
        QTest::addColumn<QByteArray>("format");
        QTest::addColumn<QSize>("shown"); // invalid: refused

        QTest::newRow("PNG, wide") << "a.png" << pattern(2000, 1000) << QByteArray("png") << QSize(1000, 500);
        QTest::newRow("PNG, small, enlarged") << "b.PNG" << pattern(100, 50) << QByteArray("png") << QSize(1000, 500);
        QTest::newRow("JPEG, tall") << "c.jpg" << pattern(700, 1400) << QByteArray("jpeg") << QSize(350, 700);
        QTest::newRow("BMP") << "d.bmp" << pattern(300, 300) << QByteArray("bmp") << QSize(700, 700);
        QTest::newRow("WebP") << "e.webp" << pattern(500, 100) << QByteArray("webp") << QSize(1000, 200);
        QTest::newRow("4000 x 4000") << "f.png" << pattern(4000, 4000, QImage::Format_Grayscale8) << QByteArray("png") << QSize(700, 700);
        // A single extra column over the row above is refused.
        QTest::newRow("4001 x 4000") << "g.png" << pattern(4001, 4000, QImage::Format_Grayscale8) << QByteArray("png") << QSize();
        // The content decides, not the suffix: this one opens, while the TIFF below is refused in
        // spite of its permitted suffix.
        QTest::newRow("JPEG named PNG") << "h.png" << pattern(100, 100) << QByteArray("jpeg") << QSize(700, 700);
        QTest::newRow("TIFF named BMP") << "i.bmp" << pattern(100, 100) << QByteArray("tiff") << QSize();
    }

    void picturesFitTheViewer()
    {
        QFETCH(QString, name);
        QFETCH(QImage, picture);
        QFETCH(QByteArray, format);
        QFETCH(QSize, shown);
        view->openDownloaded(image(name, picture, format.constData()));
        QDialog* dialog = viewer();
        // An invalid size marks a refusal, which opens no dialog and only sets the status line.
        if (!shown.isValid()) {
            QVERIFY(!dialog);
            QCOMPARE(view->statusLine->text(), TooLarge);
            return;
        }
        QVERIFY(dialog);
        QCOMPARE(dialog->windowTitle(), name);
        // 800 x 540, or what the picture needs beyond that.
        QVERIFY(dialog->width() >= 800 && dialog->height() >= 540);
        QVERIFY(dialog->isVisible());
        QVERIFY(dialog->testAttribute(Qt::WA_DeleteOnClose));
        const QPixmap pixmap = dialog->findChild<QLabel*>()->pixmap();
        QCOMPARE(pixmap.size(), shown);
        // The picture viewer must not create a media player.
        QVERIFY(dialog->findChildren<QMediaPlayer*>().isEmpty());
        dialog->close();
        // Deletion on close happens later, in the event loop, so the dialog can still be found for
        // a moment after close.
        QVERIFY(QTest::qWaitFor([&] { return !viewer(); }));
    }

    void badPicturesAreRefused_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("bytes");
        QByteArray png;
        {
            QBuffer buffer(&png);
            buffer.open(QIODevice::WriteOnly);
            pattern(200, 200).save(&buffer, "PNG");
        }
        QTest::newRow("truncated") << "t.png" << png.left(png.size() / 3);
        QTest::newRow("SVG named PNG")
            << "s.png" << QByteArray("<svg xmlns='http://www.w3.org/2000/svg' width='9' height='9'><rect width='9' height='9'/></svg>");
        QTest::newRow("text named JPEG") << "x.jpg" << QByteArray("hello");
        QTest::newRow("empty") << "e.gif" << QByteArray();
        // The frames are small, but the declared screen of 65535 x 65535 would need about 17 GB at
        // four bytes a pixel, so it has to be refused before memory is taken for it.
        QTest::newRow("GIF with a huge screen") << "h.gif" << testsupport::animatedGif(8, 8, 2, 20, 65535, 65535);
    }

    // Damaged, empty and foreign content ends with the same status text as an oversized picture.
    void badPicturesAreRefused()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, bytes);
        folder->writeFile(name, bytes);
        view->openDownloaded(folder->filePath(name));
        QVERIFY(!viewer());
        QCOMPARE(view->statusLine->text(), TooLarge);
    }

    void animatedGifShowsItsFirstFrame()
    {
        folder->writeFile("anim.gif", testsupport::animatedGif(64, 48, 4));
        view->openDownloaded(folder->filePath("anim.gif"));
        QDialog* dialog = viewer();
        QVERIFY(dialog);
        const QImage shown = dialog->findChild<QLabel*>()->pixmap().toImage();
        // The height is the limit: 700 / 48 is about 14.58, and 64 times that is 933.
        QCOMPARE(shown.size(), QSize(933, 700));
        QCOMPARE(QColor(shown.pixel(400, 300)), QColor(Qt::red)); // the first frame's colour
    }

    // Files the viewer does not take are only named in the status line. The FLAC row belongs here
    // because nothing is connected to mediaRequested in this test.
    void otherFilesAreOnlyReported_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("shell script") << "run.sh";
        QTest::newRow("desktop entry") << "app.desktop";
        QTest::newRow("FLAC without a page player") << "song.flac";
        QTest::newRow("no suffix") << "README";
    }

    void otherFilesAreOnlyReported()
    {
        QFETCH(QString, name);
        folder->writeFile(name, "#!/bin/sh\nexit 1\n");
        const QString path = folder->filePath(name);
        view->openDownloaded(path);
        QVERIFY(!viewer());
        QCOMPARE(view->statusLine->text(), QStringLiteral("Файл сохранён: %1").arg(path));
    }

    // Once something listens to mediaRequested, media files are handed over as paths and the view
    // opens no viewer for them.
    void pagePlayerTakesItsMedia()
    {
        QStringList played;
        QObject scope; // the view outlives the test
        connect(view.get(), &ChatView::mediaRequested, &scope, [&](const QString& path) { played << path; });
        // None of these files exists, so the choice rests on the suffix alone, in either case of
        // letters.
        for (const char* name : {"a.MP4", "b.flac", "c.m4a", "d.avi"})
            view->openDownloaded(folder->filePath(QString::fromLatin1(name)));
        QCOMPARE(played.size(), 4);
        // Pictures still go to the view's own viewer, so the count stays at 4.
        view->openDownloaded(image("e.png", pattern(10, 10), "png"));
        QCOMPARE(played.size(), 4);
        QVERIFY(viewer());
    }

    // The last two columns are FFmpeg encoder names. An empty video column makes a file with sound
    // only.
    void mediaPlayOnTheButton_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("container");
        QTest::addColumn<QString>("video");
        QTest::addColumn<QString>("audio");
        QTest::newRow("MP4, H.264 and AAC") << "clip.mp4" << "mp4" << "libx264" << "aac";
        QTest::newRow("WebM, VP8 and Vorbis") << "clip.webm" << "webm" << "libvpx" << "libvorbis";
        QTest::newRow("Ogg Vorbis") << "tone.ogg" << "ogg" << QString() << "libvorbis";
        QTest::newRow("MP3") << "tone.MP3" << "mp3" << QString() << "libmp3lame";
        QTest::newRow("WAV") << "tone.wav" << "wav" << QString() << "pcm_s16le";
    }

    void mediaPlayOnTheButton()
    {
        QFETCH(QString, name);
        QFETCH(QString, container);
        QFETCH(QString, video);
        QFETCH(QString, audio);
        QUORLANE_REQUIRE_DEVICE(!QMediaDevices::audioOutputs().isEmpty(), QStringLiteral("audio output"));
        // These arrays own the characters that the sample description points to, so they must live
        // until the file is written.
        const QByteArray c = container.toLatin1();
        const QByteArray v = video.toLatin1();
        const QByteArray a = audio.toLatin1();
        QString error;
        const QString path = folder->filePath(name);
        QVERIFY2(testsupport::writeMediaSample(path, {c.constData(), video.isEmpty() ? nullptr : v.constData(), a.constData(), 1500},
                                               &error),
                 qPrintable(error));

        // Set before the viewer exists, so its audio output has to start out muted.
        view->setAudioMuted(true);
        view->openDownloaded(path);
        QDialog* dialog = viewer();
        QVERIFY(dialog);
        QCOMPARE(dialog->windowTitle(), name);
        QCOMPARE(dialog->size(), QSize(800, 540));
        auto* player = dialog->findChild<QMediaPlayer*>();
        auto* output = dialog->findChild<QAudioOutput*>();
        auto* label = dialog->findChild<QLabel*>();
        QVERIFY(player && output && label);
        QCOMPARE(player->source(), QUrl::fromLocalFile(path));
        QVERIFY(output->isMuted());
        // Loading runs in the background, so the stopped state is only telling once the media is
        // loaded.
        QVERIFY(QTest::qWaitFor([&] { return player->mediaStatus() == QMediaPlayer::LoadedMedia; }, 20000));
        QCOMPARE(player->playbackState(), QMediaPlayer::StoppedState); // nothing plays before the button

        // The sliders are told apart by order alone; the tooltip check confirms that the second
        // one is the volume.
        const QList<QSlider*> sliders = dialog->findChildren<QSlider*>();
        QCOMPARE(sliders.size(), 2);
        QSlider* position = sliders.at(0);
        QSlider* volume = sliders.at(1);
        QCOMPARE(volume->toolTip(), QStringLiteral("Громкость видео"));
        QCOMPARE(volume->maximum(), 100);
        QCOMPARE(volume->value(), 100);
        volume->setValue(40);
        // The slider's 0 to 100 maps linearly to the output's 0 to 1.
        QCOMPARE(output->volume(), 0.4f);
        // The range follows the duration in milliseconds, which may become known only after
        // loading.
        QVERIFY(QTest::qWaitFor([&] { return position->maximum() > 1000; }, 10000));

        auto* button = dialog->findChild<QPushButton*>();
        QCOMPARE(button->text(), QStringLiteral("Пуск / пауза"));
        button->click();
        QVERIFY(QTest::qWaitFor([&] { return player->playbackState() == QMediaPlayer::PlayingState; }, 10000));
        QVERIFY(QTest::qWaitFor([&] { return player->position() > 0 && position->value() > 0; }, 20000));
        // A file with sound only delivers no frames, so there is no picture to wait for.
        if (!video.isEmpty())
            QVERIFY(QTest::qWaitFor([&] { return !label->pixmap().isNull(); }, 20000));
        // The label also carries the player's error text, so an empty text means none was
        // reported.
        QVERIFY(label->text().isEmpty());

        // The panel's mute reaches the open viewer both ways.
        view->setAudioMuted(false);
        QVERIFY(!output->isMuted());
        view->setAudioMuted(true);
        QVERIFY(output->isMuted());

        button->click();
        // Any state but playing will do, because a short clip may have reached its end before the
        // pause.
        QVERIFY(QTest::qWaitFor([&] { return player->playbackState() != QMediaPlayer::PlayingState; }, 10000));
        dialog->close();
    }

    // Video-range values: brightness runs from 16 for black to 235 for white, and 128 in both
    // colour parts means no colour. The same red in three layouts shows that the planes are read
    // in the right order.
    void framesConvertWithoutAGraphicsContext_data()
    {
        QTest::addColumn<int>("format");
        QTest::addColumn<int>("y");
        QTest::addColumn<int>("u");
        QTest::addColumn<int>("v");
        QTest::addColumn<QColor>("colour");
        const int planar = QVideoFrameFormat::Format_YUV420P;
        const int yv12 = QVideoFrameFormat::Format_YV12;
        const int nv12 = QVideoFrameFormat::Format_NV12;
        const int nv21 = QVideoFrameFormat::Format_NV21;
        QTest::newRow("white") << planar << 235 << 128 << 128 << QColor(255, 255, 255);
        QTest::newRow("black") << planar << 16 << 128 << 128 << QColor(0, 0, 0);
        QTest::newRow("red, planar") << planar << 81 << 90 << 240 << QColor(255, 0, 0);
        QTest::newRow("red, YV12") << yv12 << 81 << 90 << 240 << QColor(255, 0, 0);
        QTest::newRow("red, NV12") << nv12 << 81 << 90 << 240 << QColor(255, 0, 0);
        QTest::newRow("blue, NV21") << nv21 << 41 << 240 << 110 << QColor(0, 0, 255);
    }

    void framesConvertWithoutAGraphicsContext()
    {
        QFETCH(int, format);
        QFETCH(int, y);
        QFETCH(int, u);
        QFETCH(int, v);
        QFETCH(QColor, colour);
        const auto pixelFormat = QVideoFrameFormat::PixelFormat(format);
        QVideoFrame frame(QVideoFrameFormat(QSize(6, 4), pixelFormat));
        QVERIFY(frame.map(QVideoFrame::WriteOnly));
        // Fills whole planes by their mapped size, so padding at the ends of rows is covered too.
        memset(frame.bits(0), y, frame.mappedBytes(0));
        // These two formats keep both colour parts in one plane as alternating bytes, U first in
        // NV12 and V first in NV21.
        if (pixelFormat == QVideoFrameFormat::Format_NV12 || pixelFormat == QVideoFrameFormat::Format_NV21) {
            const bool swapped = pixelFormat == QVideoFrameFormat::Format_NV21;
            for (int i = 0; i + 1 < frame.mappedBytes(1); i += 2) {
                frame.bits(1)[i] = uchar(swapped ? v : u);
                frame.bits(1)[i + 1] = uchar(swapped ? u : v);
            }
        } else {
            // YV12 has the same three planes as the planar format, but stores V before U.
            const bool swapped = pixelFormat == QVideoFrameFormat::Format_YV12;
            memset(frame.bits(1), swapped ? v : u, frame.mappedBytes(1));
            memset(frame.bits(2), swapped ? u : v, frame.mappedBytes(2));
        }
        // The write mapping has to end before the conversion can map the frame for reading.
        frame.unmap();
        const QImage image = videoFrameImage(frame);
        QCOMPARE(image.size(), QSize(6, 4));
        // The last pixel of the last row, where a mistake in row length or chroma position would
        // show.
        const QColor got(image.pixel(5, 3));
        // Up to 3 steps in each channel are allowed for rounding in the colour conversion.
        QVERIFY2(qAbs(got.red() - colour.red()) <= 3 && qAbs(got.green() - colour.green()) <= 3 &&
                     qAbs(got.blue() - colour.blue()) <= 3,
                 qPrintable(got.name()));

        // Packed RGB frames are copied as they are.
        QVideoFrame rgb(QVideoFrameFormat(QSize(3, 2), QVideoFrameFormat::Format_BGRA8888));
        QVERIFY(rgb.map(QVideoFrame::WriteOnly));
        // In memory the order is blue, green, red, alpha, so 200, 10, 20 reads back as red 20,
        // green 10, blue 200.
        for (int i = 0; i < rgb.mappedBytes(0); i += 4) {
            rgb.bits(0)[i] = 200; // blue
            rgb.bits(0)[i + 1] = 10;
            rgb.bits(0)[i + 2] = 20;
            rgb.bits(0)[i + 3] = 255;
        }
        rgb.unmap();
        QCOMPARE(QColor(videoFrameImage(rgb).pixel(2, 1)), QColor(20, 10, 200));
    }

    void corruptMediaShowsThePlayersError()
    {
        QUORLANE_REQUIRE_DEVICE(!QMediaDevices::audioOutputs().isEmpty(), QStringLiteral("audio output"));
        QByteArray garbage(64 * 1024, '\0');
        // A fixed formula gives the same bytes in each run, with no container structure for the
        // backend to find.
        for (qsizetype i = 0; i < garbage.size(); ++i)
            garbage[i] = char((i * 131) ^ (i >> 3));
        folder->writeFile("broken.mp4", garbage);
        view->openDownloaded(folder->filePath("broken.mp4"));
        QDialog* dialog = viewer();
        QVERIFY(dialog);
        auto* player = dialog->findChild<QMediaPlayer*>();
        auto* label = dialog->findChild<QLabel*>();
        // The error is awaited after pressing play, so it may come from loading or from playing.
        dialog->findChild<QPushButton*>()->click();
        QVERIFY(QTest::qWaitFor([&] { return player->error() != QMediaPlayer::NoError; }, 20000));
        QVERIFY(!player->errorString().isEmpty());
        // The error text takes the place of the picture.
        QCOMPARE(label->text(), player->errorString());
    }
};

#ifdef QUORLANE_LEAK_CHECK
// The player's sound goes through the GStreamer PulseAudio sink, which drops references to some
// of its server operations; only this program plays through it, and nothing of ours uses the
// sound server here, so its allocations are left out of this program's leak check.
extern "C" const char* __lsan_default_suppressions()
{
    // The leak checker looks for this function by name and ignores leaks whose call stack contains
    // pa_xmalloc.
    return "leak:pa_xmalloc\n";
}
#endif

QUORLANE_TEST_ENTRY(int argc, char** argv)
{
    // The platform is read when QApplication is constructed, so this has to come before it. A
    // display or platform already chosen is left as it is.
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    int result = 0;
    {
        // The enclosing block destroys the test object and then the application before the process
        // exits. The result is declared outside it because it is still needed afterwards.
        QApplication app(argc, argv);
        TestChatViewer tc;
        QTEST_SET_MAIN_SOURCE_PATH
        result = QTest::qExec(&tc, argc, argv);
    }
    // As in the device tests: the multimedia backend's static teardown is not waited for.
    testsupport::exitWithoutFinalizers(result);
}

#include "tst_chat_viewer.moc"
