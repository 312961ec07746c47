// Stream audio for one's own stream: the switches reach StreamAudioControl, which reads the
// controller's session and stream state through the conditions it was given.
#include "session/pellwick_controller.h"

#include "app/thread_check.h"
#include "session/stream_audio.h"

void Pellwick_Controller::setStreamAudioEnabled(bool enabled)
{
    checkOwnThread(this);
    streamAudio->setStreamAudioEnabled(enabled);
}

void Pellwick_Controller::setStreamAudioMode(bool systemMix)
{
    checkOwnThread(this);
    streamAudio->setStreamAudioMode(systemMix);
}

void Pellwick_Controller::updateStreamAudio()
{
    checkOwnThread(this);
    streamAudio->updateStreamAudio();
}

void Pellwick_Controller::stopStreamAudio()
{
    checkOwnThread(this);
    streamAudio->stopStreamAudio();
}
