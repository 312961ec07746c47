// Stream audio for one's own stream. There is no capture source yet: the switches and the run
// bookkeeping are kept, and no run is started.
#include "session/pellwick_controller.h"

#include "session/udp_wrapper.h"
#include "shells/process_loopback.h"

#include <QTimer>

void Pellwick_Controller::setStreamAudioEnabled(bool enabled)
{
    if (enabled != streamAudioEnabled) {
        stopStreamAudio();
        streamAudioTarget = StreamAudioTarget{};
        streamAudioNoticeShown = false;
        streamAudioPinLost = false;
    }
    streamAudioEnabled = enabled;
    updateStreamAudio();
}

void Pellwick_Controller::setStreamAudioMode(bool systemMix)
{
    if (systemMix == streamAudioSystemMix)
        return;
    stopStreamAudio();
    streamAudioSystemMix = systemMix;
    streamAudioTarget = StreamAudioTarget{};
    streamAudioPinLost = false;
    updateStreamAudio();
}

void Pellwick_Controller::updateStreamAudio()
{
    if (!devicesEnabled || !streamAudioEnabled || !connected || !localStreaming || !streamReady || deafened)
        stopStreamAudio();
}

void Pellwick_Controller::stopStreamAudio()
{
    ++streamAudioEpoch;
    streamAudioRetryTimer->stop();
    streamAudioPollTimer->stop();
    streamAudioRetries = 0;
    if (udpWrapper)
        udpWrapper->SetStreamAudioGeneration(0);
    if (streamAudioLoopback) {
        ProcessLoopback* loopback = streamAudioLoopback;
        streamAudioLoopback = nullptr;
        delete loopback;
    }
}
