// Push-to-talk: the controller's part is the blocking conditions; the options, the arming and
// the key poll are PushToTalk's.
#include "session/pellwick_controller.h"

#include "app/thread_check.h"
#include "session/push_to_talk.h"

int Pellwick_Controller::pushToTalkVirtualKey(QString const& name)
{
    return PushToTalk::pushToTalkVirtualKey(name);
}

void Pellwick_Controller::setTransmissionOptions(int mode, bool autoSensitivity, int thresholdDb,
                                                 QString const& key, int pttReleaseMs)
{
    checkOwnThread(this);
    pushToTalk->setTransmissionOptions(mode, autoSensitivity, thresholdDb, key, pttReleaseMs);
}

void Pellwick_Controller::suppressPushToTalk(bool suppressed)
{
    checkOwnThread(this);
    pushToTalk->suppressPushToTalk(suppressed);
}

void Pellwick_Controller::pollPushToTalk()
{
    checkOwnThread(this);
    pushToTalk->poll(!connected || micMuted || deafened || voiceMonitorActive);
}
