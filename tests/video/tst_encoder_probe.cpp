#include "video/encoder_probe.h"

#include "tests/support/test_main.h"
#include "tests/video/fake_encoder_backend.h"

#include <QSignalSpy>
#include <QTest>

#include <QSignalSpy>
#include <QThread>

// The once-per-process look at which hardware encoders open: what the stream dialogs offer and
// whether a fall-back to the software encoder is news.
class TestEncoderProbe : public QObject
{
    Q_OBJECT

private slots:
    void answersFollowWhatOpened_data()
    {
        QTest::addColumn<QStringList>("refused");
        QTest::addColumn<QStringList>("unknown");
        QTest::addColumn<QStringList>("usable");
        QTest::newRow("nothing opens") << QStringList{"h264_nvenc", "h264_qsv"} << QStringList{"h264_amf"} << QStringList{};
        QTest::newRow("only Quick Sync") << QStringList{"h264_nvenc"} << QStringList{"h264_amf"} << QStringList{"h264_qsv"};
        QTest::newRow("all three") << QStringList{} << QStringList{} << QStringList{"h264_nvenc", "h264_qsv", "h264_amf"};
    }

    void answersFollowWhatOpened()
    {
        QFETCH(QStringList, refused);
        QFETCH(QStringList, unknown);
        QFETCH(QStringList, usable);
        auto script = std::make_shared<FakeEncoderScript>();
        for (const QString& name : refused)
            script->openErrors.insert(name, QStringLiteral("Operation not permitted"));
        script->unknownNames = unknown;
        QThread* probingThread = nullptr;
        const VideoEncoderBackendFactory fake = FakeEncoderScript::factory(script);
        EncoderProbe probe([&probingThread, fake](const QString& name) {
            probingThread = QThread::currentThread();
            return fake(name);
        });

        // Before the answer: everything offered, a fall-back under "auto" not news.
        for (const char* name : {"auto", "libx264", "h264_nvenc", "h264_qsv", "h264_amf"})
            QVERIFY(probe.offers(QString::fromLatin1(name)));
        QVERIFY(!probe.fallbackIsFailure(QStringLiteral("auto")));
        QVERIFY(probe.fallbackIsFailure(QStringLiteral("h264_nvenc")));

        QSignalSpy finished(&probe, &EncoderProbe::finished);
        probe.start();
        probe.start(); // once per probe
        QVERIFY(finished.wait(10000));
        QVERIFY(probe.isFinished());
        QVERIFY(probingThread && probingThread != QThread::currentThread());
        // The software encoder is never probed: it is always there.
        QCOMPARE(script->attempts().count(QStringLiteral("libx264")), 0);
        QCOMPARE(script->attempts().size(), 3 - unknown.size());

        QCOMPARE(probe.usableHardware(), usable);
        QVERIFY(probe.offers(QStringLiteral("auto")));
        QVERIFY(probe.offers(QStringLiteral("libx264")));
        for (const char* name : {"h264_nvenc", "h264_qsv", "h264_amf"})
            QCOMPARE(probe.offers(QString::fromLatin1(name)), usable.contains(QString::fromLatin1(name)));
        QCOMPARE(probe.fallbackIsFailure(QStringLiteral("auto")), !usable.isEmpty());
        // A chosen hardware encoder that fails is always reported.
        QVERIFY(probe.fallbackIsFailure(QStringLiteral("h264_qsv")));
        QCOMPARE(finished.size(), 1);
    }

    // The real encoders of this machine: whatever the probe calls usable really opens.
    void ffmpegProbeOfThisMachine()
    {
        EncoderProbe probe;
        QSignalSpy finished(&probe, &EncoderProbe::finished);
        probe.start();
        QVERIFY(finished.wait(60000));
        for (const QString& name : probe.usableHardware()) {
            VideoEncoderSettings settings;
            settings.size = QSize(640, 360);
            QVERIFY2(VideoEncoder::createBackend(name)->open(settings), qPrintable(name));
        }
        qInfo("hardware encoders that open here: %s", qPrintable(probe.usableHardware().join(QLatin1Char(' '))));
    }

    // Going away while the probe still runs waits for it instead of leaving it a dangling owner.
    void destroyedWhileProbing()
    {
        auto script = std::make_shared<FakeEncoderScript>();
        QSemaphore entered;
        QSemaphore go;
        const VideoEncoderBackendFactory fake = FakeEncoderScript::factory(script);
        auto probe = std::make_unique<EncoderProbe>([&](const QString& name) {
            entered.release();
            go.acquire();
            return fake(name);
        });
        probe->start();
        QVERIFY(entered.tryAcquire(1, 10000));
        go.release(3);
        probe.reset();
        QCOMPARE(script->attempts().size(), 3);
    }
};

QUORLANE_GUILESS_TEST_MAIN(TestEncoderProbe)
#include "tst_encoder_probe.moc"
