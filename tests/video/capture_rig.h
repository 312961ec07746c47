#pragma once

#include "video/screen_capturer.h"

#include "tests/video/fake_encoder_backend.h"
#include "tests/video/screen_capturer_probe.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QList>
#include <QTimer>
#include <QSignalSpy>
#include <QStringList>
#include <QSignalSpy>
#include <QTest>

#include <memory>

// A capturer on a clock the test moves, with manual timer ticks, and everything it emits
// recorded. Pictures come from the override (the picture the test sets), the encoder from the
// scripted backends unless the test asks for the real ones.
class CaptureRig
{
public:
    struct Capture
    {
        QString backend;
        qint64 timestamp;
    };

    explicit CaptureRig(bool realEncoder = false, bool withOverride = true)
        : script(std::make_shared<FakeEncoderScript>())
    {
        Screen_Capturer::CaptureOverride override;
        if (withOverride)
            override = [this](Screen_Capturer::CaptureMode, WId) { return picture; };
        capturer = std::make_unique<Screen_Capturer>(nullptr, override,
                                                     realEncoder ? VideoEncoderBackendFactory()
                                                                 : FakeEncoderScript::factory(script));
        capturer->setTestHooks({[this] { return ns; }, true});
        capturer->setPayloadSize(800);
        capturer->setCrf(20);
        QObject::connect(capturer.get(), &Screen_Capturer::videoPacketReady, capturer.get(),
                         [this](QByteArray data, uint32_t id, uint16_t index, uint16_t count, uint8_t key,
                                qlonglong timestamp) {
                             fragments.append(VideoFragment{data, id, index, count, key, timestamp});
                         });
        QObject::connect(capturer.get(), &Screen_Capturer::errorOccurred, capturer.get(),
                         [this](const QString& error) { errors.append(error); });
        QObject::connect(capturer.get(), &Screen_Capturer::logMessage, capturer.get(),
                         [this](const QString& line) { logs.append(line); });
        QObject::connect(capturer.get(), &Screen_Capturer::encoderChanged, capturer.get(),
                         [this](const QString& backend, bool fallback) {
                             encoderChanges.append(backend + (fallback ? " fallback" : ""));
                         });
        QObject::connect(capturer.get(), &Screen_Capturer::statisticsUpdated, capturer.get(),
                         [this](const QString& text) { statistics.append(text); });
        QObject::connect(capturer.get(), &Screen_Capturer::previewFrame, capturer.get(),
                         [this](const QImage& frame, qlonglong timestamp) { previews.append({frame, timestamp}); });
        QObject::connect(capturer.get(), &Screen_Capturer::frameCaptured, capturer.get(),
                         [this](qlonglong, const QString& backend, qulonglong, qlonglong timestamp) {
                             captures.append({backend, timestamp});
                         });
    }

    ScreenCapturerProbe probe() { return ScreenCapturerProbe(*capturer); }
    qint64 nowMs() const { return ns / 1000000; }

    // Moves the clock; a send tick follows, as the 1 ms timer would have run meanwhile.
    void advanceMs(qint64 ms)
    {
        ns += ms * 1000000;
        capturer->sendTickForTesting();
    }

    // Waits (real time) until the encode in flight has come back; its result wakes the loop.
    bool settle()
    {
        const QDeadlineTimer deadline(30000);
        QTimer wake;
        wake.start(50);
        while (probe().encodeInFlight()) {
            if (deadline.hasExpired())
                return false;
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        }
        return true;
    }

    // One capture tick now, its encode finished and its fragments sent.
    bool tick()
    {
        capturer->captureTickForTesting();
        if (!settle())
            return false;
        capturer->sendTickForTesting();
        return true;
    }

    // Lets the capture timer fire when it is due, as armed by the last tick.
    bool runCaptureTimer()
    {
        const int delay = capturer->armedCaptureDelayMsForTesting();
        if (delay < 0)
            return false;
        advanceMs(delay);
        return tick();
    }

    // Send ticks 1 ms apart until every encoded frame has left.
    bool flush()
    {
        for (int i = 0; i < 10000 && probe().sendingFragments() + probe().waitingFragments() > 0; ++i)
            advanceMs(1);
        return probe().sendingFragments() + probe().waitingFragments() == 0;
    }

    bool start(Screen_Capturer::CaptureMode mode = Screen_Capturer::CaptureScreen, WId window = 0)
    {
        const bool started = capturer->StartCapture(mode, window);
        return settle() && started;
    }

    // Frames as they left, joined again (in order of their last fragment).
    QList<EncodedVideoFrame> sentFrames() const
    {
        QList<EncodedVideoFrame> frames;
        VideoAssembler assembler;
        for (const VideoFragment& fragment : fragments) {
            if (const std::optional<EncodedVideoFrame> frame = assembler.add(fragment, 0))
                frames.append(*frame);
        }
        return frames;
    }

    qint64 ns = 1000000000; // one second in, so nothing starts at zero
    QImage picture;
    std::shared_ptr<FakeEncoderScript> script;
    std::unique_ptr<Screen_Capturer> capturer;
    QList<VideoFragment> fragments;
    QStringList errors;
    QStringList logs;
    QStringList encoderChanges;
    QStringList statistics;
    QList<QPair<QImage, qint64>> previews;
    QList<Capture> captures;
};
