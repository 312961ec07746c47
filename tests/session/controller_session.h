#pragma once

#include "audio/audio_manager.h"
#include "audio/audio_receiver_hub.h"
#include "session/pellwick_controller.h"
#include "session/udp_wrapper.h"

#include "tests/support/fake_udp_server.h"
#include "tests/support/pellwick_controller_test_access.h"
#include "tests/support/test_signals.h"
#include "tests/support/udp_wrapper_test_access.h"

#include <QSignalSpy>
#include <QtTest/QTest>

#include <atomic>
#include <memory>
#include <mutex>

namespace testsupport {

using Access = PellwickControllerTestAccess;

// A controller without devices on the fake server, its protocol clock moved by the test.
struct Session
{
    std::atomic<qint64> now{1000000};
    FakeUdpServer server;
    std::unique_ptr<Pellwick_Controller> controller;

    bool start()
    {
        if (!server.start())
            return false;
        controller.reset(Access::create(false, [this] { return now.load(); }));
        Access::onNetworkThread(*controller, [](Udp_Wrapper& w) { UdpWrapperTestAccess::stopTick(w); });
        controller->setServer(server.address(), server.port());
        return true;
    }
    Pellwick_Controller& c() { return *controller; }
    bool connectAs(const QString& name)
    {
        QSignalSpy approved(controller.get(), &Pellwick_Controller::ConnectionApproved);
        controller->onConnectionRequest(name);
        return approved.wait(5000);
    }

    // The protocol's 500 ms tick after `ms` more of its clock.
    void tickAfter(qint64 ms)
    {
        now += ms;
        Access::onNetworkThread(*controller, [](Udp_Wrapper& w) { w.streamTick(); });
    }

    AudioTransmission& tx() { return Access::audioManager(*controller)->transmission; }
    quint64 captureGeneration()
    {
        AudioGate& gate = Access::gate(*controller);
        std::lock_guard lock(gate.mutex);
        return gate.captureGeneration;
    }
    // The capture thread's decision for one frame of speech now, and the ticket it would carry.
    bool frameSent(quint64* ticket = nullptr)
    {
        std::lock_guard lock(tx().mutex);
        const AudioTransmission::Decision d = tx().gateFrameLocked(constantPcm(8000, 960), monotonicNowMs());
        if (ticket) {
            AudioGate& gate = Access::gate(*controller);
            std::lock_guard gateLock(gate.mutex);
            *ticket = gate.ticketLocked(AudioGate::Side::Capture);
        }
        return d.transmit && d.audible;
    }
    bool ticketPasses(quint64 ticket)
    {
        AudioGate& gate = Access::gate(*controller);
        std::lock_guard lock(gate.mutex);
        return gate.passesLocked(AudioGate::Side::Capture, ticket);
    }
    void poll() { Access::pollPushToTalk(*controller); }

    // The voice mixer's state, read on its own thread.
    bool playbackRunning()
    {
        Audio_Receiver_Hub* hub = Access::audioManager(*controller)->voiceHub;
        bool running = false;
        QMetaObject::invokeMethod(hub, [&] { running = hub->Mixer()->Is_Running(); }, Qt::BlockingQueuedConnection);
        return running;
    }
    int voiceSenders()
    {
        Audio_Receiver_Hub* hub = Access::audioManager(*controller)->voiceHub;
        int count = 0;
        QMetaObject::invokeMethod(hub, [&] { count = hub->Sender_Count(); }, Qt::BlockingQueuedConnection);
        return count;
    }

    // The `count`th "audio_state" the server took in, once it has ({} when it does not come).
    QJsonObject lastAudioState(int count)
    {
        if (!server.waitForCount(QStringLiteral("audio_state"), count))
            return {};
        return server.lastOf(QStringLiteral("audio_state"));
    }
};


} // namespace testsupport
