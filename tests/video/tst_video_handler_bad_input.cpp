/*
 * Feeds a Video_Handler broken, mislabelled and oversized frames and checks that the next key
 * frame brings clean decoding back; a second test follows a change of picture size through to the
 * display widget. Each data row pairs a list of frames with an expected Outcome. The test feeds
 * the list, compares the rig's recorded errors, drops and pictures with that outcome, and then
 * feeds a good clip whose pattern numbers show that the right pictures came out.
 */
#include "video/stream_display_widget.h"
#include "video/video_handler.h"

#include "tests/support/gui_test_main.h"
#include "tests/support/video_assembler_checks.h"
#include "tests/video/handler_rig.h"

#include <QRandomGenerator>

using testsupport::H264ClipOptions;
using testsupport::H264Frame;
using testsupport::HandlerRig;
using testsupport::clip;

namespace {

// Says how far the bad input gets, and so which checks badFrameThenCleanKeyFrame applies before
// the recovery.
enum class Outcome
{
    DecodeFailure, // decoderError and frameDropped with the fixed reason
    Waits,         // never given to the decoder
    AtWorstDamaged // a failure as above, or a picture that may be damaged
};

QByteArray randomBytes(int size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator random(seed);
    for (char& b : bytes)
        b = char(random.bounded(256));
    return bytes;
}

// A flat grey picture and a high crf keep even an 8K key frame small. If encoding fails, the frame
// is empty and the test stops at its check for empty data.
H264Frame singleKey(QSize size)
{
    H264ClipOptions options;
    options.size = size;
    options.flatGrey = true;
    options.crf = 40;
    const auto frames = testsupport::encodeH264Clip(options);
    return frames.isEmpty() ? H264Frame{} : frames.first();
}

} // namespace

// Lets Outcome be a column of the test table. The macro specialises a Qt template, so it has to
// stand outside the anonymous namespace.
Q_DECLARE_METATYPE(Outcome)

class TestVideoHandlerBadInput : public QObject
{
    Q_OBJECT

private slots:
    void badFrameThenCleanKeyFrame_data()
    {
        QTest::addColumn<QList<H264Frame>>("bad");
        QTest::addColumn<Outcome>("outcome");
        // Key frames are at 0 and 2, so good[1] is a predicted frame that needs good[0].
        const auto good = clip(3, {0, 2});
        QByteArray cut = good[0].data;
        cut.chop(cut.size() / 2);
        QTest::newRow("random bytes as a key frame") << QList<H264Frame>{{randomBytes(6000, 1), true}}
                                                     << Outcome::DecodeFailure;
        // good[0] comes first so that the random bytes reach the decoder instead of waiting for a
        // key frame.
        QTest::newRow("random bytes after a picture")
            << QList<H264Frame>{good[0], {randomBytes(3000, 2), false}} << Outcome::AtWorstDamaged;
        QTest::newRow("key frame cut short") << QList<H264Frame>{{cut, true}} << Outcome::AtWorstDamaged;
        QTest::newRow("predicted frame before any key frame") << QList<H264Frame>{good[1]} << Outcome::Waits;
        // The key flag takes the frame past the wait, which leaves it to the decoder to refuse it.
        QTest::newRow("predicted frame flagged as key") << QList<H264Frame>{{good[1].data, true}}
                                                        << Outcome::DecodeFailure;
        QTest::newRow("8K key frame") << QList<H264Frame>{singleKey(QSize(7680, 4320))} << Outcome::DecodeFailure;
        QTest::newRow("3842x2160 key frame") << QList<H264Frame>{singleKey(QSize(3842, 2160))}
                                             << Outcome::DecodeFailure;
        // This picture has fewer pixels than 3842x2160, 8,257,536 against 8,298,720, and is
        // refused too, so a limit on the pixel count set between the two would not satisfy this
        // row.
        QTest::newRow("4096x2016 key frame") << QList<H264Frame>{singleKey(QSize(4096, 2016))}
                                             << Outcome::DecodeFailure;
    }

    // Whatever the bad input does, the stream decodes cleanly again from the next key frame.
    void badFrameThenCleanKeyFrame()
    {
        QFETCH(QList<H264Frame>, bad);
        QFETCH(Outcome, outcome);
        // The pattern numbers start at 500 while the ids go on after the bad frames, which tells
        // these pictures from any decoded earlier.
        const auto good = clip(3, {0}, QSize(416, 240), 500);
        QCOMPARE(good.size(), 3);

        HandlerRig rig;
        quint32 id = 1;
        for (const H264Frame& frame : bad) {
            QVERIFY(!frame.data.isEmpty());
            rig.feed(id++, frame);
            QVERIFY(rig.handler.readyFrameCount() <= 8);
            QCOMPARE(testsupport::assemblerInvariantViolation(rig.handler.reassembly()), QString());
        }
        // Taken after the bad input, because some rows produce pictures on the way, such as
        // good[0] before the random bytes.
        const qsizetype decodedBefore = rig.frames.size();
        switch (outcome) {
        case Outcome::DecodeFailure:
            QCOMPARE(rig.errors.count(), 1);
            QVERIFY(!rig.errors.first().first().toString().isEmpty());
            QCOMPARE(rig.drops.count(), 1);
            // The reason is compared word for word, so a change of the text in the handler has to
            // be made here as well.
            QCOMPARE(rig.drops.first().at(1).toString(), QStringLiteral("Ожидание ключевого кадра после ошибки декодирования"));
            QVERIFY(rig.handler.isWaitingForKeyframe());
            QCOMPARE(rig.handler.droppedFrameCount(), 1);
            break;
        case Outcome::Waits:
            QCOMPARE(rig.errors.count(), 0);
            QCOMPARE(rig.frames.count(), 0);
            QCOMPARE(rig.handler.readyFrameCount(), int(bad.size()));
            break;
        case Outcome::AtWorstDamaged:
            // A damaged picture may come out without an error, but an error has to bring exactly
            // one drop.
            QCOMPARE(rig.drops.count(), rig.errors.count());
            break;
        }

        for (int i = 0; i < good.size(); ++i)
            rig.feed(id + quint32(i), good[i]);
        // The exact count also shows that no frame left over from the bad input was decoded in
        // between.
        QCOMPARE(rig.frames.size(), decodedBefore + 3);
        for (int i = 0; i < 3; ++i) {
            const QImage picture = rig.frames.at(decodedBefore + i).at(0).value<QImage>();
            QCOMPARE(picture.size(), QSize(416, 240));
            QCOMPARE(testsupport::readPatternNumber(picture), std::optional<quint32>(500 + i));
        }
        QVERIFY(!rig.handler.isWaitingForKeyframe());
        QCOMPARE(rig.handler.readyFrameCount(), 0);
        QCOMPARE(rig.handler.readyByteCount(), 0);
    }

    // A stream that changes its size starts again with a key frame and is shown at the new size.
    void resolutionChangesMidStream()
    {
        HandlerRig rig;
        Stream_Display_Widget display;
        // With a direct connection the widget gets the picture inside the feed call, without an
        // event loop.
        QObject::connect(&rig.handler, &Video_Handler::frameReady, &display, &Stream_Display_Widget::enqueueFrame,
                         Qt::DirectConnection);
        quint32 id = 0;
        // H.264 codes pictures in blocks of 16 pixels, and neither 1080 nor 852 is a multiple of
        // 16. The coded picture is larger than the shown one there, so the size checks cover the
        // cropping too.
        for (const QSize size : {QSize(1280, 720), QSize(1920, 1080), QSize(852, 480)}) {
            const auto frames = clip(2, {0}, size, id);
            QCOMPARE(frames.size(), 2);
            for (const H264Frame& frame : frames)
                rig.feed(id++, frame);
            QCOMPARE(rig.lastPicture().size(), size);
            // id already points past the clip, so the last picture carries id - 1: 1, 3 and 5 in
            // the three rounds.
            QCOMPARE(testsupport::readPatternNumber(rig.lastPicture()), std::optional<quint32>(id - 1));
            // The widget takes over the picture in a posted event, which is delivered here by
            // hand.
            QCoreApplication::sendPostedEvents(&display);
            QCOMPARE(display.shownFrameSize(), size);
        }
        QCOMPARE(rig.decodedIds().size(), 6);
        QCOMPARE(rig.errors.count(), 0);
        QCOMPARE(rig.handler.droppedFrameCount(), 0);
    }
};

QUORLANE_GUI_TEST_MAIN(TestVideoHandlerBadInput)
#include "tst_video_handler_bad_input.moc"
