// The keep-awake backend against a screen saver service of the test's own on a private session
// bus (CTest runs this program under dbus-run-session), and its X server fallback.
#include "platform/keep_awake.h"
#include "tests/support/test_devices.h"

#include <QtTest/QtTest>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QMutex>
#include <QThread>

namespace {

// The desktop's screen saver service as far as Inhibit and UnInhibit go. Lives in a thread of its
// own: the backend's calls block the thread that makes them.
class FakeScreenSaver : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.ScreenSaver")

public:
    struct Calls
    {
        QStringList inhibitedBy;
        QList<uint> cookiesGiven;
        QList<uint> released;
    };

    Calls calls() const
    {
        QMutexLocker lock(&mutex);
        return record;
    }

public slots:
    uint Inhibit(const QString& application, const QString&)
    {
        QMutexLocker lock(&mutex);
        record.inhibitedBy.append(application);
        record.cookiesGiven.append(nextCookie);
        return nextCookie++;
    }

    void UnInhibit(uint cookie)
    {
        QMutexLocker lock(&mutex);
        record.released.append(cookie);
    }

private:
    mutable QMutex mutex;
    Calls record;
    uint nextCookie = 41;
};

const QString service = QStringLiteral("org.freedesktop.ScreenSaver");

bool serviceVisible(bool expected)
{
    for (int i = 0; i < 200; ++i) {
        if (QDBusConnection::sessionBus().interface()->isServiceRegistered(service).value() == expected)
            return true;
        QThread::msleep(10);
    }
    return false;
}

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
        QThread thread;
        FakeScreenSaver fake;
        fake.moveToThread(&thread);
        thread.start();
        QDBusConnection connection = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fake"));
        QVERIFY(connection.isConnected());
        QVERIFY(connection.registerObject(QStringLiteral("/org/freedesktop/ScreenSaver"), &fake,
                                          QDBusConnection::ExportAllSlots));
        QVERIFY(connection.registerService(service));
        QVERIFY(serviceVisible(true));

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
        const FakeScreenSaver::Calls calls = fake.calls();
        QCOMPARE(calls.cookiesGiven, (QList<uint>{41, 42}));
        QCOMPARE(calls.released, (QList<uint>{41, 42}));

        connection.unregisterService(service);
        connection.unregisterObject(QStringLiteral("/org/freedesktop/ScreenSaver"));
        QDBusConnection::disconnectFromBus(QStringLiteral("fake"));
        thread.quit();
        thread.wait();
        QVERIFY(serviceVisible(false));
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

QTEST_GUILESS_MAIN(TestKeepAwake)
#include "tst_keep_awake.moc"
