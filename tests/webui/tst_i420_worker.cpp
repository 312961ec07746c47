// The worker that turns the views' pictures into I420 off the GUI thread: one conversion per
// picture however many views show it, jobs finished in order with the GUI thread told, and the
// producer's picture let go as soon as it is converted.
#include "webui/i420_worker.h"

#include "tests/support/event_wait.h"
#include "tests/support/test_main.h"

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
