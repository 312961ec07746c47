// Retired audio devices deleted by their owner's destructor while their deleteLater is still due,
// with destructors that run the event loop, as Qt 6.4's PulseAudio sinks and sources do.

#include "audio/audio_device_retire.h"

#include "tests/support/test_main.h"

#include <QCoreApplication>
#include <QPointer>
#include <QStringList>
#include <QTest>

#include <functional>
#include <utility>

namespace {

// Stands in for a QAudioSink or QAudioSource on Qt 6.4's PulseAudio backend, whose destructor
// closes the stream and then runs the event loop. One destroyed again from inside its own
// destructor stops the test here: past that point it would run on freed memory.
class FakeAudioDevice : public QObject
{
public:
    FakeAudioDevice(QString name, QStringList* events, QObject* parent)
        : QObject(parent), name(std::move(name)), events(events)
    {
    }

    ~FakeAudioDevice() override
    {
        if (destroying)
            qFatal("%s destroyed again from inside its own destructor", qPrintable(name));
        destroying = true;
        QCoreApplication::processEvents();
        *events << name + QStringLiteral(" destroyed");
    }

    void stop() { *events << name + QStringLiteral(" stopped"); }

private:
    QString name;
    QStringList* events;
    bool destroying = false;
};

// Runs `call` from the event loop, as a queued call: a deleteLater made there is due at the next
// turn of the event loop, a turn that a destructor's processEvents() is as well.
void fromEventLoop(QObject* context, const std::function<void()>& call)
{
    QMetaObject::invokeMethod(context, call, Qt::QueuedConnection);
    QCoreApplication::sendPostedEvents(context, QEvent::MetaCall);
}

} // namespace

class TestAudioDeviceRetire : public QObject
{
    Q_OBJECT

private slots:
    // The device's own deleteLater would come due inside its destructor's event loop and
    // destroy it a second time.
    void deviceWhoseDeleteIsDueIsDestroyedOnce()
    {
        QStringList events;
        QObject owner;
        QPointer<FakeAudioDevice> device = new FakeAudioDevice(QStringLiteral("a"), &events, &owner);
        fromEventLoop(&owner, [&] { retireAudioDevice(device.data(), &owner); });
        QVERIFY(device);

        deleteRetiredAudioDevices<FakeAudioDevice>(&owner);
        QVERIFY(!device);
        QCOMPARE(events, (QStringList{"a stopped", "a destroyed"}));
        QVERIFY(owner.children().isEmpty());
        // Nothing of it is left in the event queue.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
        QCOMPARE(events.size(), 2);
    }

    // The event loop run by the first device's destructor would delete the second, which the
    // owner would then delete again.
    void deviceDeletedMeanwhileIsNotDeletedAgain()
    {
        QStringList events;
        QObject owner;
        // Retired outside the event loop: not due in a processEvents() at this level.
        QPointer<FakeAudioDevice> first = new FakeAudioDevice(QStringLiteral("a"), &events, &owner);
        retireAudioDevice(first.data(), &owner);
        // Retired from the event loop: due in the first one's destructor.
        QPointer<FakeAudioDevice> second = new FakeAudioDevice(QStringLiteral("b"), &events, &owner);
        fromEventLoop(&owner, [&] { retireAudioDevice(second.data(), &owner); });
        QCOMPARE(owner.findChildren<FakeAudioDevice*>(Qt::FindDirectChildrenOnly),
                 (QList<FakeAudioDevice*>{first.data(), second.data()}));

        deleteRetiredAudioDevices<FakeAudioDevice>(&owner);
        QVERIFY(!first);
        QVERIFY(!second);
        QCOMPARE(events, (QStringList{"a stopped", "b stopped", "a destroyed", "b destroyed"}));
        QVERIFY(owner.children().isEmpty());
    }

    // A queued call that the first destructor's event loop reaches retires a device of its own:
    // that one goes as well, not later as a child with its deleteLater due.
    void deviceRetiredMeanwhileGoesToo()
    {
        QStringList events;
        QObject owner;
        QPointer<FakeAudioDevice> first = new FakeAudioDevice(QStringLiteral("a"), &events, &owner);
        retireAudioDevice(first.data(), &owner);
        QPointer<FakeAudioDevice> late;
        QMetaObject::invokeMethod(
            &owner,
            [&] {
                late = new FakeAudioDevice(QStringLiteral("b"), &events, &owner);
                retireAudioDevice(late.data(), &owner);
            },
            Qt::QueuedConnection);

        deleteRetiredAudioDevices<FakeAudioDevice>(&owner);
        QVERIFY(!first);
        QVERIFY(!late);
        QCOMPARE(events, (QStringList{"a stopped", "b stopped", "a destroyed", "b destroyed"}));
        QVERIFY(owner.children().isEmpty());
    }

    // What the event loop deletes before the owner's destructor is simply gone.
    void deviceTheEventLoopDeletedIsGone()
    {
        QStringList events;
        QObject owner;
        QPointer<FakeAudioDevice> device = new FakeAudioDevice(QStringLiteral("a"), &events, &owner);
        fromEventLoop(&owner, [&] { retireAudioDevice(device.data(), &owner); });
        QCoreApplication::processEvents();
        QVERIFY(!device);
        deleteRetiredAudioDevices<FakeAudioDevice>(&owner);
        QCOMPARE(events, (QStringList{"a stopped", "a destroyed"}));
    }
};

QUORLANE_GUILESS_TEST_MAIN(TestAudioDeviceRetire)
#include "tst_audio_device_retire.moc"
