#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QTimer>

#include <functional>
#include <memory>
#include <mutex>

namespace platform {

// The audio devices as a set of ids (the server's sink and source names, monitors left out)
// with the defaults: what the server says, and what a client library shows of it.
struct AudioDeviceSet
{
    QList<QByteArray> outputs; // sorted
    QList<QByteArray> inputs;  // sorted
    QByteArray defaultOutput;
    QByteArray defaultInput;
    friend bool operator==(const AudioDeviceSet&, const AudioDeviceSet&) = default;
};

// Notices from the audio server that its devices changed: a sink or source came or went, or the
// server's defaults changed. `notify` may run on any thread; serverDevices() is the set as of
// the last notice.
class AudioDeviceEvents
{
public:
    virtual ~AudioDeviceEvents() = default;
    // False when listening cannot begin; a server that turns out to be absent sends no notices.
    virtual bool start(std::function<void()> notify) = 0;
    virtual AudioDeviceSet serverDevices() = 0;
};

// PulseAudio's subscription on a loop thread of its own, which also connects to the server.
std::unique_ptr<AudioDeviceEvents> createPulseDeviceEvents();

// For tests: fire() is one notice about `server`.
class FakeAudioDeviceEvents : public AudioDeviceEvents
{
public:
    bool start(std::function<void()> callback) override
    {
        notify = std::move(callback);
        return true;
    }
    AudioDeviceSet serverDevices() override { return server; }
    void fire() { notify(); }

    std::function<void()> notify;
    AudioDeviceSet server;
};

// Turns a burst of device notices into one devicesChanged(), emitted on the watcher's thread
// once the burst is over and the lists of `shown` (the devices as the caller's own library lists
// them, which follows the server on its own time) have caught up with the server; after
// `patienceMs` without that it reports anyway. Defaults are not compared: Qt 6.4 keeps the
// defaults it saw first, so the server's are read from serverDevices().
class AudioDeviceWatcher : public QObject
{
    Q_OBJECT

public:
    AudioDeviceWatcher(std::unique_ptr<AudioDeviceEvents> events, std::function<AudioDeviceSet()> shown,
                       QObject* parent = nullptr);
    ~AudioDeviceWatcher() override;

    bool listening() const { return started; }
    // The server's devices and defaults as of its last notice (empty before the first reading).
    AudioDeviceSet serverDevices() const { return events->serverDevices(); }

    int quietMs = 150;
    int pollMs = 50;
    int patienceMs = 3000;

signals:
    void devicesChanged();

private:
    void onNotice();
    void check();

    std::unique_ptr<AudioDeviceEvents> events;
    std::function<AudioDeviceSet()> shown;
    QTimer quiet;
    QTimer poll;
    int waitedMs = 0;
    bool started = false;
};

} // namespace platform
