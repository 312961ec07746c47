/*
 * Checks how StreamingClock instances share one set of system timer requests. FakeTimerResolution
 * installs itself as the layer the clock talks to, answers each request as the data row dictates
 * and logs it in calls; the tests compare that log as clocks come and go. The fake has to exist
 * before the first clock and outlive the last, because destroying a clock calls into it too. The
 * last test installs no fake and meets the system layer itself.
 */
#include "platform/timer_resolution.h"
#include "tests/support/test_main.h"
#include "video/streaming_clock.h"

#include <QTest>

#include <memory>

namespace {

// Records what the clock asks of the system; each request succeeds or fails as told.
class FakeTimerResolution final : public platform::TimerResolution
{
public:
    // The replacement is process-wide, so it is cleared on destruction; otherwise later tests
    // would call into a dead object.
    FakeTimerResolution() { setForTesting(this); }
    ~FakeTimerResolution() override { setForTesting(nullptr); }

    bool readPowerThrottling(platform::PowerThrottlingState& state) override
    {
        // A failed read is still logged, but leaves the caller's state untouched.
        calls << "read";
        if (readOk)
            state = current;
        return readOk;
    }
    bool writePowerThrottling(const platform::PowerThrottlingState& state) override
    {
        calls << QString("write %1/%2").arg(state.controlMask).arg(state.stateMask);
        // An accepted write becomes what the next read returns, so after the undoing write a later
        // first clock reads the starting state again.
        if (writeOk)
            current = state;
        return writeOk;
    }
    bool beginPeriod(int ms) override
    {
        calls << QString("begin %1").arg(ms);
        return beginOk;
    }
    void endPeriod(int ms) override { calls << QString("end %1").arg(ms); }

    bool readOk = true;
    bool writeOk = true;
    bool beginOk = true;
    // The expected lines follow from this state, which is undone as 1/5: the request sets bit 4 in
    // the control mask (1 to 5) and clears it in the state mask (5 to 1).
    platform::PowerThrottlingState current{1, 1, 5};
    QStringList calls;
};

} // namespace

class TestStreamingClock : public QObject
{
    Q_OBJECT

private slots:
    // The first live clock makes the requests, the last one undoes exactly what succeeded.
    void firstAndLastInstanceOnly_data()
    {
        QTest::addColumn<bool>("readOk");
        QTest::addColumn<bool>("writeOk");
        QTest::addColumn<bool>("beginOk");
        QTest::addColumn<QStringList>("made");
        QTest::addColumn<QStringList>("undone");
        QTest::newRow("all succeed") << true << true << true << QStringList{"read", "write 5/1", "begin 1"}
                                     << QStringList{"end 1", "write 1/5"};
        // Without a state that was read there is nothing to restore later, so no write is tried;
        // the timer period does not depend on it.
        QTest::newRow("throttling state unreadable") << false << true << true << QStringList{"read", "begin 1"}
                                                     << QStringList{"end 1"};
        QTest::newRow("throttling not written") << true << false << true << QStringList{"read", "write 5/1", "begin 1"}
                                                << QStringList{"end 1"};
        QTest::newRow("no timer period") << true << true << false << QStringList{"read", "write 5/1", "begin 1"}
                                         << QStringList{"write 1/5"};
        QTest::newRow("nothing succeeds, as on Linux") << false << false << false << QStringList{"read", "begin 1"}
                                                       << QStringList{};
    }

    void firstAndLastInstanceOnly()
    {
        QFETCH(bool, readOk);
        QFETCH(bool, writeOk);
        QFETCH(bool, beginOk);
        QFETCH(QStringList, made);
        QFETCH(QStringList, undone);
        FakeTimerResolution layer;
        layer.readOk = readOk;
        layer.writeOk = writeOk;
        layer.beginOk = beginOk;

        auto first = std::make_unique<StreamingClock>();
        QCOMPARE(layer.calls, made);
        QCOMPARE(StreamingClock::liveUsers(), 1);
        auto second = std::make_unique<StreamingClock>();
        QCOMPARE(StreamingClock::liveUsers(), 2);
        // Destroying the older clock first shows that the count, 2 to 1 here, decides, not which
        // instance made the requests.
        first.reset();
        QCOMPARE(layer.calls, made); // others still run
        layer.calls.clear();
        second.reset();
        QCOMPARE(layer.calls, undone);
        QCOMPARE(StreamingClock::liveUsers(), 0);

        // A later first instance starts over.
        layer.calls.clear();
        StreamingClock again;
        QCOMPARE(layer.calls, made);
    }

    void linuxLayerDoesNothing()
    {
        platform::TimerResolution& layer = platform::TimerResolution::system();
        platform::PowerThrottlingState state;
        QVERIFY(!layer.readPowerThrottling(state));
        QVERIFY(!layer.writePowerThrottling(state));
        QVERIFY(!layer.beginPeriod(1));
        StreamingClock clock;
        QCOMPARE(StreamingClock::liveUsers(), 1);
    }
};

QUORLANE_GUILESS_TEST_MAIN(TestStreamingClock)
#include "tst_streaming_clock.moc"
