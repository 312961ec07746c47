#pragma once

#include <QList>
#include <QMutex>
#include <QObject>
#include <QStringList>
#include <QThread>

namespace testsupport {

// The desktop's screen saver service as far as Inhibit and UnInhibit go, registered on the
// session bus (a private one: tests run under dbus-run-session) from a thread of its own, since a
// caller blocks its thread while it waits for the answer.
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

    FakeScreenSaver() = default;
    ~FakeScreenSaver() override;

    // Registers the service; false when the bus or the name is not to be had.
    bool start();
    Calls calls() const;

public slots:
    uint Inhibit(const QString& application, const QString& reason);
    void UnInhibit(uint cookie);

private:
    mutable QMutex mutex;
    Calls record;
    uint nextCookie = 41;
    QThread thread;
    bool registered = false;
};

} // namespace testsupport
