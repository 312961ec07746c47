/*
 * Owns the audio engine, the protocol object and the screen capturer and joins them by signals.
 * The engine lives on the audio thread and the protocol object on the network thread; the
 * controller's slots run on its own thread, change flags there and hand the work over, waiting for
 * it where order matters. The connection, mute, deafen and monitor flags meet in applyAudioState,
 * which derives the shared gate, the device state and what the server is told. A lost session arms
 * the reconnect timer, and an approved one rejoins the remembered streams.
 */
#include "session/pellwick_controller.h"

#include "app/blocking_call.h"
#include "app/logger.h"
#include "app/thread_check.h"
#include "audio/audio_manager.h"
#include "session/udp_transport.h"
#include "session/udp_wrapper.h"
#include "platform/key_state.h"
#include "session/push_to_talk.h"
#include "session/stream_audio.h"
#include "video/stream_window.h"
#include "video/video_codec.h"

#include <QElapsedTimer>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <mutex>

namespace {

// Reconnect back-off: 1, 2, 4, 8 s, then 15 s for as long as it takes.
int reconnectDelayMs(int attempt)
{
    // The bound also keeps the shift small: attempt 3 gives 1000 << 3 = 8000, and the counter may
    // grow without limit after that.
    return attempt < 4 ? 1000 << attempt : 15000;
}

} // namespace

Pellwick_Controller::Pellwick_Controller(QObject* parent, bool devicesEnabledArg,
                                         std::function<QImage(Screen_Capturer::CaptureMode, quint64)> captureOverride)
    : Pellwick_Controller(MonotonicClock{}, parent, devicesEnabledArg, std::move(captureOverride))
{
}

Pellwick_Controller::Pellwick_Controller(MonotonicClock protocolClock, QObject* parent, bool devicesEnabledArg,
                                         std::function<QImage(Screen_Capturer::CaptureMode, quint64)> captureOverride)
    : QObject(parent),
      serverAddress(builtInServerAddress())
{
    // Shared by the controller, the engine, its transmission state, the protocol object and the
    // packet connection below. Whoever lets go last frees it, so no thread can find it gone.
    gate = std::make_shared<AudioGate>();

    // Created without a parent, because Qt refuses to move an object that has one to another
    // thread. The destructor therefore deletes these objects by hand.
    audioManager = new Audio_Manager;
    udpWrapper = new Udp_Wrapper(nullptr, std::move(protocolClock));
    std::function<QImage(Screen_Capturer::CaptureMode, WId)> capturerOverride;
    // Wrapped only when it is set: a lambda around an empty function would look like a valid
    // override and throw when called.
    if (captureOverride)
        capturerOverride = [captureOverride](Screen_Capturer::CaptureMode mode, WId window) {
            return captureOverride(mode, quint64(window));
        };
    capturer = new Screen_Capturer(nullptr, std::move(capturerOverride), {});

    audioThread = new QThread(this);
    audioThread->setObjectName(QStringLiteral("audio"));
    networkThread = new QThread(this);
    networkThread->setObjectName(QStringLiteral("network"));

    devicesEnabled = devicesEnabledArg;

    // Its retry and poll timers re-run the stream-audio evaluation.
    streamAudio = new StreamAudioControl(this);
    // Read afresh at each evaluation, so stream audio sees the current flags. A window id of 0
    // stands for a screen capture and leaves the choice to the screen name.
    streamAudio->conditions = [this] {
        return StreamAudioConditions{devicesEnabled, connected, localStreaming, streamReady, deafened, streamScreenName,
                                     captureMode == Screen_Capturer::CaptureWindow ? captureWindow : 0};
    };
    {
        // The callbacks hold the plain pointer and do not keep the object alive, so the destructor
        // empties them before it deletes the object.
        Udp_Wrapper* wrapper = udpWrapper;
        streamAudio->publishGeneration = [wrapper](quint64 epoch) { wrapper->SetStreamAudioGeneration(epoch); };
        streamAudio->queuePacket = [wrapper](QByteArray opus, uint sequence, quint64 epoch) {
            wrapper->queueStreamAudio(std::move(opus), sequence, epoch);
        };
    }
    connect(streamAudio, &StreamAudioControl::StreamAudioError, this, &Pellwick_Controller::StreamAudioError);
    reconnectTimer = new QTimer(this);
    reconnectTimer->setSingleShot(true);
    connect(reconnectTimer, &QTimer::timeout, this, &Pellwick_Controller::onReconnectTimeout);

    audioManager->gate = gate;
    {
        std::lock_guard<std::mutex> lock(audioManager->transmission.mutex);
        audioManager->transmission.gate = gate;
    }
    udpWrapper->SetAudioGate(gate);

    // Called directly, while the engine still belongs to this thread and no audio thread is
    // running.
    audioManager->Init(devicesEnabled);

    audioManager->moveToThread(audioThread);
    udpWrapper->moveToThread(networkThread);

    // The capturer is not moved, so its setters are called directly here and in the stream
    // settings below.
    capturer->setFps(30);
    capturer->setCrf(20);
    capturer->setPayloadSize(800);
    capturer->setQuality(1);

    setupConnections();
    connect(audioManager, &Audio_Manager::MicrophoneLevel, this, &Pellwick_Controller::MicrophoneLevel);

    keyState = platform::createKeyState();
    // Works directly on the transmission state inside the engine, without passing through the
    // audio thread's event loop.
    pushToTalk = std::make_unique<PushToTalk>(&audioManager->transmission, keyState.get());
    pttTimer = new QTimer(this);
    // The key is polled 50 times a second, so a press or release is normally seen within 20 ms. A
    // coarse timer could stray from that interval by about 5 percent.
    pttTimer->setInterval(20);
    pttTimer->setTimerType(Qt::PreciseTimer);
    connect(pttTimer, &QTimer::timeout, this, &Pellwick_Controller::pollPushToTalk);
    pttTimer->start();

    // Started last, with every connection in place. Calls queued for the two objects before this
    // point wait until the event loops run.
    networkThread->start(QThread::InheritPriority);
    audioThread->start(QThread::InheritPriority);
}

Pellwick_Controller::~Pellwick_Controller()
{
    // The order of the teardown matters: first the sources that feed the protocol object fall
    // silent, then the protocol object goes, then the engine, and only then the threads.
    stopStreamAudio();
    // The protocol object goes below; nothing may reach it from stream audio after that.
    streamAudio->publishGeneration = {};
    streamAudio->queuePacket = {};
    autoReconnect = false;
    reconnectTimer->stop();
    {
        std::lock_guard<std::mutex> lock(gate->mutex);
        // Closing an open gate is a change of state like those in applyAudioState, so both
        // generations move on here too.
        if (gate->captureOpen || gate->playbackOpen) {
            ++gate->playbackGeneration;
            ++gate->captureGeneration;
        }
        gate->captureOpen = false;
        gate->playbackOpen = false;
    }
    // Its packets go to the protocol object, so capturing ends before that object is deleted.
    capturer->StopCapture();
    closeStreamWindows();

    // The protocol object says goodbye and goes in its own thread, before the engine it feeds.
    Udp_Wrapper* wrapper = udpWrapper;
    // Needs the network thread's event loop, so it must come before quit(). Blocking makes sure
    // that the object is gone before the next step.
    runBlockingOn(wrapper, [wrapper] {
        wrapper->DisconnectFromServer();
        delete wrapper;
    });
    udpWrapper = nullptr;
    Audio_Manager* manager = audioManager;
    // The protocol object calls the engine directly from the network thread, so the engine may go
    // only after it.
    runBlockingOn(manager, [manager] { delete manager; });
    audioManager = nullptr;

    // Both loops are told to end before either is waited for. The waits are needed because
    // destroying a QThread that still runs aborts the program.
    networkThread->quit();
    audioThread->quit();
    networkThread->wait();
    audioThread->wait();

    delete capturer;
    capturer = nullptr;
}

void Pellwick_Controller::setupConnections()
{
    Udp_Wrapper* wrapper = udpWrapper;
    Audio_Manager* manager = audioManager;

    // Signals from the audio and network threads reach the controller through its event queue. Its
    // slots thus run on its own thread, in the order in which one sender emitted, but possibly
    // after the state has moved on; several slots check for that.
    connect(wrapper, &Udp_Wrapper::UserIdentity, this, &Pellwick_Controller::UserIdentity);                 // 1
    connect(wrapper, &Udp_Wrapper::ConnectionRefused, this, &Pellwick_Controller::onConnectionRefused);     // 2
    connect(manager, &Audio_Manager::Speaking, this, &Pellwick_Controller::onSpeaking);                      // 3
    connect(capturer, &Screen_Capturer::previewFrame, this, &Pellwick_Controller::PreviewFrame);            // 4
    connect(capturer, &Screen_Capturer::statisticsUpdated, this, &Pellwick_Controller::StreamStatistics);
    connect(wrapper, &Udp_Wrapper::VideoFeedback, capturer, &Screen_Capturer::ApplyFeedback);               // 5
    connect(capturer, &Screen_Capturer::encoderChanged, this, &Pellwick_Controller::onOwnEncoderChanged);   // 6
    connect(wrapper, &Udp_Wrapper::StreamEncoderInfo, this, &Pellwick_Controller::onStreamEncoderInfo);     // 7
    connect(capturer, &Screen_Capturer::logMessage, this,                                                   // 8
            [](const QString& text) { Logger::Log(text, LogInfo); });
    connect(wrapper, &Udp_Wrapper::ChatSession, this, &Pellwick_Controller::ChatSession);                   // 9
    connect(wrapper, &Udp_Wrapper::UserJoined, this, &Pellwick_Controller::UserJoined);
    connect(wrapper, &Udp_Wrapper::UserLeft, this, &Pellwick_Controller::UserLeft);
    // The controller gets the same signal through two other connections; this one reaches the
    // engine on the audio thread.
    connect(wrapper, &Udp_Wrapper::UserLeft, manager, &Audio_Manager::onRemove_Sender);                     // 10
    connect(wrapper, &Udp_Wrapper::UserLeft, this, &Pellwick_Controller::onMemberLeft);                     // 11
    connect(wrapper, &Udp_Wrapper::StreamReady, this, &Pellwick_Controller::onStreamReady);                 // 12
    connect(capturer, &Screen_Capturer::errorOccurred, this, &Pellwick_Controller::onStreamFailed);         // 13
    connect(wrapper, &Udp_Wrapper::StreamError, this, &Pellwick_Controller::onStreamFailed);                // 14
    // Connected ahead of onSessionLost on purpose of order: slots of one signal run in the order
    // of connection, so the streams are torn down before Disconnected is announced and a reconnect
    // is planned.
    connect(wrapper, &Udp_Wrapper::Disconnected, this, &Pellwick_Controller::onSessionLostStreams);         // 15
    connect(wrapper, &Udp_Wrapper::Connected, this, &Pellwick_Controller::onSessionApproved);               // 16
    connect(wrapper, &Udp_Wrapper::Disconnected, this, &Pellwick_Controller::onSessionLost);                // 17
    connect(wrapper, &Udp_Wrapper::UserStartedStream, this, &Pellwick_Controller::onStartedStreaming);      // 18
    connect(wrapper, &Udp_Wrapper::RemoteAudioState, this, &Pellwick_Controller::RemoteAudioState);         // 19
    connect(wrapper, &Udp_Wrapper::PublicName, this, &Pellwick_Controller::PublicName);
    connect(wrapper, &Udp_Wrapper::StreamTargetFps, this, &Pellwick_Controller::onStreamTargetFps);         // 20
    connect(wrapper, &Udp_Wrapper::UserStoppedStream, this, &Pellwick_Controller::onStoppedStreaming);      // 21
    connect(wrapper, &Udp_Wrapper::VideoReceived, this, &Pellwick_Controller::onVideoMessageReceived);      // 22

    // 23: on the capture thread. The ticket is checked and the packet queued under one hold of the
    // gate mutex, so a change of the gate cannot slip in between. The controller, not the
    // protocol object, is the connection's context: the protocol object is deleted on the network
    // thread while the capture thread may still be emitting, and a connection may not be removed
    // under a running emission in another thread. The closed gate keeps the lambda off the
    // deleted object; the connection itself goes with the engine, once its threads have ended.
    connect(manager, &Audio_Manager::Send_Gated_Audio_Packet, this,
            [gate = gate, wrapper](const QByteArray& data, uint sequence, qulonglong ticket) {
                std::lock_guard<std::mutex> lock(gate->mutex);
                if (gate->passesLocked(AudioGate::Side::Capture, ticket))
                    wrapper->QueueGatedAudio(data, sequence, ticket);
            },
            Qt::DirectConnection);
    // Direct, so received sound skips the audio thread's event loop, and a slow device start there
    // does not hold it up. The engine's slot runs on the emitting thread and may overlap with work
    // on the audio thread.
    connect(wrapper, &Udp_Wrapper::AudioReceived, manager, &Audio_Manager::onHandle_Audio_Packet,            // 24
            Qt::DirectConnection);
    connect(wrapper, &Udp_Wrapper::StreamAudioReceived, manager, &Audio_Manager::handleStreamAudio,         // 25
            Qt::DirectConnection);
    connect(wrapper, &Udp_Wrapper::StreamAudioMetrics, this, &Pellwick_Controller::onStreamAudioMetrics);   // 26
    connect(capturer, &Screen_Capturer::videoPacketReady, wrapper, &Udp_Wrapper::SendVideo);                // 27
    connect(this, &Pellwick_Controller::Connect, wrapper, &Udp_Wrapper::ConnectToServer);                   // 28
    connect(this, &Pellwick_Controller::Disconnect, wrapper, &Udp_Wrapper::DisconnectFromServer);
    // Blocking, so the emit returns only when the device work is done; applyAudioState relies on
    // this for its order and its timings. The audio thread must be running, and must not be
    // waiting for this thread, or both would hang.
    connect(this, &Pellwick_Controller::EnableAudioCapture, manager, &Audio_Manager::onStart_Capture,        // 29
            Qt::BlockingQueuedConnection);
    connect(this, &Pellwick_Controller::DisableAudioCapture, manager, &Audio_Manager::onStop_Capture,
            Qt::BlockingQueuedConnection);
    connect(this, &Pellwick_Controller::ChangeMicRequest, manager, &Audio_Manager::ChangeMicRequest);        // 30
    connect(manager, &Audio_Manager::InputDeviceChanged, this, &Pellwick_Controller::InputDeviceChanged);   // 31
    connect(this, &Pellwick_Controller::EnableAudioPlayback, manager, &Audio_Manager::onStart_Playback,      // 32
            Qt::BlockingQueuedConnection);
    connect(this, &Pellwick_Controller::DisableAudioPlayback, manager, &Audio_Manager::onStop_Playback,
            Qt::BlockingQueuedConnection);
    connect(this, &Pellwick_Controller::ChangeHeadphRequest, manager, &Audio_Manager::ChangeHeadphRequest);  // 33
    connect(manager, &Audio_Manager::OutputDeviceChanged, this, &Pellwick_Controller::OutputDeviceChanged); // 34
    connect(this, &Pellwick_Controller::SetUserGain, manager, &Audio_Manager::onSet_User_Gain);              // 35
    connect(this, &Pellwick_Controller::SetMasterGain, manager, &Audio_Manager::onSet_Master_Gain);
    connect(this, &Pellwick_Controller::SetNoiseSuppression, manager, &Audio_Manager::onSet_NoiseSuppression);
    connect(this, &Pellwick_Controller::SetNoiseMode, manager, &Audio_Manager::Set_NoiseMode);               // 36
    connect(this, &Pellwick_Controller::SetNoiseStrength, manager, &Audio_Manager::Set_NoiseStrength);
    connect(manager, &Audio_Manager::ProcessingError, this, &Pellwick_Controller::VoiceProcessingError);    // 37
    connect(this, &Pellwick_Controller::SetLimiterEnabled, manager, &Audio_Manager::Set_LimiterEnabled);     // 38
    connect(this, &Pellwick_Controller::SetEchoEnabled, manager, &Audio_Manager::Set_EchoEnabled);
    connect(this, &Pellwick_Controller::SetAgcEnabled, manager, &Audio_Manager::Set_AgcEnabled);
    connect(this, &Pellwick_Controller::SetMicGain, manager, &Audio_Manager::onSet_Mic_Gain);                // 39
    connect(this, &Pellwick_Controller::StartScreenCapture, capturer, &Screen_Capturer::StartCapture);       // 40
    connect(this, &Pellwick_Controller::StopScreenCapture, capturer, &Screen_Capturer::StopCapture);
    connect(this, &Pellwick_Controller::SendStartScreenCapture, wrapper, &Udp_Wrapper::StartStream);         // 41
    connect(this, &Pellwick_Controller::SendStopScreenCapture, wrapper, &Udp_Wrapper::StopStream);
    // The protocol object is the context, so the lambda runs on the network thread. It drops the
    // second argument, which JoinStream does not take.
    connect(this, &Pellwick_Controller::joinStreamRequest, wrapper,                                          // 42
            [wrapper](const QString& streamer, const QString&) { wrapper->JoinStream(streamer); });
    connect(this, &Pellwick_Controller::leaveStreamRequest, wrapper,                                         // 43
            [wrapper](const QString& streamer, const QString&) { wrapper->LeaveStream(streamer); });
    connect(this, &Pellwick_Controller::MuteUserRequest, wrapper, &Udp_Wrapper::MuteUser);                   // 44
}

void Pellwick_Controller::runOnNetworkThread(std::function<void()> work)
{
    // Returns only when the work has run, so a setting made this way is in force before a Connect
    // that is emitted next.
    runBlockingOn(udpWrapper, std::move(work));
}

void Pellwick_Controller::onSpeaking(QString name)
{
    checkOwnThread(this);
    // A report queued before the session ended can still arrive afterwards and is dropped.
    if (!connected)
        return;
    // An empty name stands for one's own voice.
    emit Speaking(name.isEmpty() ? nickname : name);
}

// Session.

void Pellwick_Controller::onConnectionRequest(QString in_strNickname)
{
    checkOwnThread(this);
    // Marks that a session is wanted. It permits reconnecting, and onSessionApproved ignores an
    // approval without it.
    autoReconnect = true;
    reconnectTimer->stop();
    reconnectAttempts = 0;
    nickname = in_strNickname;
    // Kept apart from nickname, which onDisconnectRequest clears, so that a reconnect can restore
    // it.
    reconnectNickname = in_strNickname;
    emit Connect(in_strNickname);
}

void Pellwick_Controller::onSessionApproved()
{
    checkOwnThread(this);
    // An approval already on its way when the user disconnected must not open the microphone
    // again.
    if (!autoReconnect)
        return;
    reconnectTimer->stop();
    // The next loss starts the back-off at 1 s again.
    reconnectAttempts = 0;
    connected = true;
    // Opens the gate and the devices before ConnectionApproved goes out, so its listeners find the
    // audio state settled.
    applyAudioState();
    emit ConnectionApproved();
    // Iterates over a copy, so that onStartWatching is free to change rejoinStreams.
    const QSet<QString> streams = rejoinStreams;
    for (const QString& streamer : streams)
        onStartWatching(streamer, nickname);
}

// Runs first when a session ends and clears what belonged to its streams. Unlike
// onDisconnectRequest it does not clear rejoinStreams, the list that onSessionApproved works from
// after a reconnect.
void Pellwick_Controller::onSessionLostStreams()
{
    checkOwnThread(this);
    streamReady = false;
    stopStreamAudio();
    localStreaming = false;
    streamEncoders.clear();
    capturer->StopCapture();
    closeStreamWindows();
}

void Pellwick_Controller::onSessionLost()
{
    checkOwnThread(this);
    connected = false;
    applyAudioState();
    emit Disconnected();
    // After a requested disconnect or a refusal the flag is down, and the method ends here without
    // planning another attempt.
    if (!autoReconnect)
        return;
    // Taken before the counter rises: the first loss waits 1000 ms, the second without an approval
    // in between 2000 ms.
    const int delay = reconnectDelayMs(reconnectAttempts);
    ++reconnectAttempts;
    reconnectTimer->start(delay);
    emit Reconnecting(delay);
}

void Pellwick_Controller::onReconnectTimeout()
{
    checkOwnThread(this);
    // The user may have given up, or a session may have come about, since the timer was started.
    if (!autoReconnect || connected)
        return;
    if (!reconnectNickname.isEmpty())
        nickname = reconnectNickname;
    emit Connect(nickname);
}

void Pellwick_Controller::onConnectionRefused()
{
    // A refusal is final. Retrying would only repeat it, so the remembered streams go too, and the
    // next attempt needs a new onConnectionRequest.
    checkOwnThread(this);
    autoReconnect = false;
    reconnectTimer->stop();
    rejoinStreams.clear();
}

void Pellwick_Controller::onDisconnectRequest()
{
    checkOwnThread(this);
    QElapsedTimer stopwatch;
    stopwatch.start();
    // Lowered before anything else, so that the Disconnected signal this leads to does not start
    // the reconnect timer.
    autoReconnect = false;
    reconnectTimer->stop();
    rejoinStreams.clear();
    // With the flag down, applyAudioState closes the gate and stops both devices before the
    // disconnect is sent.
    connected = false;
    applyAudioState();
    // The stop request and the Disconnect below are queued to the same object, so the stream ends
    // on the protocol side before the session does.
    if (localStreaming) {
        emit SendStopScreenCapture();
        emit StopScreenCapture();
        localStreaming = false;
    }
    closeStreamWindows();
    emit Disconnect();
    logMethodLine(QStringLiteral("void Pellwick_Controller::onDisconnectRequest()"),
                  QStringLiteral("Send disconnect to udp_client"), LogInfo);
    nickname = QString();
    // Covers the blocking device stops and the local cleanup. The disconnect itself is only queued
    // by now.
    Logger::Log(QStringLiteral("Voice transition: disconnect cleanup %1 ms").arg(stopwatch.elapsed()), LogInfo);
}

void Pellwick_Controller::setServer(QHostAddress address, quint16 port)
{
    checkOwnThread(this);
    serverAddress = address;
    serverPort = port;
    Udp_Wrapper* wrapper = udpWrapper;
    // The lambda captures a local copy of the pointer rather than the controller, so the network
    // thread reads none of the controller's members.
    runOnNetworkThread([wrapper, address, port] { wrapper->SetServer(address, port); });
}

void Pellwick_Controller::setRoom(QString room)
{
    checkOwnThread(this);
    Udp_Wrapper* wrapper = udpWrapper;
    runOnNetworkThread([wrapper, room] { wrapper->SetRoom(room); });
}

void Pellwick_Controller::prepareRoomSwitch(QString room)
{
    checkOwnThread(this);
    Udp_Wrapper* wrapper = udpWrapper;
    runOnNetworkThread([wrapper, room] { wrapper->SetNextRoom(room); });
}

void Pellwick_Controller::setProfile(QString profileId, QString profileSecret)
{
    checkOwnThread(this);
    Udp_Wrapper* wrapper = udpWrapper;
    runOnNetworkThread([wrapper, profileId, profileSecret] { wrapper->SetProfile(profileId, profileSecret); });
}

// Audio state.

void Pellwick_Controller::applyAudioState()
{
    // Every change of connected, micMuted, deafened or voiceMonitorActive has to be followed by
    // this call, since all that depends on them is derived here. Repeating it without a change is
    // harmless to the gate.
    checkOwnThread(this);
    updateStreamAudio();

    // Deafening closes both directions, muting and voice monitoring only the capture. Connected
    // and muted, for example, gives capture closed and playback open.
    const bool captureOpen = connected && !micMuted && !deafened && !voiceMonitorActive;
    const bool playbackOpen = connected && !deafened;
    {
        // Held for this block only. The emits below wait for the audio thread, and if that thread
        // wanted the mutex meanwhile, neither could go on.
        std::lock_guard<std::mutex> lock(gate->mutex);
        // One changed side moves both generations on, so tickets can be told apart from those of
        // before the switch. An unchanged state keeps the numbers, and packets under way are not
        // cut off.
        if (captureOpen != gate->captureOpen || playbackOpen != gate->playbackOpen) {
            ++gate->playbackGeneration;
            ++gate->captureGeneration;
        }
        gate->captureOpen = captureOpen;
        gate->playbackOpen = playbackOpen;
    }

    QElapsedTimer stopwatch;
    stopwatch.start();
    // The gate is set before the devices are touched, so when capture closes, packets are already
    // held back while the microphone is still being stopped.
    if (captureOpen)
        emit EnableAudioCapture();
    else
        emit DisableAudioCapture();
    const qint64 captureMs = stopwatch.restart();
    if (playbackOpen)
        emit EnableAudioPlayback();
    else
        emit DisableAudioPlayback();
    const qint64 playbackMs = stopwatch.elapsed();
    Logger::Log(QStringLiteral("Voice transition: capture=%1 %2 ms; playback=%3 %4 ms")
                    .arg(int(captureOpen))
                    .arg(captureMs)
                    .arg(int(playbackOpen))
                    .arg(playbackMs),
                LogInfo);

    // The server is told that a deafened user is muted as well, because capture is closed in both
    // cases.
    const bool reportedMic = micMuted || deafened || voiceMonitorActive;
    const bool reportedDeaf = deafened;
    Udp_Wrapper* wrapper = udpWrapper;
    // Queued without waiting, with both values copied, so a busy network thread does not hold up
    // the user's click.
    QMetaObject::invokeMethod(
        wrapper, [wrapper, reportedMic, reportedDeaf] { wrapper->SendAudioState(reportedMic, reportedDeaf); },
        Qt::QueuedConnection);
    // Unlike the report to the server, this keeps the two apart. Deafened with the microphone not
    // muted gives (true, true) for the server and (false, true) here, so the microphone control
    // keeps its own setting.
    emit AudioStateChanged(micMuted || voiceMonitorActive, deafened);
}

void Pellwick_Controller::setMicMuted(bool muted)
{
    checkOwnThread(this);
    // Also stored while there is no session; onSessionApproved applies it when one begins.
    micMuted = muted;
    applyAudioState();
}

void Pellwick_Controller::setDeafened(bool deafenedArg)
{
    checkOwnThread(this);
    deafened = deafenedArg;
    applyAudioState();
}

void Pellwick_Controller::onMuteMicRequest()
{
    checkOwnThread(this);
    micMuted = !micMuted;
    applyAudioState();
}

void Pellwick_Controller::onMuteAllRequest()
{
    checkOwnThread(this);
    // Leaves micMuted alone, so ending the deafening brings back the microphone state from before.
    deafened = !deafened;
    applyAudioState();
}

// Volumes and voice.

void Pellwick_Controller::onSetUserVolume(QString in_strNickname, float in_gain)
{
    checkOwnThread(this);
    emit SetUserGain(in_strNickname, in_gain);
}

void Pellwick_Controller::onSetMasterVolume(float in_gain)
{
    checkOwnThread(this);
    emit SetMasterGain(in_gain);
}

void Pellwick_Controller::onSetMicVolume(float in_gain)
{
    checkOwnThread(this);
    emit SetMicGain(in_gain);
}

void Pellwick_Controller::setVoiceBitrate(int bitsPerSecond)
{
    checkOwnThread(this);
    emit audioManager->Set_Bitrate(bitsPerSecond);
}

// One's own stream settings.

void Pellwick_Controller::setStreamOptions(int fps, int quality)
{
    checkOwnThread(this);
    // Out-of-range rates are pulled in rather than refused: 0 becomes 1 and 240 becomes 144.
    streamFps = std::clamp(fps, 1, 144);
    capturer->setFps(streamFps);
    // While one's own stream runs and its encoder is known, the new rate is announced together
    // with the encoder name and fallback flag from the stored entry, so that those two do not
    // change. Before the encoder is known there is nothing to announce yet.
    if (localStreaming && streamEncoders.contains(nickname)) {
        const QJsonObject entry = streamEncoders.value(nickname);
        const QString encoder = entry.value(QStringLiteral("encoder")).toString();
        const bool fallback = entry.value(QStringLiteral("encoderFallback")).toBool(false);
        const int rate = streamFps;
        Udp_Wrapper* wrapper = udpWrapper;
        QMetaObject::invokeMethod(
            wrapper, [wrapper, encoder, fallback, rate] { wrapper->SetStreamEncoderInfo(encoder, fallback, rate); },
            Qt::QueuedConnection);
    }
    // The capturer gets the new quality whether or not a stream is running; values outside 0 to 4
    // take the nearest end.
    capturer->setQuality(std::clamp(quality, 0, 4));
}

void Pellwick_Controller::setStreamBitrate(int kbps)
{
    checkOwnThread(this);
    // Zero is a setting of its own and passes unchanged. Other values are limited, so 50 becomes
    // 100 and 30000 becomes 20000.
    capturer->setBitrateKbps(kbps == 0 ? 0 : std::clamp(kbps, 100, 20000));
}

void Pellwick_Controller::setStreamSource(QString screenName, QString encoderPreference)
{
    checkOwnThread(this);
    // The source is fixed for the length of a stream, and a call in the meantime changes nothing,
    // not even for the next stream.
    if (localStreaming)
        return;
    streamScreenName = screenName;
    capturer->setScreenName(screenName);
    // A named encoder is accepted only from this list and becomes the sole candidate, with no
    // other to fall back on. An unknown name leaves the previous candidates in place, although the
    // screen has already been changed.
    const QStringList automatic = VideoEncoder::automaticCandidates();
    if (encoderPreference == QLatin1String("auto"))
        capturer->setEncoderCandidates(automatic);
    else if (automatic.contains(encoderPreference))
        capturer->setEncoderCandidates({encoderPreference});
}
