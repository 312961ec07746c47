#pragma once

#include <QByteArray>
#include <QObject>
#include <QTimer>

#include <functional>
#include <memory>

namespace platform {

// Notices from the audio server that its devices may have changed: a sink or source came or
// went, or the server's defaults changed. `notify` may run on any thread.
class AudioDeviceEvents
{
public:
    virtual ~AudioDeviceEvents() = default;
    // False when there is no server to listen to.
    virtual bool start(std::function<void()> notify) = 0;
};

// PulseAudio's subscription on a loop thread of its own.
std::unique_ptr<AudioDeviceEvents> createPulseDeviceEvents();

// For tests: fire() is one notice.
class FakeAudioDeviceEvents : public AudioDeviceEvents
{
public:
    bool start(std::function<void()> callback) override
    {
        notify = std::move(callback);
        return true;
    }
    void fire() { notify(); }
    std::function<void()> notify;
};

// Turns a burst of device notices into one devicesChanged(), emitted on the watcher's thread
// once the burst is over and `listState` (the device lists as the caller's own library shows
// them, which follows the server on its own time) has moved away from what it was at the last
// report. A burst after which the lists never move within `patienceMs` reports nothing.
class AudioDeviceWatcher : public QObject
{
    Q_OBJECT

public:
    AudioDeviceWatcher(std::unique_ptr<AudioDeviceEvents> events, std::function<QByteArray()> listState,
                       QObject* parent = nullptr);
    ~AudioDeviceWatcher() override;

    bool listening() const { return started; }

    int quietMs = 150;
    int pollMs = 50;
    int patienceMs = 3000;

signals:
    void devicesChanged();

private:
    void onNotice();
    void check();

    std::unique_ptr<AudioDeviceEvents> events;
    std::function<QByteArray()> listState;
    QByteArray reported;
    QTimer quiet;
    QTimer poll;
    int waitedMs = 0;
    bool started = false;
};

} // namespace platform
