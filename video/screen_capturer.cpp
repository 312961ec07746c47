/*
 * Captures pictures at a set rate, encodes them on another thread and emits the result as
 * fragments under a token budget. captureFrame gets a picture, either from the session that the
 * capture thread fills or by capturing on the GUI thread, and stores it as the pending one.
 * encodePending turns that into a job, runEncodeJob encodes it, handleEncodeResult stores the
 * fragments and sendPending emits them. A slow stage holds back the ones before it, because
 * encodePending starts nothing while a job runs or an encoded frame waits. Starting and stopping
 * both raise generation, which marks results of earlier runs as stale.
 */
#include "video/screen_capturer.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QMutexLocker>

namespace {

constexpr int SendTickMs = 1;
// One token pays for one fragment. At the default payload size of 800 bytes, 4 tokens per
// millisecond allow about 3200 payload bytes per millisecond, or 25.6 Mbit/s.
constexpr int TokensPerMs = 4;
// Caps what an idle sender can save up: 256 tokens are reached after 64 ms without sending, and
// the per-tick limit still spreads them over at least 8 ticks.
constexpr int MaxTokens = 256;
constexpr int MaxFragmentsPerTick = 32;
constexpr qint64 PreviewIntervalMs = 99; // a preview at most every 100 ms
constexpr qint64 KeyRequestHoldMs = 249; // a requested key at most every 250 ms
const QSize PreviewSize(960, 540);

// False as well when no application object exists, so a capture cannot start before Qt is set up.
bool onGuiThread()
{
    return QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread();
}

} // namespace

Screen_Capturer::Screen_Capturer(QObject* parent, CaptureOverride captureOverrideFunction,
                                 VideoEncoderBackendFactory backendFactory)
    : QObject(parent),
      encoder(std::make_unique<VideoEncoder>(std::move(backendFactory))),
      captureOverride(std::move(captureOverrideFunction))
{
    captureTimer.setTimerType(Qt::PreciseTimer);
    // Single shot, because every pass of captureFrame works out its own delay to the next due
    // time.
    captureTimer.setSingleShot(true);
    sendTimer.setTimerType(Qt::PreciseTimer);
    statsTimer.setInterval(1000);
    // Started once and not restarted by StartCapture, so times kept across captures, such as
    // lastPreviewMs, stay comparable.
    clock.start();

    // These objects only give queued calls a thread to run on. They have no parent, since Qt
    // refuses to move an object with a parent to another thread; deleteLater on finished frees
    // them instead.
    captureContext = new QObject;
    encodeContext = new QObject;
    captureContext->moveToThread(&captureThread);
    encodeContext->moveToThread(&encodeThread);
    connect(&captureThread, &QThread::finished, captureContext, &QObject::deleteLater);
    connect(&encodeThread, &QThread::finished, encodeContext, &QObject::deleteLater);
    // Both with the creating thread's priority; the encoder lives on the encode thread from here on.
    captureThread.start(QThread::InheritPriority);
    encodeThread.start(QThread::InheritPriority);

    connect(&captureTimer, &QTimer::timeout, this, &Screen_Capturer::captureFrame);
    connect(&sendTimer, &QTimer::timeout, this, &Screen_Capturer::sendPending);
    connect(&statsTimer, &QTimer::timeout, this, &Screen_Capturer::statisticsStep);
    // Counting hangs on the signal, so both capture paths are counted in one place. The direct
    // connection updates the counters before the emit returns.
    connect(this, &Screen_Capturer::frameCaptured, this,
            [this](qlonglong processingUs, const QString& backend, qulonglong revision, qlonglong) {
                countCapture(processingUs, backend, revision);
            },
            Qt::DirectConnection);
}

Screen_Capturer::~Screen_Capturer()
{
    // The order matters. Stopping first sets the session's stop flag, which ends the self-renewing
    // capture pump, and queues the encoder's close. The encoder is then destroyed on the thread
    // that uses it, and both threads are joined before the members their jobs touch go away.
    StopCapture();
    captureThread.quit();
    captureThread.wait();
    // Jobs still queued run first; their results are dropped with this object.
    QMetaObject::invokeMethod(encodeContext, [this] { encoder.reset(); }, Qt::BlockingQueuedConnection);
    encodeThread.quit();
    encodeThread.wait();
}

void Screen_Capturer::setTestHooks(TestHooks hooks)
{
    testHooks = std::move(hooks);
}

qint64 Screen_Capturer::nowNs() const
{
    return testHooks.clockNs ? testHooks.clockNs() : clock.nsecsElapsed();
}

// Records the delay even with manual ticks, where the timer itself stays off.
void Screen_Capturer::armCaptureTimer(int delayMs)
{
    armedCaptureDelayMs = delayMs;
    if (!testHooks.manualTicks)
        captureTimer.start(delayMs);
}

QSize Screen_Capturer::qualityCap(int preset)
{
    switch (preset) {
    case QualityLow:
        return {854, 480};
    case QualityHigh:
        return {1920, 1080};
    case QualityUltra:
        return {2560, 1440};
    case QualityNative:
        return {3840, 2160};
    // Covers QualityMedium and every value outside the enum.
    default:
        return {1280, 720};
    }
}

// Fits the picture into the preset's cap without enlarging it, then rounds both sides down to even
// numbers of at least 2. A 1080x1920 portrait picture at the medium preset scales to 405x720 and
// is encoded as 404x720.
QSize Screen_Capturer::encodeSize(QSize sourceSize, int preset)
{
    const QSize cap = qualityCap(preset);
    QSize size = sourceSize;
    if (sourceSize.width() > cap.width() || sourceSize.height() > cap.height())
        size = sourceSize.scaled(cap, Qt::KeepAspectRatio);
    return QSize(qMax(2, size.width() & ~1), qMax(2, size.height() & ~1));
}

bool Screen_Capturer::StartCapture(CaptureMode captureMode, WId captureWindow)
{
    // A second start leaves the running capture as it is; the new mode and window are ignored.
    if (capturing)
        return true;
    bool selected = onGuiThread();
    if (selected) {
        source = std::make_shared<DesktopCaptureSource>();
        if (!captureOverride) {
            if (captureMode == CaptureWindow)
                selected = captureWindow != 0 && source->selectWindow(captureWindow);
            else
                selected = source->select(screenName);
            if (selected)
                source->prepareNative(); // isNative below decides
        } else {
            // With an override no real source is selected, but window mode still needs a window
            // id.
            selected = !(captureMode == CaptureWindow && captureWindow == 0);
        }
    }
    if (!selected) {
        emit errorOccurred(QStringLiteral("Источник захвата экрана недоступен"));
        return false;
    }

    streamingClock = std::make_unique<StreamingClock>();
    mode = captureMode;
    // Results of jobs dispatched before this start carry a lower number and are discarded when
    // they arrive.
    ++generation;
    window = captureWindow;
    capturing = true;
    // Only the exact value 0 turns either feature off; an unset variable leaves it on. Reading it
    // here also clears a GPU failure remembered from the previous run.
    gpuFramesDisabled = qEnvironmentVariable("QUORLANE_NVENC_GPU_FRAMES") == QLatin1String("0");
    spatialAq = qEnvironmentVariable("QUORLANE_NVENC_SPATIAL_AQ") != QLatin1String("0");

    const qint64 now = nowMs();
    startStatisticsWindow(now);
    lastSourceRevision = 0;
    dxgiActive = false;
    if (!testHooks.manualTicks)
        statsTimer.start();

    // The value works at any clock reading: even at time 0 the age is 10000 ms, which meets the
    // longest key interval of 10 seconds.
    lastKeyframeMs = -10000; // the first frame is a keyframe
    announcedEncoder.clear();

    // Starting with no tokens avoids an opening burst; the budget grows from this moment.
    lastRefillMs = now;
    sendTokens = 0;
    nextCaptureDueUs = 0;
    if (!testHooks.manualTicks)
        sendTimer.start(SendTickMs);

    if (!captureOverride && source->isNative())
        startNativeCapture();
    // The first capture runs synchronously and may fail, in which case failCapture has already
    // cleared capturing, so the flag is the honest return value.
    captureFrame();
    return capturing;
}

// Drops all fragments and pictures on the GUI side and leaves closing the encoder to the encode
// thread. encodeInFlight is deliberately not cleared: a running job still reports back, and until
// then a quickly restarted capture must not dispatch a second one.
void Screen_Capturer::StopCapture()
{
    ++generation;
    capturing = false;
    statsTimer.stop();
    captureTimer.stop();
    sendTimer.stop();
    armedCaptureDelayMs = -1;
    sendingFragments.clear();
    waitingFragments.clear();
    sendPosition = 0;
    streamingClock.reset();
    pendingImage = QImage();
    pendingGpuFrame.reset();
    keyframeRequested = false;
    keyIntervalSeconds = 1;
    if (nativeSession) {
        // The pump holds its own reference to the session, so resetting ours does not free it
        // under the capture thread; the flag is what ends the pump.
        nativeSession->stop = true;
        nativeSession.reset();
    }
    source.reset();
    // A job still in flight comes back later and is dropped by its generation.
    QMetaObject::invokeMethod(encodeContext, [this] {
        // Queued calls run in order, so this happens after jobs already dispatched and before
        // those of a later start. The size -1x-1 matches no job, whose sides are at least 2, and
        // so forces a reopen.
        encoder->close();
        softwareEncoderLatched = false;
        openedSize = QSize(-1, -1);
    }, Qt::QueuedConnection);
}

// Clamps the key interval to 1..10 seconds. A key request stays set until a forced keyframe is
// dispatched; a later call with requestKey false does not cancel it.
void Screen_Capturer::ApplyFeedback(int intervalSeconds, bool requestKey)
{
    keyIntervalSeconds = qBound(1, intervalSeconds, 10);
    if (requestKey)
        keyframeRequested = true;
}

void Screen_Capturer::failCapture(const QString& error)
{
    // Stopping comes before the signal, so a connected slot sees a stopped capturer and can start
    // it again.
    StopCapture();
    emit errorOccurred(error);
}

void Screen_Capturer::captureFrame()
{
    if (!capturing)
        return;
    const qint64 startUs = nowUs();
    // Rounding up keeps the timer from firing before the due time: 1 µs left gives 1 ms, where
    // rounding down would give 0 and spin.
    if (nextCaptureDueUs > startUs) {
        // Early: wait the rest, in whole milliseconds rounded up.
        armCaptureTimer(int((nextCaptureDueUs - startUs + 999) / 1000));
        return;
    }
    const qint64 period = 1000000 / qMax(1, fps);
    // One period per capture keeps the rate exact; captures missed by a late tick are skipped.
    nextCaptureDueUs = qMax(startUs - period, nextCaptureDueUs) + period;
    const qint64 timestampMs = startUs / 1000;

    if (!captureOverride && source && !source->holdsWindow() && !source->screenExists()) {
        failCapture(QStringLiteral("Выбранный экран отключён"));
        return;
    }
    if (nativeSession)
        captureFromSession(timestampMs);
    else
        captureOnGuiThread(timestampMs);

    // Checked again because the capture may have failed and stopped everything, and arming the
    // timer would then restart the schedule.
    if (capturing) {
        const qint64 remaining = nextCaptureDueUs - nowUs();
        armCaptureTimer(remaining <= 0 ? 0 : int((remaining + 999) / 1000));
    }
}

void Screen_Capturer::captureFromSession(qint64 timestampMs)
{
    // A local reference keeps the session and its mutex alive when nativeSession is reset below.
    const std::shared_ptr<NativeCaptureSession> session = nativeSession;
    QImage image;
    std::shared_ptr<GpuVideoFrame> gpuFrame;
    qint64 processingUs = 0;
    quint64 revision = 0;
    bool failed = false;
    bool gpuMode = false;
    {
        // Takes one consistent snapshot and releases the lock before emitting or encoding, so the
        // capture thread waits only briefly. The picture is left in the session: an unchanged
        // screen is sent again at the full rate, and the revision tells repeats from new content.
        QMutexLocker lock(&session->mutex);
        image = session->latest;
        processingUs = session->processingUs;
        revision = session->revision;
        failed = session->failed;
        gpuMode = session->gpuMode;
        if (gpuMode)
            gpuFrame = session->latestGpu;
    }

    if (failed) {
        // A failure in GPU mode also rules out GPU frames for the next native session of this run.
        // Later ticks capture on the GUI thread until the source is native again.
        if (gpuMode)
            gpuFramesDisabled = true;
        session->stop = true;
        nativeSession.reset();
        emit logMessage(QStringLiteral("DXGI capture unavailable; falling back to Qt capture"));
        return;
    }
    if (gpuFrame) {
        emit frameCaptured(processingUs, QStringLiteral("DXGI"), revision, timestampMs);
        if (!image.isNull() && timestampMs - lastPreviewMs > PreviewIntervalMs) {
            lastPreviewMs = timestampMs;
            emit previewFrame(image, timestampMs); // already the source's small preview
        }
        pendingGpuFrame = std::move(gpuFrame);
        pendingImage = QImage();
        pendingTimestampMs = timestampMs;
        encodePending();
        return;
    }
    // Without a picture yet, the tick passes silently instead of failing the capture. In GPU mode
    // the image is only a preview and must not be encoded.
    if (!gpuMode && !image.isNull()) {
        emit frameCaptured(processingUs, QStringLiteral("DXGI"), revision, timestampMs);
        acceptImage(image, timestampMs);
    }
}

void Screen_Capturer::captureOnGuiThread(qint64 timestampMs)
{
    const qint64 startNs = nowNs();
    QImage picture;
    QString backend;
    if (captureOverride) {
        picture = captureOverride(mode, window);
        backend = QStringLiteral("injected");
    } else {
        picture = source->capture(mode == CaptureWindow ? window : 0);
        backend = source->backend();
    }
    emit frameCaptured((nowNs() - startNs) / 1000, backend, 0, timestampMs);
    acceptImage(picture, timestampMs);

    // The source gained (or regained) its duplication: the capture thread takes over.
    if (capturing && !captureOverride && source && source->isNative())
        startNativeCapture();
}

void Screen_Capturer::acceptImage(const QImage& image, qint64 timestampMs)
{
    // Only the GUI thread path can get here with a null image, since the session path filters it
    // out; a null picture there ends the capture.
    if (image.isNull()) {
        failCapture(QStringLiteral("Не удалось захватить изображение"));
        return;
    }
    if (timestampMs - lastPreviewMs > PreviewIntervalMs) {
        lastPreviewMs = timestampMs;
        emit previewFrame(image.scaled(PreviewSize, Qt::KeepAspectRatio, Qt::FastTransformation), timestampMs);
    }
    // Only one kind of picture may be pending, because encodePending prefers the GPU frame and
    // would otherwise encode an outdated one.
    pendingGpuFrame.reset();
    pendingImage = image;
    pendingTimestampMs = timestampMs;
    encodePending();
}

void Screen_Capturer::startNativeCapture()
{
    auto session = std::make_shared<NativeCaptureSession>();
    session->source = source;
    session->window = mode == CaptureWindow ? window : 0;
    // GPU pictures only for NVENC tried first, and only where the source's device allows them.
    session->gpuMode = !gpuFramesDisabled && source->supportsGpuFrames() && !encoderCandidates.isEmpty() &&
                       encoderCandidates.first() == QLatin1String("h264_nvenc");
    nativeSession = session;
    // The pump is static and gets the context by value, so it touches the session but never the
    // capturer itself.
    QObject* context = captureContext;
    QMetaObject::invokeMethod(captureContext, [session, context] { pumpNativeCapture(session, context); },
                              Qt::QueuedConnection);
}

// Captures once on the capture thread, publishes the result and schedules itself again 1 ms later.
// Returning to the event loop between passes lets quit take effect. It runs free of the stream's
// frame rate; captureFrame just reads the latest result.
void Screen_Capturer::pumpNativeCapture(const std::shared_ptr<NativeCaptureSession>& session, QObject* context)
{
    if (session->stop)
        return;
    QElapsedTimer stopwatch;
    stopwatch.start();
    DesktopCaptureSource& capture = *session->source;
    // Read once so that the whole pass uses one mode, even if the GUI thread turns GPU mode off
    // meanwhile.
    const bool gpuMode = session->gpuMode;
    std::shared_ptr<GpuVideoFrame> frame;
    QImage image;
    if (gpuMode) {
        frame = capture.captureGpu(session->window);
        if (frame)
            image = capture.gpuPreview(frame);
    } else {
        image = capture.captureNative(session->window);
    }
    const qint64 processingUs = stopwatch.nsecsElapsed() / 1000;
    const quint64 revision = capture.revision();
    const bool native = capture.isNative();
    {
        QMutexLocker lock(&session->mutex);
        session->failed = !native;
        // A null image keeps the previous picture and its revision, so the reader does not see a
        // gap.
        if (!gpuMode) {
            if (!image.isNull()) {
                session->latestGpu.reset();
                session->latest = image;
                session->revision = revision;
                session->processingUs = processingUs;
            }
        } else if (session->gpuMode) {
            // Reached only if GPU mode is still on under the lock. Otherwise the frame is dropped,
            // as storing it would undo the clearing done in handleEncodeResult.
            if (frame) {
                session->latestGpu = frame;
                session->revision = revision;
                session->processingUs = processingUs;
            }
            if (!image.isNull())
                session->latest = image;
        }
    }
    if (native && !session->stop)
        QTimer::singleShot(1, Qt::PreciseTimer, context, [session, context] { pumpNativeCapture(session, context); });
}

// Called after each capture, result and send tick, so whichever event removes the last obstacle
// starts the next encode. When sending is slow, pictures replace one another here unencoded and
// the stream loses frames rather than gaining delay.
void Screen_Capturer::encodePending()
{
    if (!capturing || encodeInFlight || !waitingFragments.isEmpty() || (pendingImage.isNull() && !pendingGpuFrame))
        return;
    const QImage image = std::exchange(pendingImage, QImage());
    const std::shared_ptr<GpuVideoFrame> gpuFrame = std::exchange(pendingGpuFrame, nullptr);

    EncodeJob job;
    job.owner = this;
    job.size = encodeSize(gpuFrame ? gpuFrame->size : image.size(), quality);
    const qint64 age = pendingTimestampMs - lastKeyframeMs;
    // With a 1 second interval, a request arriving 100 ms after the last key waits until the age
    // reaches 250 ms; without a request the key comes at 1000 ms.
    job.forceKey = age >= qint64(keyIntervalSeconds) * 1000 || (keyframeRequested && age > KeyRequestHoldMs);
    if (job.forceKey) {
        lastKeyframeMs = pendingTimestampMs;
        keyframeRequested = false;
    }
    job.image = image;
    job.gpuFrame = gpuFrame;
    // The job carries copies of all settings, so the encode thread does not read members the GUI
    // thread may change.
    job.generation = generation;
    job.timestampMs = pendingTimestampMs;
    job.fps = fps;
    job.crf = crf;
    job.candidates = encoderCandidates;
    job.keyIntervalSeconds = keyIntervalSeconds;
    job.bitrateKbps = bitrateKbps;
    job.spatialAq = spatialAq;
    job.dispatchNs = nowNs();
    job.rawAgeMs = nowMs() - pendingTimestampMs;

    encodeInFlight = true;
    QMetaObject::invokeMethod(encodeContext, [this, job] { runEncodeJob(job); }, Qt::QueuedConnection);
}

void Screen_Capturer::runEncodeJob(const EncodeJob& job)
{
    QElapsedTimer stopwatch;
    stopwatch.start();
    EncodedVideoFrame frame;
    const bool gpu = job.gpuFrame != nullptr;
    // Only a change of size, rate, bitrate or input kind reopens the encoder. The key interval is
    // not compared, because the job's forceKey already carries the key timing.
    bool ok = !encoder->encoderName().isEmpty() && openedSize == job.size && openedFps == job.fps &&
              openedBitrateKbps == job.bitrateKbps && encoder->gpuInput() == gpu;
    if (!ok) {
        // A reopen keeps the encoder already in use instead of trying the list again; the full
        // list serves only when none is open. After a fallback to libx264 the choice stays there
        // until the capture stops.
        QStringList candidates = job.candidates;
        if (softwareEncoderLatched)
            candidates = {QStringLiteral("libx264")};
        else if (!encoder->encoderName().isEmpty())
            candidates = {encoder->encoderName()};
        // Keys on demand: the stream's keyframes are the forced ones (and the encoder's recovery).
        ok = encoder->open(job.size, job.fps, job.crf, candidates, job.keyIntervalSeconds, true, job.bitrateKbps,
                           gpu ? job.gpuFrame->device : nullptr, job.spatialAq);
        if (ok) {
            openedSize = job.size;
            openedFps = job.fps;
            openedBitrateKbps = job.bitrateKbps;
        }
    }
    if (ok) {
        ok = gpu ? encoder->encodeGpu(job.gpuFrame, frame, job.forceKey, job.timestampMs)
                 : encoder->encode(job.image, frame, job.forceKey, job.timestampMs);
    }
    if (encoder->usedFallback() && encoder->encoderName() == QLatin1String("libx264"))
        softwareEncoderLatched = true;

    EncodeResult result;
    result.owner = job.owner;
    result.frame = std::move(frame);
    result.ok = ok;
    result.error = encoder->lastError();
    result.diagnostics = encoder->takeDiagnostics();
    result.backend = encoder->encoderName();
    result.fallback = encoder->usedFallback() || softwareEncoderLatched;
    result.encodeUs = stopwatch.nsecsElapsed() / 1000;
    result.generation = job.generation;
    result.dispatchNs = job.dispatchNs;
    result.rawAgeMs = job.rawAgeMs;
    // Covers a failed open as well as a failed encode. Closing here makes the next job, which
    // brings a memory picture, choose from the candidates again.
    if (gpu && !ok) {
        encoder->close();
        openedSize = QSize(-1, -1);
        result.gpuPathFailed = true;
    }
    QMetaObject::invokeMethod(job.owner, [owner = job.owner, result] { owner->handleEncodeResult(result); },
                              Qt::QueuedConnection);
}

void Screen_Capturer::handleEncodeResult(const EncodeResult& result)
{
    // Cleared before any return, since a skipped reset would block all further encodes.
    encodeInFlight = false;
    if (!capturing)
        return;
    if (result.generation != generation) {
        // The stale result held the only encode slot, so a picture of the new run may be waiting
        // for it.
        encodePending();
        return;
    }
    emit frameEncoded(result.encodeUs);
    emit framePipelineTiming(result.rawAgeMs, (nowNs() - result.dispatchNs) / 1000);
    for (const QString& line : result.diagnostics)
        emit logMessage(line);

    if (result.gpuPathFailed) {
        // The capture goes on with memory pictures; GPU frames stay off until the next start.
        gpuFramesDisabled = true;
        if (nativeSession) {
            // In GPU mode latest holds the small preview. It has to go together with the mode
            // flag, or the next tick would encode the preview as a full picture.
            QMutexLocker lock(&nativeSession->mutex);
            nativeSession->gpuMode = false;
            nativeSession->latestGpu.reset();
            nativeSession->latest = QImage();
        }
        pendingGpuFrame.reset();
        pendingImage = QImage();
        lastKeyframeMs = -10000; // the next frame is a keyframe
        emit logMessage(QStringLiteral("D3D11 NVENC path unavailable; using CPU capture: ") + result.error);
        return;
    }
    if (!result.ok) {
        failCapture(result.error);
        return;
    }
    // An empty frame without an error is no failure: the encoder gave no output for this picture,
    // so nothing is counted or sent.
    if (result.frame.data.isEmpty()) {
        encodePending();
        return;
    }

    ++framesEncoded;
    encodeTimeUs += result.encodeUs;
    if (result.backend != announcedEncoder) {
        announcedEncoder = result.backend;
        emit encoderChanged(result.backend, result.fallback);
    }
    EncodedVideoFrame frame = result.frame;
    // Ids run on across restarts, because no start or stop resets the counter.
    frame.frameId = nextFrameId++;
    QList<VideoFragment> fragments = VideoPacketizer::split(frame, payloadSize);
    if (fragments.isEmpty()) {
        failCapture(QStringLiteral("Видеокадр превышает лимит передачи"));
        return;
    }
    // Overwrites nothing: the job was dispatched only with the waiting slot empty, and this is the
    // only place that fills it.
    if (!sendingFragments.isEmpty()) {
        waitingFragments = std::move(fragments);
    } else {
        sendingFragments = std::move(fragments);
        sendPosition = 0;
    }
    encodePending();
}

// Emits fragments under a token bucket. With no tokens left, a tick 10 ms after the last one earns
// 40, sends at most 32 and keeps 8. A tick within the same millisecond may earn none and returns.
void Screen_Capturer::sendPending()
{
    const qint64 now = nowMs();
    const qint64 elapsed = qMax<qint64>(0, now - lastRefillMs);
    const qint64 tokens = sendTokens + TokensPerMs * elapsed;
    int budget = 0;
    if (tokens > MaxTokens) {
        sendTokens = MaxTokens;
        budget = MaxFragmentsPerTick;
    } else {
        sendTokens = int(tokens);
        budget = int(qMin<qint64>(tokens, MaxFragmentsPerTick));
    }
    lastRefillMs = now;
    if (tokens == 0)
        return;

    for (int sent = 0; sent < budget && sendPosition < sendingFragments.size(); ++sent) {
        --sendTokens;
        // A copy, because a slot connected to the signal may stop the capture and clear the list.
        const VideoFragment fragment = sendingFragments.at(sendPosition++);
        bytesSent += fragment.data.size();
        if (fragment.fragmentIndex + 1 == fragment.totalFragments)
            ++framesSent;
        emit videoPacketReady(fragment.data, fragment.frameId, fragment.fragmentIndex, fragment.totalFragments,
                              fragment.isKeyFragment, fragment.timestamp);
        if (sendPosition >= sendingFragments.size()) {
            // The waiting frame moves up within the same tick and may use the rest of the budget.
            sendingFragments = std::exchange(waitingFragments, {});
            sendPosition = 0;
        }
    }
    encodePending();
}

void Screen_Capturer::countCapture(qlonglong, const QString& backend, qulonglong sourceRevision)
{
    ++framesCaptured;
    dxgiActive = backend == QLatin1String("DXGI");
    // A picture read twice counts as captured twice but as new only once.
    if (dxgiActive && sourceRevision != lastSourceRevision) {
        ++newSourceFrames;
        lastSourceRevision = sourceRevision;
    }
}

void Screen_Capturer::statisticsStep()
{
    const qint64 now = nowMs();
    // At least 1 ms, so the divisions below are defined.
    const double window = double(qMax<qint64>(1, now - statsWindowStartMs));
    const QString text =
        tr("Захват %1 · новые DXGI %2 · кодирование %3 · отправка %4 FPS · H.264 %5 Мбит/с · кодирование %6 мс")
            .arg(QString::number(framesCaptured * 1000.0 / window, 'f', 1),
                 dxgiActive ? QString::number(newSourceFrames * 1000.0 / window, 'f', 1) : QStringLiteral("—"),
                 QString::number(framesEncoded * 1000.0 / window, 'f', 1),
                 QString::number(framesSent * 1000.0 / window, 'f', 1),
                 QString::number(bytesSent * 0.008 / window, 'f', 2),
                 QString::number(encodeTimeUs / (qMax(1, framesEncoded) * 1000.0), 'f', 1));
    emit statisticsUpdated(text);
    startStatisticsWindow(now); // the source revision and the duplication flag carry over
}

void Screen_Capturer::startStatisticsWindow(qint64 startMs)
{
    statsWindowStartMs = startMs;
    bytesSent = 0;
    encodeTimeUs = 0;
    framesSent = 0;
    framesEncoded = 0;
    framesCaptured = 0;
    newSourceFrames = 0;
}
