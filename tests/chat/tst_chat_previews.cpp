/*
 * Tests how a chat view turns image attachments into inline previews: which files it picks, at
 * what size it draws them, when it downloads and when it reuses a local copy. Small helpers build
 * the image bytes, among them a hand-made PNG with a false size. A test posts messages to the fake
 * server first, then opens the session, waits in settled() until no preview work is left, and
 * compares the view's state with the file_get requests the server received. Posting and placing
 * local copies must come before openSession(), so that the history already holds them when the
 * view loads it.
 */
#include "chat_view_fixture.h"

#include "tests/support/gui_test_main.h"
#include "tests/support/media_samples.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QImageWriter>
#include <QMovie>
#include <QSignalSpy>
#include <QtEndian>

namespace {

// The buffer writes straight into `bytes`, which is complete once the temporary writer is done.
// `format` must be one that Qt's installed image plugins can write.
QByteArray encoded(const QImage& image, const char* format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter(&buffer, format).write(image);
    return bytes;
}

// One flat colour is enough, since the tests look at size and presence. Callers vary width or
// height where they need files with different bytes.
QByteArray picture(int width, int height, const char* format = "png")
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::darkYellow);
    return encoded(image, format);
}

quint32 crc32(const QByteArray& bytes)
{
    quint32 crc = 0xffffffffu;
    for (const char byte : bytes) {
        // The cast keeps a byte such as 0x89 from being sign-extended where char is signed, which
        // would flip the upper 24 bits of the register. The inner loop then shifts out one bit at
        // a time; 0u - (crc & 1u) is all ones or zero, so the polynomial is applied only when the
        // low bit was set.
        crc ^= quint8(byte);
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

QByteArray pngChunk(const QByteArray& type, const QByteArray& data)
{
    QByteArray out(4, '\0');
    // The length field counts the data alone, while the checksum below covers type and data but
    // not the length. Both are big-endian, as PNG requires.
    qToBigEndian(quint32(data.size()), out.data());
    out += type + data;
    QByteArray crc(4, '\0');
    qToBigEndian(crc32(type + data), crc.data());
    return out + crc;
}

// A PNG that declares a grey picture of `side` x `side` pixels, all zeros.
QByteArray pngBomb(int side)
{
    QByteArray header(13, '\0');
    qToBigEndian(quint32(side), header.data());
    qToBigEndian(quint32(side), header.data() + 4);
    header[8] = 8; // bit depth; colour type 0 (grey), the rest 0
    // qCompress puts a four-byte length before the zlib stream, and mid(4) drops it because IDAT
    // holds the bare stream. It unpacks to 4 MiB, while a side of 20000 declares 400 million
    // pixels, so a tiny file asks for a huge image.
    const QByteArray zeros = qCompress(QByteArray(4 * 1024 * 1024, '\0'), 9).mid(4); // a zlib stream
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", header) + pngChunk("IDAT", zeros) + pngChunk("IEND", {});
}

QString sha256(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

} // namespace

class TestChatPreviews : public ChatViewTest
{
    Q_OBJECT

    ChatView& view() { return *f->view; }

    // A message in the room's history carrying a file of the server's store; returns the attachment.
    QJsonObject stored(const QString& name, const QByteArray& data)
    {
        // The file goes into the store first, because the message has to carry the attachment
        // object that addFile returns.
        const QJsonObject attachment = f->server.addFile(name, data);
        f->server.postMessage(QStringLiteral("lobby"), QStringLiteral("bob"), name, false, attachment);
        return attachment;
    }

    // The same, with the attachment as the message carries it (a size the store does not check).
    QJsonObject storedAs(const QString& name, const QJsonObject& attachment)
    {
        f->server.postMessage(QStringLiteral("lobby"), QStringLiteral("bob"), name, false, attachment);
        return attachment;
    }

    // Downloads of a file started by the preview connection (its first chunk read).
    int fetches(const QJsonObject& attachment) const
    {
        int n = 0;
        for (const auto& line : f->server.receivedOfType(QStringLiteral("file_get"))) {
            // A long file is read in several requests with growing offsets, so counting only
            // offset 0 gives one per download. A request with no offset also reads as 0 and is
            // counted.
            if (line.message.value("id").toString() == attachment.value("id").toString() && line.message.value("offset").toInteger() == 0)
                ++n;
        }
        return n;
    }

    // Nothing more to try: no download running and every candidate tried.
    bool settled(int tried)
    {
        // Three stages: enough candidates tried with none running, then the server idle, then 30
        // ms in which a further download could still start. The test is >=, so a case that needs
        // an exact number must check previewsTried itself.
        return testsupport::waitUntil([&] { return view().previewId.isEmpty() && view().previewsTried.size() >= tried; }, 20000) &&
               testsupport::waitUntil([&] { return f->server.idle(); }) && (QTest::qWait(30), view().previewId.isEmpty());
    }

    QString idOf(const QJsonObject& attachment) const { return attachment.value("id").toString(); }

    // A copy of the attachment's file at its default local path.
    QString placeCopy(const QJsonObject& attachment, const QByteArray& bytes)
    {
        // The path comes from the view itself, so the copy lies where the view looks for it. The
        // file is flushed and closed when `file` goes out of scope on return.
        const QString path = view().attachmentPath(attachment);
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write(bytes);
        return path;
    }

private slots:
    void previewSizes_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<QSize>("preview");
        // The scale is the smaller of 360/width and 220/height. Here that is min(3.6, 4.4) = 3.6,
        // giving 360 x 180; for 1920 x 1080 it is 0.1875, and 202.5 is cut to 202. An invalid
        // QSize stands for no preview expected.
        QTest::newRow("100 x 50 scaled up") << 100 << 50 << QSize(360, 180);
        QTest::newRow("1920 x 1080 rounded down") << 1920 << 1080 << QSize(360, 202);
        QTest::newRow("exactly the box") << 360 << 220 << QSize(360, 220);
        QTest::newRow("tall") << 10 << 1000 << QSize(2, 220);
        QTest::newRow("4000 x 4000") << 4000 << 4000 << QSize(220, 220);
        QTest::newRow("4001 x 4000") << 4001 << 4000 << QSize();
    }

    void previewSizes()
    {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(QSize, preview);
        // One byte per pixel keeps the 4000 x 4000 case at 16 MB in memory instead of 64.
        QImage image(width, height, QImage::Format_Grayscale8);
        image.fill(90);
        const QJsonObject attachment = stored(QStringLiteral("p.png"), encoded(image, "png"));
        // Connected before the session opens, or the signal from the first download could be
        // missed.
        QSignalSpy learnt(&view(), &ChatView::downloadLocationsChanged);
        QVERIFY(f->openSession());
        QVERIFY(settled(1));
        QCOMPARE(fetches(attachment), 1);
        const QString id = idOf(attachment);
        QCOMPARE(view().previews.contains(id), preview.isValid());
        if (!preview.isValid()) {
            // A picture that was downloaded but refused must not be announced as a known location.
            QVERIFY(learnt.isEmpty());
            return;
        }
        QCOMPARE(view().downloadLocations.value(id), view().attachmentPath(attachment));
        QCOMPARE(learnt.size(), 1);
        // Drawn on the next turn under its own name, linked to the file.
        QVERIFY(testsupport::waitUntil([&] {
            return view().messageView->document()->resource(QTextDocument::ImageResource, QUrl("preview:" + id)).isValid();
        }));
        // An image is a character format on a text fragment, so every block has to be walked.
        // Without this flag the test would pass when no image was found at all.
        bool linked = false;
        const QTextDocument* document = view().messageView->document();
        for (QTextBlock block = document->begin(); block.isValid(); block = block.next())
            for (auto it = block.begin(); !it.atEnd(); ++it) {
                const QTextCharFormat format = it.fragment().charFormat();
                if (format.isImageFormat() && format.toImageFormat().name() == "preview:" + id) {
                    QCOMPARE(format.anchorHref(), QStringLiteral("filechat:1"));
                    QCOMPARE(QSize(format.toImageFormat().width(), format.toImageFormat().height()), preview);
                    linked = true;
                }
            }
        QVERIFY(linked);
    }

    void newestTwentyFourImages()
    {
        QList<QJsonObject> images;
        // Posted oldest first, so the 24 newest are i = 6 to 29.
        for (int i = 0; i < 30; ++i)
            images << stored(QStringLiteral("i%1.png").arg(i), picture(20 + i, 10));
        QVERIFY(f->openSession());
        QVERIFY(settled(24));
        for (int i = 0; i < 30; ++i) {
            QCOMPARE(view().previews.contains(idOf(images.at(i))), i >= 6);
            QCOMPARE(fetches(images.at(i)), i >= 6 ? 1 : 0);
        }
        QCOMPARE(view().previewsTried.size(), 24);
    }

    void otherFilesAmongTheNewest()
    {
        // Oldest first: 4 images, then 20 images and 4 other files mixed among them.
        QList<QJsonObject> older;
        for (int i = 0; i < 4; ++i)
            older << stored(QStringLiteral("old%1.png").arg(i), picture(8, 8));
        QList<QJsonObject> newer;
        // i = 5, 11, 17 and 23 become text files, which leaves 20 images here. With the four older
        // ones that makes exactly 24 candidates.
        for (int i = 0; i < 24; ++i)
            newer << (i % 6 == 5 ? stored(QStringLiteral("n%1.txt").arg(i), "text") : stored(QStringLiteral("n%1.bmp").arg(i), picture(9, 9, "bmp")));
        QVERIFY(f->openSession());
        QVERIFY(settled(24));
        // The four older images were fetched (the fetch counts images only) ...
        for (const QJsonObject& attachment : older)
            QCOMPARE(fetches(attachment), 1);
        // ... but the trim keeps only the 24 newest attachments of any kind.
        view().queuePreviews();
        // The 24 newer attachments fill the whole window, text files included, so all four older
        // previews are dropped and 20 remain.
        for (const QJsonObject& attachment : older)
            QVERIFY(!view().previews.contains(idOf(attachment)));
        int kept = 0;
        for (const QJsonObject& attachment : newer)
            kept += view().previews.contains(idOf(attachment)) ? 1 : 0;
        QCOMPARE(kept, 20);
    }

    void localCopyReusedOnSizeAndDigest()
    {
        const QByteArray bytes = picture(50, 40);
        const QJsonObject same = stored(QStringLiteral("same.png"), bytes);
        // Bytes after the end of the PNG data do not stop it from decoding, so this file still
        // yields a preview.
        const QJsonObject changed = stored(QStringLiteral("changed.png"), bytes + QByteArray("trailer"));
        placeCopy(same, bytes);
        QByteArray tampered = bytes + QByteArray("trailer");
        // Same length, last byte changed from 'r' to 'X': the size matches and only the digest
        // tells the copies apart.
        tampered[tampered.size() - 1] = 'X';
        const QString changedPath = placeCopy(changed, tampered);
        QVERIFY(f->openSession());
        QVERIFY(settled(2));
        QCOMPARE(fetches(same), 0);
        QCOMPARE(fetches(changed), 1);
        QVERIFY(view().previews.contains(idOf(same)));
        QVERIFY(view().previews.contains(idOf(changed)));
        QFile file(changedPath);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), bytes + QByteArray("trailer")); // fetched again over the same path
    }

    void badAndHostileImagesAreTriedOnce()
    {
        const QByteArray png = picture(60, 60);
        // Each name has an image suffix, so each file becomes a candidate and is downloaded once;
        // it is the content that gets it refused.
        QList<QJsonObject> refused{
            stored("truncated.png", png.left(png.size() / 2)),
            stored("svg.png", "<svg xmlns='http://www.w3.org/2000/svg' width='90' height='90'><rect width='90' height='90'/></svg>"),
            stored("tiff.bmp", picture(10, 10, "tiff")),
            stored("text.jpg", "GIF87 is not a picture"),
            stored("bomb.png", pngBomb(20000)),
            stored("screen.gif", testsupport::animatedGif(8, 8, 2, 20, 65535, 65535)),
        };
        const QJsonObject lying = stored("lying.png", picture(30, 15, "jpeg"));
        QVERIFY(f->openSession());
        QVERIFY(settled(7));
        for (const QJsonObject& attachment : refused) {
            QVERIFY2(!view().previews.contains(idOf(attachment)), qPrintable(attachment.value("name").toString()));
            QVERIFY(view().previewsTried.contains(idOf(attachment)));
            QCOMPARE(fetches(attachment), 1);
            // A refused file is not remembered as a location.
            QVERIFY(!view().downloadLocations.contains(idOf(attachment)));
        }
        // A JPEG under a PNG name is decoded as what it is.
        QCOMPARE(view().previews.value(idOf(lying)).size(), QSize(360, 180));

        // Redraws and ticks try nothing again.
        const int gets = f->server.countOf(QStringLiteral("file_get"));
        for (int i = 0; i < 3; ++i) {
            // Emptied so that render() finds no earlier signature to match and the pass is a real
            // redraw.
            view().renderSignature.clear();
            view().render();
            QCoreApplication::processEvents();
        }
        QCOMPARE(f->server.countOf(QStringLiteral("file_get")), gets);
    }

    void longAnimationIsBounded()
    {
        // About 10 MiB of 4400 frames: one frame decoded at a time, none kept.
        const QByteArray gif = testsupport::animatedGif(64, 64, 4400, 20);
        // Guards the sample itself: large enough to be a meaningful load, yet within the limit for
        // previews.
        QVERIFY(gif.size() > 9 * 1024 * 1024 && gif.size() <= ChatView::MaxPreviewBytes);
        const QJsonObject attachment = stored("long.gif", gif);
        placeCopy(attachment, gif);
        QVERIFY(f->openSession());
        QVERIFY(settled(1));
        const QString id = idOf(attachment);
        QCOMPARE(view().previews.value(id).size(), QSize(220, 220));
        QPointer<QMovie> movie = view().previewMovies.value(id);
        QVERIFY(movie);
        // Cached, 4400 frames of 220 x 220 at four bytes a pixel would take about 850 MB.
        QCOMPARE(movie->cacheMode(), QMovie::CacheNone);
        QCOMPARE(movie->scaledSize(), QSize(220, 220));
        // Frames replace the preview without redrawing the text.
        const QString signature = view().renderSignature;
        QSet<QRgb> colours;
        // As the connection's context object, it is destroyed before `colours`, which the lambda
        // holds by reference, so no later frame can reach a dead variable.
        QObject scope; // the movie plays on after the test
        connect(movie, &QMovie::frameChanged, &scope, [&] { colours.insert(view().previews.value(id).pixel(5, 5)); });
        // Two different colours at the same pixel prove that the animation has advanced.
        QVERIFY(QTest::qWaitFor([&] { return colours.size() == 2; }, 10000));
        QCOMPARE(view().renderSignature, signature);
        QCOMPARE(view().messageView->document()->resource(QTextDocument::ImageResource, QUrl("preview:" + id)).value<QImage>(),
                 view().previews.value(id));
    }

    void sizeLimitAndSuffixes()
    {
        // A JPEG padded to the limit exactly, and one byte more, both as local copies.
        QByteArray jpeg = picture(40, 20, "jpeg");
        // The padding follows the end of the JPEG data, so the picture still decodes while the
        // file is exactly MaxPreviewBytes long.
        const QByteArray atLimit = jpeg + QByteArray(ChatView::MaxPreviewBytes - jpeg.size(), '\0');
        const QByteArray overLimit = atLimit + QByteArray(1, '\0');
        // These attachments are never added to the store. Size and digest are taken from the real
        // bytes, so a local copy matches them.
        const auto attachmentFor = [](const QString& name, const QByteArray& bytes) {
            return QJsonObject{{"id", QUuid::createUuid().toString(QUuid::WithoutBraces)},
                               {"name", name},
                               {"size", double(bytes.size())},
                               {"sha256", sha256(bytes)},
                               {"expires_at", 0}};
        };
        const QJsonObject at = storedAs("AT.JPG", attachmentFor("AT.JPG", atLimit));
        const QJsonObject over = storedAs("OVER.JPG", attachmentFor("OVER.JPG", overLimit));
        placeCopy(at, atLimit);
        placeCopy(over, overLimit);
        QJsonObject expired = attachmentFor("e.png", picture(5, 5));
        expired.insert("expired", true);
        storedAs("e.png", expired);
        const QJsonObject svg = stored("v.svg", "<svg/>");
        const QJsonObject tiff = stored("t.tiff", picture(5, 5, "tiff"));
        // Valid PNG data, but the name has no dot and so no suffix: the choice goes by name before
        // any content is read.
        const QJsonObject noSuffix = stored("png", picture(5, 5));
        QVERIFY(f->openSession());
        QVERIFY(settled(1));
        QCOMPARE(view().previews.value(idOf(at)).size(), QSize(360, 180));
        // Only the file at the limit was tried, which also shows that an upper-case suffix counts.
        // The others were passed over without an attempt.
        QCOMPARE(view().previewsTried, QSet<QString>{idOf(at)});
        QCOMPARE(f->server.countOf(QStringLiteral("file_get")), 0);
        for (const QJsonObject& other : {over, expired, svg, tiff, noSuffix})
            QVERIFY(!view().previews.contains(idOf(other)));
    }

    void failedDownloadMovesOnAndIsNotRetried()
    {
        const QJsonObject older = stored("older.png", picture(10, 10));
        const QJsonObject failing = stored("failing.png", picture(11, 11));
        testsupport::FakeChatServer::Behaviour refuse;
        // Only replies about the failing file are turned into refusals, so the older file
        // downloads normally. The id is captured by value because the function is stored in the
        // server's behaviours.
        refuse.rewrite = [id = idOf(failing)](const QJsonObject& reply, const QJsonObject& request) {
            QJsonObject out = reply;
            if (request.value("id").toString() == id)
                out.insert("ok", false);
            return out;
        };
        f->server.behaviours.insert(QStringLiteral("file_get"), refuse);
        QVERIFY(f->openSession());
        QVERIFY(settled(2));
        QVERIFY(!view().previews.contains(idOf(failing)));
        QVERIFY(view().previews.contains(idOf(older)));
        QCOMPARE(fetches(failing), 1);
        QCOMPARE(fetches(older), 1);
        view().render();
        QCoreApplication::processEvents();
        QCOMPARE(fetches(failing), 1);

        // A new session tries again; the closed one forgot what it tried and drops its previews.
        view().closeSession();
        QVERIFY(view().previewsTried.isEmpty());
        QVERIFY(view().previews.isEmpty());
        // The refusal is lifted before the new session, so its retry can succeed.
        f->server.behaviours.remove(QStringLiteral("file_get"));
        QVERIFY(f->openSession());
        QVERIFY(settled(2));
        QVERIFY(view().previews.contains(idOf(failing)));
        // One refused attempt in the first session and one successful download in the second.
        QCOMPARE(fetches(failing), 2);
        QCOMPARE(fetches(older), 1); // its copy is on disk now
    }

    void offWhenTheWebPageShowsImages()
    {
        stored("a.png", picture(10, 10));
        // Must be set before the session opens, since loading the history is what starts previews.
        view().autoPreviews = false;
        QVERIFY(f->openSession());
        // There is no state to wait for when nothing should happen, so a fixed pause gives an
        // unwanted download time to show up.
        QTest::qWait(50);
        view().render();
        QVERIFY(view().previewsTried.isEmpty());
        QCOMPARE(f->server.countOf(QStringLiteral("file_get")), 0);
    }
};

// The Q_OBJECT class is defined in a source file, so its moc output has to be included below,
// after the full definition.
QUORLANE_GUI_TEST_MAIN(TestChatPreviews)
#include "tst_chat_previews.moc"
