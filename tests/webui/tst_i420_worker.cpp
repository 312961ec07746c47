// The worker that turns the views' pictures into I420 off the GUI thread: one conversion per
// picture however many views show it, jobs finished in order with the GUI thread told, and the
// producer's picture let go as soon as it is converted.
#include "webui/i420_worker.h"

#include "tests/support/event_wait.h"
#include "tests/support/test_main.h"

#include <QRandomGenerator>
#include <QSignalSpy>
#include <QtEndian>
#include <QSignalSpy>
#include <QTest>

namespace {

QImage solid(QSize size, QRgb colour)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

quint32 headerField(const I420Picture& picture, int index)
{
    return qFromLittleEndian<quint32>(picture.bytes() + 4 * index);
}

} // namespace

class TestI420Worker : public QObject
{
    Q_OBJECT

private slots:
    // The main page and a viewer window offered the same picture share one job.
    void samePictureIsConvertedOnce()
    {
        I420Worker worker;
        const QImage image = solid(QSize(64, 36), qRgb(255, 255, 255));
        const std::shared_ptr<const I420Job> first = worker.convert(image);
        const std::shared_ptr<const I420Job> second = worker.convert(image);
        QVERIFY(first);
        QCOMPARE(second.get(), first.get());
        const std::shared_ptr<const I420Job> other = worker.convert(solid(QSize(64, 36), qRgb(255, 255, 255)));
        QVERIFY(other.get() != first.get()); // an equal picture is still another picture
        QVERIFY(testsupport::waitUntil([&] { return other->done(); }));
    }

    // Jobs end in the order they began; the GUI thread hears of it, and only then reads them.
    void jobsFinishInOrderAndAreAnnounced()
    {
        I420Worker worker;
        QSignalSpy announced(&worker, &I420Worker::converted);
        std::vector<std::shared_ptr<const I420Job>> jobs;
        for (int i = 0; i < 6; ++i)
            jobs.push_back(worker.convert(solid(QSize(320 + 2 * i, 180), qRgb(0, 0, 0))));
        QVERIFY(testsupport::waitUntil([&] { return jobs.back()->done(); }));
        for (const auto& job : jobs)
            QVERIFY(job->done());
        QVERIFY(testsupport::waitUntil([&] { return !announced.isEmpty(); }));
        for (int i = 0; i < 6; ++i) {
            const std::shared_ptr<const I420Picture>& picture = jobs[size_t(i)]->picture();
            QVERIFY(picture);
            QCOMPARE(headerField(*picture, 0), I420Picture::Magic);
            QCOMPARE(int(headerField(*picture, 2)), 320 + 2 * i);
            QCOMPARE(int(headerField(*picture, 3)), 180);
            QCOMPARE(int(picture->bytes()[headerField(*picture, 6)]), 16); // black luma
        }
    }

    // A producer that draws its next frame into the same picture copies nothing once the frame
    // is converted.
    void producerPictureIsLetGoOnceConverted()
    {
        I420Worker worker;
        QImage image = solid(QSize(128, 72), qRgb(10, 20, 30));
        const std::shared_ptr<const I420Job> job = worker.convert(image);
        QVERIFY(job);
        QVERIFY(testsupport::waitUntil([&] { return job->done(); }));
        QVERIFY(image.isDetached());
    }

    // Every pixel's luma and every 2x2 block's chroma within one step of BT.709 limited range,
    // on noise: widths below, at and past the vector path's sixteen pixels, odd sizes whose last
    // column or row stands alone.
    void conversionFollowsBt709_data()
    {
        QTest::addColumn<QSize>("size");
        for (const QSize size : {QSize(1, 1), QSize(2, 2), QSize(3, 3), QSize(16, 2), QSize(17, 5), QSize(31, 4), QSize(32, 3),
                                 QSize(48, 7), QSize(130, 9)})
            QTest::newRow(qPrintable(QStringLiteral("%1x%2").arg(size.width()).arg(size.height()))) << size;
    }
    void conversionFollowsBt709()
    {
        QFETCH(QSize, size);
        QImage image(size, QImage::Format_ARGB32);
        QRandomGenerator random(quint32(size.width() * 1000 + size.height()));
        for (int y = 0; y < size.height(); ++y)
            for (int x = 0; x < size.width(); ++x)
                image.setPixel(x, y, random.generate() | 0xff000000u);
        // Colour extremes in the first block, where rounding and clamping are tightest.
        image.setPixel(0, 0, qRgb(255, 255, 255));
        if (size.width() > 1)
            image.setPixel(1, 0, qRgb(0, 0, 0));
        I420Converter converter;
        const std::shared_ptr<const I420Picture> picture = converter.convert(image);
        QVERIFY(picture);
        const auto plane = [&](int index, int x, int y) {
            return int(picture->bytes()[headerField(*picture, 6 + index) + qsizetype(y) * headerField(*picture, index ? 5 : 4) + x]);
        };
        const auto luma = [](QRgb c) { return 0.2126 * qRed(c) + 0.7152 * qGreen(c) + 0.0722 * qBlue(c); };
        for (int y = 0; y < size.height(); ++y) {
            for (int x = 0; x < size.width(); ++x) {
                const double expected = 16 + 219 * luma(image.pixel(x, y)) / 255;
                QVERIFY2(qAbs(plane(0, x, y) - expected) <= 1, qPrintable(QStringLiteral("Y at %1,%2").arg(x).arg(y)));
            }
        }
        for (int y = 0; y < size.height(); y += 2) {
            for (int x = 0; x < size.width(); x += 2) {
                double u = 0, v = 0;
                for (const QPoint at : {QPoint(x, y), QPoint(x + 1, y), QPoint(x, y + 1), QPoint(x + 1, y + 1)}) {
                    const QRgb c = image.pixel(qMin(at.x(), size.width() - 1), qMin(at.y(), size.height() - 1));
                    u += (qBlue(c) - luma(c)) / 1.8556 / 4;
                    v += (qRed(c) - luma(c)) / 1.5748 / 4;
                }
                QVERIFY2(qAbs(plane(1, x / 2, y / 2) - (128 + 224 * u / 255)) <= 1, qPrintable(QStringLiteral("U at %1,%2").arg(x).arg(y)));
                QVERIFY2(qAbs(plane(2, x / 2, y / 2) - (128 + 224 * v / 255)) <= 1, qPrintable(QStringLiteral("V at %1,%2").arg(x).arg(y)));
            }
        }
    }

    void picturesNoConversionTakesGiveNoJob_data()
    {
        QTest::addColumn<QImage>("image");
        QTest::newRow("null") << QImage();
        QTest::newRow("no rows") << QImage(16, 0, QImage::Format_RGB32);
    }
    void picturesNoConversionTakesGiveNoJob()
    {
        QFETCH(QImage, image);
        I420Worker worker;
        QVERIFY(!worker.convert(image));
    }
};

QUORLANE_GUILESS_TEST_MAIN(TestI420Worker)
#include "tst_i420_worker.moc"
