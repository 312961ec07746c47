// The keep-awake backend against a screen saver service of the test's own on a private session
// bus (CTest runs this program under dbus-run-session), and its X server fallback.
#include "platform/keep_awake.h"
#include "tests/support/fake_screen_saver.h"
#include "tests/support/test_devices.h"
#include "tests/support/test_main.h"

#include <QTest>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>

namespace {

const QString service = QStringLiteral("org.freedesktop.ScreenSaver");

} // namespace

class TestKeepAwake : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // scripts/test runs this under a private bus; by hand, without one, only skip.
        QUORLANE_REQUIRE_DEVICE(QDBusConnection::sessionBus().isConnected(), QStringLiteral("private session bus"));
    }

    void withoutServiceTheXServerSuspendsItsScreenSaver()
    {
        QUORLANE_REQUIRE_DEVICE(!qEnvironmentVariableIsEmpty("DISPLAY"), QStringLiteral("X display"));
        QVERIFY(!QDBusConnection::sessionBus().interface()->isServiceRegistered(service).value());
        auto keepAwake = platform::createKeepAwake(QStringLiteral("Quorlane"));
        QVERIFY(keepAwake->acquire());
        QVERIFY(keepAwake->acquire()); // already held: nothing new is asked for
        QVERIFY(keepAwake->release());
        QVERIFY(keepAwake->release());
    }

    void withoutServiceOrDisplayNothingIsHeld()
    {
        const QByteArray display = qgetenv("DISPLAY");
        qputenv("DISPLAY", ":9999");
        auto keepAwake = platform::createKeepAwake(QStringLiteral("Quorlane"));
        const bool acquired = keepAwake->acquire();
        qputenv("DISPLAY", display);
        QVERIFY(!acquired);
        QVERIFY(keepAwake->release());
    }

    void theScreenSaverServiceHoldsOneRequestPerEpisode()
    {
        testsupport::FakeScreenSaver fake;
        QVERIFY(fake.start());
        {
            auto keepAwake = platform::createKeepAwake(QStringLiteral("Quorlane"));
            QVERIFY(keepAwake->acquire());
            QVERIFY(keepAwake->acquire());
            QCOMPARE(fake.calls().inhibitedBy, QStringList{QStringLiteral("Quorlane")});
            QVERIFY(keepAwake->release());
            QVERIFY(keepAwake->release());
            QCOMPARE(fake.calls().released, QList<uint>{41});

            // A second episode, then the backend goes while holding: it gives its request back.
            QVERIFY(keepAwake->acquire());
        }
        const testsupport::FakeScreenSaver::Calls calls = fake.calls();
        QCOMPARE(calls.cookiesGiven, (QList<uint>{41, 42}));
        QCOMPARE(calls.released, (QList<uint>{41, 42}));
    }

    void fakeCountsAndFailsOnDemand()
    {
        auto record = std::make_shared<platform::FakeKeepAwake::Record>();
        platform::FakeKeepAwake fake(record);
        record->failNext = 1;
        QVERIFY(!fake.acquire());
        QVERIFY(!record->held);
        QVERIFY(fake.acquire());
        QVERIFY(record->held);
        record->failAll = true;
        QVERIFY(!fake.release());
        QVERIFY(record->held);
        record->failAll = false;
        QVERIFY(fake.release());
        QCOMPARE(record->acquireCalls, 2);
        QCOMPARE(record->releaseCalls, 2);
    }
};

QUORLANE_GUILESS_TEST_MAIN(TestKeepAwake)
#include "tst_keep_awake.moc"
