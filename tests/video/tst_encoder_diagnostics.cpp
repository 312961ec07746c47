/*
 * Checks the record of encoder failures, the hint drawn from it for the user, and the JSON
 * snapshot that adds what the NVIDIA driver reports. The record is static and shared by the whole
 * process, so it is emptied before each test and touched directly only under its mutex. Driver
 * answers come from a fake that a test configures and installs before it asks for a snapshot; the
 * last test uses the machine's own libraries instead.
 */
#include "platform/nvidia_driver.h"
#include "tests/support/test_main.h"
#include "video/encoder_diagnostics.h"

#include <QTest>

#include <QJsonArray>

#include <cstring>
#include <dlfcn.h>

namespace {

// Answers as configured and counts the management library's shutdowns.
class FakeDriver final : public platform::NvidiaDriverLibraries
{
public:
    bool directoryKnown = true;
    std::optional<int> nvencStatus;
    quint32 nvencVersion = 0;
    bool nvmlPresent = false;
    int initStatus = 0;
    int versionStatus = 0;
    QByteArray versionText;
    int shutdowns = 0;

    bool systemDirectoryKnown() override { return directoryKnown; }
    // The version is written only on status 0. With any other status the caller's variable keeps
    // its old value, so a caller that ignores the status would not see nvencVersion.
    std::optional<int> nvEncodeApiGetMaxSupportedVersion(quint32* version) override
    {
        if (nvencStatus && *nvencStatus == 0)
            *version = nvencVersion;
        return nvencStatus;
    }
    bool managementLibraryLoaded() override { return nvmlPresent; }
    int nvmlInit() override { return initStatus; }
    int nvmlSystemGetDriverVersion(char* buffer, unsigned length) override
    {
        // Copies at most the buffer's length and adds no terminating zero, so a long text fills
        // the buffer to its last byte and the reader has to limit the string itself.
        std::memcpy(buffer, versionText.constData(), std::min<size_t>(length, size_t(versionText.size())));
        return versionStatus;
    }
    // The comma operator counts the call and then returns 0 for success.
    int nvmlShutdown() override { return ++shutdowns, 0; }
};

void clearRecord()
{
    QMutexLocker lock(&EncoderDiagnostics::mutex);
    EncoderDiagnostics::selected.clear();
    EncoderDiagnostics::failures.clear();
}

} // namespace

class TestEncoderDiagnostics : public QObject
{
    Q_OBJECT

private slots:
    void init() { clearRecord(); }
    // The installed fake is a local variable of a test, so its pointer must not stay behind. Qt
    // Test runs cleanup() even when a check has ended the test early.
    void cleanup() { EncoderDiagnostics::setDriverLibrariesForTesting(nullptr); }

    void keepsTheEightLatestFailures()
    {
        // Nine failures go in and eight stay: number 1 is dropped, and 2 to 9 remain with the
        // oldest first.
        for (int i = 1; i <= 9; ++i)
            EncoderDiagnostics::failed(QStringLiteral("h264_nvenc"), QStringLiteral("failure %1").arg(i));
        QStringList expected;
        for (int i = 2; i <= 9; ++i)
            expected << QStringLiteral("h264_nvenc: failure %1").arg(i);
        QMutexLocker lock(&EncoderDiagnostics::mutex);
        QCOMPARE(EncoderDiagnostics::failures, expected);
    }

    void cutsLongErrorTexts()
    {
        // 8192 letters a and 1808 letters b make 10,000 characters. The two letters show which end
        // is cut, and the expected text shows that the encoder name in front does not count
        // towards the 8192.
        const QString error = QString(8192, QLatin1Char('a')) + QString(1808, QLatin1Char('b'));
        EncoderDiagnostics::failed(QStringLiteral("h264_qsv"), error);
        const QJsonArray failures = EncoderDiagnostics::snapshot().value(QStringLiteral("failures")).toArray();
        QCOMPARE(failures.size(), 1);
        QCOMPARE(failures.at(0).toString(), QStringLiteral("h264_qsv: ") + QString(8192, QLatin1Char('a')));
    }

    void hintFollowsTheRecordedFailures_data()
    {
        QTest::addColumn<QStringList>("errors");
        QTest::addColumn<QString>("hint");
        // The hints are compared as whole strings, so a change to their wording has to be made
        // here as well.
        const QString general = QStringLiteral("Аппаратный кодировщик не запустился. Причина сохранена в диагностике; используется программный H.264.");
        const QString api = QStringLiteral("Драйвер NVIDIA не поддерживает требуемую версию NVENC API. Пока используется программный H.264.");
        const QString resources = QStringLiteral("Не удалось выделить ресурсы аппаратного кодировщика. Закройте другие записи/трансляции и "
                                                 "повторите запуск; пока используется программный H.264.");
        QTest::newRow("nothing recorded") << QStringList() << general;
        QTest::newRow("unrelated") << QStringList{QStringLiteral("Invalid argument")} << general;
        QTest::newRow("driver too old, other case")
            << QStringList{QStringLiteral("[h264_nvenc] The MINIMUM required NVIDIA driver for NVENC is 551.76 or newer")}
            << QStringLiteral("NVENC требует драйвер NVIDIA 551.76 или новее. Обновите драйвер; пока используется программный H.264.");
        // Both errors have a hint of their own. The API hint is the one expected, although the
        // memory error was recorded first.
        QTest::newRow("api and memory, on separate lines")
            << QStringList{QStringLiteral("out of memory"), QStringLiteral("Driver does not support the required NVENC API version")}
            << api;
        QTest::newRow("encoder busy in capitals") << QStringList{QStringLiteral("ENCODER BUSY")} << resources;
        QTest::newRow("out of memory") << QStringList{QStringLiteral("cuMemAlloc: Out Of Memory")} << resources;
    }

    void hintFollowsTheRecordedFailures()
    {
        QFETCH(QStringList, errors);
        QFETCH(QString, hint);
        for (const QString& error : errors)
            EncoderDiagnostics::failed(QStringLiteral("h264_nvenc"), error);
        // init() also runs before each data row, so the hint rests on this row's errors alone.
        QCOMPARE(EncoderDiagnostics::fallbackHint(), hint);
    }

    void snapshotAsksTheDriver_data()
    {
        QTest::addColumn<bool>("directoryKnown");
        QTest::addColumn<int>("nvencStatus"); // -100: library or entry missing
        QTest::addColumn<uint>("nvencVersion");
        QTest::addColumn<bool>("nvmlPresent");
        QTest::addColumn<int>("initStatus");
        QTest::addColumn<int>("versionStatus");
        QTest::addColumn<QByteArray>("versionText");
        QTest::addColumn<QString>("nvencApi");   // empty: key absent
        QTest::addColumn<QString>("driver");     // empty: key absent
        QTest::addColumn<int>("shutdowns");

        // Both libraries would answer here, yet neither key may appear and nothing is shut down:
        // without a known system directory they are not to be asked.
        QTest::newRow("no system directory") << false << 0 << 0xC5u << true << 0 << 0 << QByteArray("551.76") << "" << "" << 0;
        QTest::newRow("no libraries") << true << -100 << 0u << false << 0 << 0 << QByteArray() << "unavailable" << "" << 0;
        // The version is set but the call fails with 15, so the result must be "unavailable" and
        // not 12.5.
        QTest::newRow("nvenc call fails") << true << 15 << 0xC5u << false << 0 << 0 << QByteArray() << "unavailable" << "" << 0;
        // The version byte holds major and minor in four bits each: 0xC5 gives 12 and 5, hence
        // "12.5", and 0x10 gives "1.0". The explicit length of 11 keeps the zero and the junk
        // after it, which the driver text must not include.
        QTest::newRow("both answer") << true << 0 << 0xC5u << true << 0 << 0 << QByteArray("551.76\0junk", 11) << "12.5" << "551.76" << 1;
        // A failed init must not be followed by a shutdown. In the next row init succeeds and only
        // the version call fails, so one shutdown is still due.
        QTest::newRow("init fails") << true << 0 << 0x10u << true << 3 << 0 << QByteArray("551.76") << "1.0" << "" << 0;
        QTest::newRow("version call fails") << true << 0 << 0x10u << true << 0 << 9 << QByteArray("551.76") << "1.0" << "" << 1;
        // 120 digits without a zero: the result has to stop at 96 characters instead of running on
        // past the buffer.
        QTest::newRow("unterminated answer") << true << 0 << 0x10u << true << 0 << 0 << QByteArray(120, '7') << "1.0"
                                             << QString(96, QLatin1Char('7')) << 1;
    }

    void snapshotAsksTheDriver()
    {
        QFETCH(bool, directoryKnown);
        QFETCH(int, nvencStatus);
        QFETCH(uint, nvencVersion);
        QFETCH(bool, nvmlPresent);
        QFETCH(int, initStatus);
        QFETCH(int, versionStatus);
        QFETCH(QByteArray, versionText);
        QFETCH(QString, nvencApi);
        QFETCH(QString, driver);
        QFETCH(int, shutdowns);

        FakeDriver fake;
        fake.directoryKnown = directoryKnown;
        // -100 leaves the optional empty, which is how the fake says that the library or its entry
        // point is missing, as opposed to a call that returned an error.
        if (nvencStatus != -100)
            fake.nvencStatus = nvencStatus;
        fake.nvencVersion = nvencVersion;
        fake.nvmlPresent = nvmlPresent;
        fake.initStatus = initStatus;
        fake.versionStatus = versionStatus;
        fake.versionText = versionText;
        EncoderDiagnostics::setDriverLibrariesForTesting(&fake);

        {
            // The inner block releases the lock before failed() and snapshot() run. QMutex is not
            // recursive, so holding it across a call that locks it too would block forever.
            QMutexLocker lock(&EncoderDiagnostics::mutex);
            EncoderDiagnostics::selected = QStringLiteral("libx264");
        }
        EncoderDiagnostics::failed(QStringLiteral("h264_nvenc"), QStringLiteral("no device"));

        const QJsonObject snapshot = EncoderDiagnostics::snapshot();
        QCOMPARE(snapshot.value(QStringLiteral("selected")).toString(), QStringLiteral("libx264"));
        QCOMPARE(snapshot.value(QStringLiteral("failures")).toArray(), QJsonArray{QStringLiteral("h264_nvenc: no device")});
        // A missing key also reads as an empty string, so contains() is needed to tell an absent
        // key from one with an empty value.
        QCOMPARE(snapshot.contains(QStringLiteral("driver_nvenc_api")), !nvencApi.isEmpty());
        QCOMPARE(snapshot.value(QStringLiteral("driver_nvenc_api")).toString(), nvencApi);
        QCOMPARE(snapshot.contains(QStringLiteral("nvidia_driver")), !driver.isEmpty());
        QCOMPARE(snapshot.value(QStringLiteral("nvidia_driver")).toString(), driver);
        QCOMPARE(fake.shutdowns, shutdowns);
        // Guards against stray keys: "selected" and "failures" are always there, so the row where
        // both libraries answer has 4 entries and the one without libraries has 3.
        QCOMPARE(snapshot.size(), 2 + int(!nvencApi.isEmpty()) + int(!driver.isEmpty()));
    }

    void snapshotOnThisMachine()
    {
        const QJsonObject snapshot = EncoderDiagnostics::snapshot();
        QVERIFY(snapshot.value(QStringLiteral("selected")).isString());
        QVERIFY(snapshot.value(QStringLiteral("failures")).isArray());
        // With the real library present the answer depends on the installed driver, so the fixed
        // expectations below hold only on a machine where loading it fails.
        void* encoder = dlopen("libnvidia-encode.so.1", RTLD_NOW | RTLD_LOCAL);
        if (encoder)
            QSKIP("this machine has the NVIDIA encoder library");
        QCOMPARE(snapshot.value(QStringLiteral("driver_nvenc_api")).toString(), QStringLiteral("unavailable"));
        QVERIFY(!snapshot.contains(QStringLiteral("nvidia_driver")));
    }
};

QUORLANE_GUILESS_TEST_MAIN(TestEncoderDiagnostics)
#include "tst_encoder_diagnostics.moc"
