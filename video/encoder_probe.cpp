/*
 * Tries to open each hardware encoder of the automatic order on a worker thread and remembers
 * which ones succeeded. The worker collects its results in local lists and publishes them under
 * the mutex at the end, so the query methods can be called at any time. Until then offers rejects
 * nothing and usableHardware is empty.
 */
#include "video/encoder_probe.h"

#include "app/logger.h"

#include <QCoreApplication>
#include <QMutexLocker>
#include <QPointer>
#include <QThread>

#include <utility>

namespace {

const QLatin1String SoftwareEncoder("libx264");

// Small enough to open fast, above every hardware encoder's minimum picture.
VideoEncoderSettings probeSettings()
{
    VideoEncoderSettings settings;
    settings.size = QSize(640, 360);
    settings.fps = 30;
    return settings;
}

} // namespace

EncoderProbe::EncoderProbe(VideoEncoderBackendFactory factoryArg, QObject* parent)
    : QObject(parent)
    , factory(factoryArg ? std::move(factoryArg) : VideoEncoderBackendFactory(&VideoEncoder::createBackend))
{
}

// The worker's code uses this object's members, so it must have ended before they are destroyed.
EncoderProbe::~EncoderProbe()
{
    if (worker) {
        worker->wait();
        delete worker;
    }
}

EncoderProbe* EncoderProbe::shared()
{
    // The pointer clears itself when the application object deletes the probe. Null is returned
    // while there is no application. Call this on the application's thread, since a child must
    // live in its parent's thread.
    static QPointer<EncoderProbe> probe;
    if (!probe && QCoreApplication::instance())
        probe = new EncoderProbe({}, QCoreApplication::instance());
    return probe;
}

void EncoderProbe::start()
{
    // The worker pointer is kept after the run, which is what makes later calls do nothing.
    if (worker)
        return;
    worker = QThread::create([this] {
        QStringList opened;
        QStringList refused;
        for (const QString& name : VideoEncoder::automaticCandidates()) {
            if (name == SoftwareEncoder)
                continue;
            // Destroyed at the end of each pass, so an encoder is released before the next one is
            // tried.
            std::unique_ptr<VideoEncoderBackend> backend = factory(name);
            if (backend && backend->open(probeSettings()))
                opened.append(name);
            else
                refused.append(name + QStringLiteral(": ") + (backend ? backend->error() : QStringLiteral("backend unavailable")));
        }
        logMethodLine(QStringLiteral("void EncoderProbe::start()"),
                      QStringLiteral("Hardware H.264 encoders that open: %1").arg(opened.isEmpty() ? QStringLiteral("none") : opened.join(QStringLiteral(", "))),
                      LogInfo);
        for (const QString& line : std::as_const(refused))
            logMethodLine(QStringLiteral("void EncoderProbe::start()"), line, LogDebug);
        // Both values are set under one lock, so a reader that sees done also sees the full list.
        // This happens before finished is emitted.
        QMutexLocker lock(&mutex);
        usable = opened;
        done = true;
    });
    worker->setObjectName(QStringLiteral("EncoderProbe"));
    // Queued to this object's thread; the destructor waits for the worker, so it never outlives us.
    connect(worker, &QThread::finished, this, &EncoderProbe::finished);
    worker->start(QThread::LowPriority);
}

bool EncoderProbe::isFinished() const
{
    QMutexLocker lock(&mutex);
    return done;
}

QStringList EncoderProbe::usableHardware() const
{
    QMutexLocker lock(&mutex);
    return usable;
}

bool EncoderProbe::offers(const QString& encoder) const
{
    if (!VideoEncoder::automaticCandidates().contains(encoder) || encoder == SoftwareEncoder)
        return true; // "auto", the software encoder and names this probe does not judge
    QMutexLocker lock(&mutex);
    // While the probe is still running, every name counts as offered.
    return !done || usable.contains(encoder);
}

bool EncoderProbe::fallbackIsFailure(const QString& preference) const
{
    if (preference != QLatin1String("auto"))
        return true;
    QMutexLocker lock(&mutex);
    // Under "auto" an unfinished probe gives false, so a fall-back that early is not reported as a
    // failure.
    return done && !usable.isEmpty();
}
