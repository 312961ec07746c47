/*
 * Gives a test read-only sight of a Screen_Capturer's private state. The probe keeps a reference,
 * so a call reports the value of that moment, and the capturer must outlive the probe. Only the
 * published revision is read under a mutex; the other getters read plain fields and belong on the
 * thread that changes them.
 */
#pragma once

#include "video/screen_capturer.h"

#include <QMutexLocker>

// Read access to the capturer's state for tests (the class names it as its friend).
class ScreenCapturerProbe
{
public:
    explicit ScreenCapturerProbe(Screen_Capturer& capturer) : c(capturer) {}

    bool capturing() const { return c.capturing; }
    bool encodeInFlight() const { return c.encodeInFlight; }
    bool nativeSessionRuns() const { return c.nativeSession != nullptr; }
    bool sessionInGpuMode() const { return c.nativeSession && c.nativeSession->gpuMode; }
    // The source revision the capture thread last published to the capturer; 0 without a session.
    quint64 publishedRevision() const
    {
        if (!c.nativeSession)
            return 0;
        // The mutex is a member of the session, so the null check above has to come before the
        // lock.
        QMutexLocker lock(&c.nativeSession->mutex);
        return c.nativeSession->revision;
    }
    bool gpuFramesDisabled() const { return c.gpuFramesDisabled; }
    bool spatialAq() const { return c.spatialAq; }
    quint32 nextFrameId() const { return c.nextFrameId; }
    quint64 generation() const { return c.generation; }
    qint64 lastKeyframeMs() const { return c.lastKeyframeMs; }
    int keyIntervalSeconds() const { return c.keyIntervalSeconds; }
    bool keyframeRequested() const { return c.keyframeRequested; }
    int sendTokens() const { return c.sendTokens; }
    // Fragments still to go out: with 10 in the batch and sendPosition at 4, this gives 6.
    qsizetype sendingFragments() const { return c.sendingFragments.size() - c.sendPosition; }
    qsizetype waitingFragments() const { return c.waitingFragments.size(); }
    // A picture waits either as an image or as a GPU frame, so both places count.
    bool picturePending() const { return !c.pendingImage.isNull() || c.pendingGpuFrame; }
    qint64 nextCaptureDueUs() const { return c.nextCaptureDueUs; }
    QString sourceBackend() const { return c.source ? c.source->backend() : QString(); }
    // The settings the owner gave it.
    int fps() const { return c.fps; }
    int crf() const { return c.crf; }
    int payloadSize() const { return c.payloadSize; }
    int quality() const { return c.quality; }
    int bitrateKbps() const { return c.bitrateKbps; }
    QString screenName() const { return c.screenName; }
    QStringList encoderCandidates() const { return c.encoderCandidates; }

private:
    Screen_Capturer& c;
};
