// Watching other members' streams in their windows, docked in the stream host or on their own,
// and one's own stream, started only once the server has approved it.
#include "session/pellwick_controller.h"

#include "app/logger.h"
#include "app/thread_check.h"
#include "audio/audio_manager.h"
#include "session/stream_audio.h"
#include "session/udp_wrapper.h"
#include "video/stream_window.h"

#include <QDebug>
#include <QTabWidget>

// Opens one window per streamer and asks to join the stream. A repeated call for a streamer
// already in streamWindows only brings that window forward and sends no second join request.
void Pellwick_Controller::onStartWatching(QString in_streamerNickname, QString in_watcherNickname)
{
    checkOwnThread(this);
    const QString signature = QStringLiteral("void Pellwick_Controller::onStartWatching(QString, QString)");
    rejoinStreams.insert(in_streamerNickname);
    const auto it = streamWindows.find(in_streamerNickname);
    if (it != streamWindows.end()) {
        Stream_Window* window = it->second;
        // isWindow() is true for a detached top-level window, which has no tab to select.
        if (streamHost && !window->isWindow())
            streamHost->setCurrentWidget(window);
        window->showStream();
        logMethodLine(signature, QStringLiteral("Already watching %1").arg(in_streamerNickname), LogInfo);
        return;
    }

    auto* window = new Stream_Window(in_streamerNickname, nullptr);
    // 0 stands for a frame rate not announced yet; onStreamTargetFps passes on the real one when
    // it arrives.
    window->SetTargetFps(streamTargetFps.value(in_streamerNickname, 0));
    Audio_Manager* manager = audioManager;
    // The manager is the connection's context object, so the lambda runs in the manager's thread
    // and captures the pointer rather than reading a controller member from there.
    connect(window, &Stream_Window::audioGainChanged, manager,
            [manager](QString streamer, float gain) { manager->setStreamGain(streamer, gain); });
    const bool hostAlive = !streamHost.isNull();
    // With no host the window starts detached and the second flag is false; with a live host it
    // starts docked and the flag is true, as in setStreamDetached.
    window->setDockState(!hostAlive, hostAlive);
    // The window is looked up by name when the signal arrives, so a request for a stream no longer
    // in the table does nothing. A docked window gives isWindow() false and so asks for detached =
    // true.
    connect(window, &Stream_Window::dockToggleRequested, this, [this](QString streamer) {
        const auto found = streamWindows.find(streamer);
        if (found != streamWindows.end())
            setStreamDetached(streamer, !found->second->isWindow());
    });
    if (hostAlive) {
        window->setParent(streamHost);
        window->setProperty("streamer", in_streamerNickname);
        streamHost->setCurrentIndex(streamHost->addTab(window, in_streamerNickname));
    }
    Udp_Wrapper* wrapper = udpWrapper;
    connect(window, &Stream_Window::keyframeRequested, wrapper,
            [wrapper](QString streamer) { wrapper->RequestKeyframe(streamer); });
    connect(window, &Stream_Window::fragmentsRequested, wrapper,
            [wrapper](QString streamer, uint frame, QList<int> indices) {
                wrapper->RequestFragments(streamer, frame, indices);
            });
    connect(window, &Stream_Window::windowClosed, this,
            [this, in_streamerNickname](QString) { onStopWatching(in_streamerNickname, nickname); });

    // The window must be in the table before the join request goes out, because
    // onVideoMessageReceived drops fragments for streamers it cannot find there.
    streamWindows[in_streamerNickname] = window;
    window->showStream();
    window->onStartDisplay();
    emit joinStreamRequest(in_streamerNickname, in_watcherNickname);
    logMethodLine(signature, QStringLiteral("Started watching %1's stream").arg(in_streamerNickname), LogInfo);
}

// Also runs for streamers without a window: the network leave, the audio removal and the rejoin
// mark are handled first, and only the window teardown and leaveStreamRequest depend on the
// lookup.
void Pellwick_Controller::onStopWatching(QString in_streamerNickname, QString in_watcherNickname)
{
    checkOwnThread(this);
    Udp_Wrapper* wrapper = udpWrapper;
    // Blocks until the network thread has left the stream, so the steps below start after that.
    runOnNetworkThread([wrapper, in_streamerNickname] { wrapper->LeaveStream(in_streamerNickname); });
    audioManager->removeStreamAudio(in_streamerNickname);
    rejoinStreams.remove(in_streamerNickname);
    const auto it = streamWindows.find(in_streamerNickname);
    if (it == streamWindows.end())
        return;
    Stream_Window* window = it->second;
    // Erased before close(), so a windowClosed emitted while closing re-enters this method, finds
    // no entry and returns instead of tearing the window down twice.
    streamWindows.erase(it);
    window->onStopDisplay();
    window->close();
    // Deletion is deferred because this call may come from the window's own windowClosed signal,
    // and the emitter must outlive its handler.
    window->deleteLater();
    emit leaveStreamRequest(in_streamerNickname, in_watcherNickname);
    logMethodLine(QStringLiteral("void Pellwick_Controller::onStopWatching(QString, QString)"),
                  QStringLiteral("Stopped watching %1's stream").arg(in_streamerNickname), LogInfo);
}

void Pellwick_Controller::setStreamHost(QTabWidget* host)
{
    checkOwnThread(this);
    streamHost = host;
}

void Pellwick_Controller::setStreamDetached(const QString& streamer, bool detached)
{
    checkOwnThread(this);
    const auto it = streamWindows.find(streamer);
    // The last condition skips a window already in the requested state, for example detached =
    // true with isWindow() true.
    if (it == streamWindows.end() || streamHost.isNull() || detached == it->second->isWindow())
        return;
    Stream_Window* window = it->second;
    if (detached) {
        // removeTab takes the page out without deleting it; the window then becomes top-level
        // through the Qt::Window flag.
        streamHost->removeTab(streamHost->indexOf(window));
        window->setParent(nullptr, Qt::Window);
    } else {
        window->setParent(streamHost);
        streamHost->setCurrentIndex(streamHost->addTab(window, streamer));
    }
    window->setDockState(detached, true);
    // Qt hides a widget when its parent changes, so it has to be shown again.
    window->showStream();
}

void Pellwick_Controller::closeStreamWindows()
{
    checkOwnThread(this);
    std::unordered_map<QString, Stream_Window*> windows;
    // The table is emptied first, so anything that looks up a streamer during the deletions finds
    // no half-destroyed window.
    windows.swap(streamWindows);
    for (auto& [streamer, window] : windows) {
        // Cuts windowClosed off from onStopWatching, so these windows go without a leave request
        // and their rejoinStreams marks stay.
        QObject::disconnect(window, nullptr, this, nullptr);
        delete window;
    }
}

void Pellwick_Controller::onVideoMessageReceived(QString in_nickname, QByteArray in_packet, uint32_t in_frameId,
                                                 uint16_t in_fragmentIndex, uint16_t in_totalFragments,
                                                 uint8_t in_isKeyFragment, qlonglong in_timestamp)
{
    checkOwnThread(this);
    // Comes before the lookup so that a packet whose window has gone is released too.
    udpWrapper->ReleaseVideoInFlight();
    const auto it = streamWindows.find(in_nickname);
    if (it == streamWindows.end())
        return;
    it->second->onVideoMessageReceived(in_packet, in_frameId, in_fragmentIndex, in_totalFragments, in_isKeyFragment,
                                       in_timestamp);
}

void Pellwick_Controller::onStartedStreaming(QString in_nickname)
{
    checkOwnThread(this);
    emit UserStartedStream(in_nickname);
    // A stream announced again while its window is still open is joined again. After
    // onStoppedStreaming has closed the window, both the mark and the entry are gone, so a new
    // start is only announced.
    if (rejoinStreams.contains(in_nickname) && streamWindows.count(in_nickname))
        emit joinStreamRequest(in_nickname, nickname);
}

void Pellwick_Controller::onStoppedStreaming(QString in_nickname)
{
    checkOwnThread(this);
    streamEncoders.remove(in_nickname);
    logMethodLine(QStringLiteral("void Pellwick_Controller::onStoppedStreaming(QString)"),
                  QStringLiteral("Controller stopping watching %1 stream").arg(in_nickname), LogInfo);
    qDebug() << "Open stream windows:" << streamWindows.size();
    emit UserStoppedStream(in_nickname);
    // Without this check onStopWatching would wait on the network thread even for streams nobody
    // here is watching.
    if (streamWindows.count(in_nickname))
        onStopWatching(in_nickname, nickname);
}

void Pellwick_Controller::onStartScreenCapture(Screen_Capturer::CaptureMode in_mode, WId in_windowId)
{
    checkOwnThread(this);
    if (!connected || localStreaming)
        return;
    // Set before the server answers, so a second start request in the meantime is ignored.
    localStreaming = true;
    streamEncoders.remove(nickname);
    streamReady = false;
    // Kept for onStreamReady, which starts the capturer with them once the stream is approved.
    captureMode = in_mode;
    captureWindow = quint64(in_windowId);
    streamAudio->resetChoice();
    emit SendStartScreenCapture(streamFps, 20, 800);
    logMethodLine(QStringLiteral("void Pellwick_Controller::onStartScreenCapture(Screen_Capturer::CaptureMode, WId)"),
                  QStringLiteral("Screen capture started"), LogInfo);
}

void Pellwick_Controller::onStopScreenCapture()
{
    checkOwnThread(this);
    streamEncoders.remove(nickname);
    localStreaming = false;
    streamReady = false;
    // Both flags are cleared first because stream audio reads the controller's stream state when
    // it updates.
    updateStreamAudio();
    emit SendStopScreenCapture();
    emit StopScreenCapture();
    logMethodLine(QStringLiteral("void Pellwick_Controller::onStopScreenCapture()"),
                  QStringLiteral("Screen capture stopped"), LogInfo);
}

void Pellwick_Controller::onStreamReady()
{
    checkOwnThread(this);
    streamReady = true;
    updateStreamAudio();
    // If the user starts and then stops before the approval arrives, localStreaming is already
    // false and no capture begins.
    if (localStreaming)
        emit StartScreenCapture(captureMode, WId(captureWindow));
}

void Pellwick_Controller::onStreamFailed(QString error)
{
    checkOwnThread(this);
    // Stream state is reset before the error is announced, so listeners see a stopped stream.
    onStopScreenCapture();
    emit StreamingError(error);
}

void Pellwick_Controller::onOwnEncoderChanged(QString backend, bool fallback)
{
    checkOwnThread(this);
    // A late report after stopping would otherwise bring back the entry onStopScreenCapture
    // removed.
    if (!localStreaming)
        return;
    streamEncoders.insert(nickname, QJsonObject{{QStringLiteral("encoder"), backend},
                                                {QStringLiteral("encoderFallback"), fallback}});
    Udp_Wrapper* wrapper = udpWrapper;
    const int fps = streamFps;
    // Queued, so the GUI thread does not wait; the values are captured by copy because the lambda
    // runs later on the network thread.
    QMetaObject::invokeMethod(
        wrapper, [wrapper, backend, fallback, fps] { wrapper->SetStreamEncoderInfo(backend, fallback, fps); },
        Qt::QueuedConnection);
    emit StreamEncoderChanged(backend, fallback);
}

void Pellwick_Controller::onStreamEncoderInfo(QString member, QString encoder, bool fallback)
{
    checkOwnThread(this);
    streamEncoders.insert(member, QJsonObject{{QStringLiteral("encoder"), encoder},
                                              {QStringLiteral("encoderFallback"), fallback}});
}

void Pellwick_Controller::onStreamTargetFps(QString member, int fps)
{
    checkOwnThread(this);
    // Stored even without a window, since onStartWatching reads it when one is opened later.
    streamTargetFps.insert(member, fps);
    const auto it = streamWindows.find(member);
    if (it != streamWindows.end())
        it->second->SetTargetFps(fps);
}

void Pellwick_Controller::onStreamAudioMetrics(QString member, QJsonObject metrics)
{
    checkOwnThread(this);
    const auto it = streamWindows.find(member);
    if (it == streamWindows.end())
        return;
    // Fields are merged one by one: a report with only field b replaces b and leaves an earlier
    // field a in place.
    for (auto field = metrics.constBegin(); field != metrics.constEnd(); ++field)
        it->second->metrics.insert(field.key(), field.value());
}

void Pellwick_Controller::onMemberLeft(QString member)
{
    checkOwnThread(this);
    streamEncoders.remove(member);
    // Called without checking for a window, so the member's stream audio and rejoin mark are
    // cleared either way.
    onStopWatching(member, nickname);
}
