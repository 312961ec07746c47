#pragma once

#include <QObject>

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
template <typename AudioDevice>
void deleteRetiredAudioDevices(const QObject* owner)
{
    for (AudioDevice* device : owner->findChildren<AudioDevice*>(Qt::FindDirectChildrenOnly))
        delete device;
}
