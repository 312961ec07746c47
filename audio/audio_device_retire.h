#pragma once

#include <QCoreApplication>
#include <QEvent>
#include <QList>
#include <QObject>
#include <QPointer>

#include <utility>

// Closes a QAudioSink or QAudioSource that its owner has already forgotten and deletes it from
// the event loop. Qt 6.4's PulseAudio objects run the event loop in their destructors, so one
// deleted inside a slot lets queued calls re-enter the owner halfway through; and what the audio
// server's thread posted to the object before it closed must still find it. Disconnected first,
// nothing of it reaches the owner any more.
template <typename AudioDevice>
void retireAudioDevice(AudioDevice* device, const QObject* owner)
{
    if (!device)
        return;
    QObject::disconnect(device, nullptr, owner, nullptr);
    device->stop();
    device->deleteLater();
}

// For an owner's destructor, once it has forgotten its current device: deletes what it retired
// and the event loop has not deleted yet, while the owner is still whole (as children they would
// go only after the owner's own part is destroyed, and their destructors run the event loop).
// Their deleteLater is still due, and the event loop that a destructor runs would deliver it: to
// the device being destroyed, which would be destroyed again from inside its own destructor, or
// to one further down the list, which would then be deleted when already gone. So each one's
// pending deletion is withdrawn before any of them goes, and one is deleted only while it exists;
// one retired meanwhile (by what that event loop reached) is found by the next round.
template <typename AudioDevice>
void deleteRetiredAudioDevices(const QObject* owner)
{
    QList<AudioDevice*> found;
    while (!(found = owner->findChildren<AudioDevice*>(Qt::FindDirectChildrenOnly)).isEmpty()) {
        QList<QPointer<AudioDevice>> retired;
        retired.reserve(found.size());
        for (AudioDevice* device : std::as_const(found)) {
            QCoreApplication::removePostedEvents(device, QEvent::DeferredDelete);
            retired.append(device);
        }
        for (const QPointer<AudioDevice>& device : std::as_const(retired))
            delete device.data();
    }
}
