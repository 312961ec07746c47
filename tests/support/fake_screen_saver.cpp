/*
 * Answers Inhibit and UnInhibit on the session bus and keeps a record of the calls. start() moves
 * the object to its own thread and exports it over a separate named connection, so the slots run
 * there while calls() is read from another thread; the mutex guards what they share.
 */
#include "tests/support/fake_screen_saver.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>

namespace testsupport {

namespace {

const QString service = QStringLiteral("org.freedesktop.ScreenSaver");
const QString path = QStringLiteral("/org/freedesktop/ScreenSaver");
const QString connectionName = QStringLiteral("fakeScreenSaver");

// Asks through the default session connection up to 200 times, 10 ms apart, so it gives up after
// about 2 seconds.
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

bool FakeScreenSaver::start()
{
    if (!QDBusConnection::sessionBus().isConnected())
        return false;
    moveToThread(&thread);
    thread.start();
    QDBusConnection connection = QDBusConnection::connectToBus(QDBusConnection::SessionBus, connectionName);
    // The object is exported before the name is claimed, so whoever sees the name can already call
    // it.
    registered = connection.isConnected() && connection.registerObject(path, this, QDBusConnection::ExportAllSlots) &&
                 connection.registerService(service);
    return registered && serviceVisible(true);
}

FakeScreenSaver::~FakeScreenSaver()
{
    if (registered) {
        QDBusConnection connection(connectionName);
        connection.unregisterService(service);
        connection.unregisterObject(path);
        QDBusConnection::disconnectFromBus(connectionName);
        // Waits until the name is gone, so a following instance can claim it.
        serviceVisible(false);
    }
    thread.quit();
    thread.wait();
}

FakeScreenSaver::Calls FakeScreenSaver::calls() const
{
    QMutexLocker lock(&mutex);
    return record;
}

uint FakeScreenSaver::Inhibit(const QString& application, const QString&)
{
    QMutexLocker lock(&mutex);
    record.inhibitedBy.append(application);
    record.cookiesGiven.append(nextCookie);
    return nextCookie++;
}

void FakeScreenSaver::UnInhibit(uint cookie)
{
    QMutexLocker lock(&mutex);
    record.released.append(cookie);
}

} // namespace testsupport
