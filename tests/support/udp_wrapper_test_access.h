#pragma once

#include "session/udp_wrapper.h"

#include <QTimer>

// The tests' one way into the protocol object's private state: a read-only view of all of it,
// the few controls a test needs to drive the wrapper by hand, and a writable view for arranging.
class UdpWrapperTestAccess
{
public:
    static const UdpWrapperState& state(const Udp_Wrapper& wrapper) { return wrapper; }

    // The 500 ms tick no longer fires on its own; the test calls streamTick() after moving its clock.
    static void stopTick(Udp_Wrapper& wrapper) { wrapper.tickTimer->stop(); }

    // The 1 ms pacer timer keeps its running state (the pacer's "busy" flag) but its time-outs no
    // longer reach the pacer: the test runs each step with drainVideoSendQueue() on its own clock.
    static void holdPacer(Udp_Wrapper& wrapper) { wrapper.videoDrainTimer->blockSignals(true); }

    // One datagram through the dispatcher alone, without the receive clock's restart.
    static void dispatch(Udp_Wrapper& wrapper, const QByteArray& datagram) { wrapper.dispatcher->Process(datagram); }

    // Writable state, for arranging a situation no exchange leads to (a counter at its limit, a
    // flag in the other state) to show what the wrapper then does.
    static UdpWrapperState& arrange(Udp_Wrapper& wrapper) { return wrapper; }
};
