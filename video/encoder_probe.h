#pragma once

#include "video/video_codec.h"

#include <QMutex>
#include <QObject>
#include <QStringList>

class QThread;

// Which hardware H.264 encoders can open on this machine, found once per process off the GUI
// thread: each hardware name of the automatic order is opened at a small size and dropped. The
// stream dialogs offer only what opened, and a fall-back to the software encoder under "auto"
// is no news when no hardware encoder could open in the first place.
class EncoderProbe : public QObject
{
    Q_OBJECT

public:
    // An empty factory means the FFmpeg backends.
    explicit EncoderProbe(VideoEncoderBackendFactory factory = {}, QObject* parent = nullptr);
    // Waits for a probe still running: it holds no lock and ends within a few encoder opens.
    ~EncoderProbe() override;

    // The process's probe, a child of the application object, running on the FFmpeg backends.
    static EncoderProbe* shared();

    // Runs the probe once on a thread of its own; later calls do nothing.
    void start();
    bool isFinished() const;
    // The hardware names that opened, in the automatic order; empty until finished.
    QStringList usableHardware() const;
    // False only for a hardware name that the finished probe could not open.
    bool offers(const QString& encoder) const;
    // Whether landing on "libx264" after a fall-back is a failure to tell the user about: always
    // for a chosen encoder; under "auto" only when some hardware encoder did open at the probe.
    bool fallbackIsFailure(const QString& preference) const;

signals:
    // On the probe's own thread's owner (the GUI thread), once, when the result is in.
    void finished();

private:
    VideoEncoderBackendFactory factory;
    QThread* worker = nullptr;
    mutable QMutex mutex;
    bool done = false;
    QStringList usable;
};
