#pragma once

#include "app/blocking_call.h"
#include "platform/key_state.h"
#include "session/pellwick_controller.h"
#include "session/push_to_talk.h"
#include "session/stream_audio.h"
#include "session/udp_wrapper.h"

#include <QImage>
#include <QTimer>

#include <functional>

// The tests' way into the controller's private parts: the objects it owns, its session state and
// a controller whose protocol object runs on a clock the test moves.
class PellwickControllerTestAccess
{
public:
    // The controller's screen capturer takes the pictures of `capture` (by default a plain
    // synthetic one) instead of a real screen or window, so a stream runs whatever the test's
    // display shows.
    static Pellwick_Controller* create(bool devicesEnabled, MonotonicClock protocolClock,
                                       std::function<QImage(Screen_Capturer::CaptureMode, quint64)> capture = {})
    {
        if (!capture)
            capture = [](Screen_Capturer::CaptureMode, quint64) {
                QImage picture(640, 360, QImage::Format_RGB32);
                picture.fill(Qt::darkCyan);
                return picture;
            };
        return new Pellwick_Controller(std::move(protocolClock), nullptr, devicesEnabled, std::move(capture));
    }

    // A controller whose capturer takes real screens and windows of the display.
    static Pellwick_Controller* createCapturing(bool devicesEnabled, MonotonicClock protocolClock)
    {
        return new Pellwick_Controller(std::move(protocolClock), nullptr, devicesEnabled, {});
    }

    static Audio_Manager* audioManager(Pellwick_Controller& c) { return c.audioManager; }
    static Udp_Wrapper* udpWrapper(Pellwick_Controller& c) { return c.udpWrapper; }
    static Screen_Capturer* capturer(Pellwick_Controller& c) { return c.capturer; }
    static AudioGate& gate(Pellwick_Controller& c) { return *c.gate; }
    static QThread* audioThread(Pellwick_Controller& c) { return c.audioThread; }
    static QThread* networkThread(Pellwick_Controller& c) { return c.networkThread; }
    static QTimer* reconnectTimer(Pellwick_Controller& c) { return c.reconnectTimer; }
    static QTimer* pttTimer(Pellwick_Controller& c) { return c.pttTimer; }
    static bool devicesEnabled(const Pellwick_Controller& c) { return c.devicesEnabled; }
    static bool connected(const Pellwick_Controller& c) { return c.connected; }
    static bool autoReconnect(const Pellwick_Controller& c) { return c.autoReconnect; }
    static int reconnectAttempts(const Pellwick_Controller& c) { return c.reconnectAttempts; }
    static const QSet<QString>& rejoinStreams(const Pellwick_Controller& c) { return c.rejoinStreams; }
    static int streamFps(const Pellwick_Controller& c) { return c.streamFps; }
    static const QString& streamScreenName(const Pellwick_Controller& c) { return c.streamScreenName; }

    static PushToTalk& pushToTalk(Pellwick_Controller& c) { return *c.pushToTalk; }
    static StreamAudioControl& streamAudio(Pellwick_Controller& c) { return *c.streamAudio; }
    static bool streamReady(const Pellwick_Controller& c) { return c.streamReady; }
    // One push-to-talk poll, as the 20 ms timer runs it.
    static void pollPushToTalk(Pellwick_Controller& c) { c.pollPushToTalk(); }
    // Polls another key source from now on (the controller keeps it alive).
    static void setKeyState(Pellwick_Controller& c, std::unique_ptr<platform::KeyState> keys)
    {
        c.pushToTalk->setKeyState(keys.get());
        c.keyState = std::move(keys);
    }
    // Stream audio is captured only with devices; the engine keeps its own setting.
    static void allowStreamAudio(Pellwick_Controller& c) { c.devicesEnabled = true; }

    // The reconnect timer's time-out, now: the wait itself is shown by the timer's interval.
    static void fireReconnect(Pellwick_Controller& c)
    {
        c.reconnectTimer->stop();
        c.onReconnectTimeout();
    }

    // Runs `work` with the protocol object on its own thread.
    static void onNetworkThread(Pellwick_Controller& c, const std::function<void(Udp_Wrapper&)>& work)
    {
        Udp_Wrapper* wrapper = c.udpWrapper;
        runBlockingOn(wrapper, [wrapper, &work] { work(*wrapper); });
    }
};
