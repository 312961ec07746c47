// Stream audio for one's own stream: the switches reach StreamAudioControl, which reads the
// controller's session and stream state through the conditions it was given.
#include "session/pellwick_controller.h"

#include "session/stream_audio.h"

void Pellwick_Controller::setStreamAudioEnabled(bool enabled)
{
    streamAudio->setStreamAudioEnabled(enabled);
}

void Pellwick_Controller::setStreamAudioMode(bool systemMix)
{
    streamAudio->setStreamAudioMode(systemMix);
}

void Pellwick_Controller::updateStreamAudio()
{
    streamAudio->updateStreamAudio();
}

void Pellwick_Controller::stopStreamAudio()
{
    streamAudio->stopStreamAudio();
}
