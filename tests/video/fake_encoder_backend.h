#pragma once

#include "video/video_codec.h"

#include <QHash>
#include <QList>
#include <QMutex>
#include <QMutexLocker>
#include <QSemaphore>

#include <atomic>
#include <functional>
#include <memory>

// Scripted encoder implementations. A test holds the script, hands `factory(script)` to the unit
// under test and reads back what the backends were asked to do. Safe to use from the encode
// thread while the test thread reads it.
struct FakeEncoderScript
{
    struct Output
    {
        enum Kind { Frame, Empty, Fail } kind = Frame;
        int size = 1000;
        int key = -1; // -1: a keyframe exactly when one was asked for
        QString error;
    };

    struct Call
    {
        QString name;
        bool gpu = false;
        bool forceKey = false;
        qint64 timestamp = 0;
        QSize inputSize;
        QImage::Format format = QImage::Format_Invalid;
    };

    mutable QMutex mutex;
    QHash<QString, QString> openErrors;         // names that fail to open, with their error
    QHash<QString, QList<Output>> outputs;      // per name, consumed one per memory encode
    QHash<QString, QList<Output>> gpuOutputs;   // per name, consumed one per GPU encode
    QStringList unknownNames;                   // the factory makes nothing for these
    QStringList openAttempts;
    QList<VideoEncoderSettings> openSettings;
    QList<Call> calls;
    // When set, every encode waits for one release before it answers.
    std::atomic<bool> holdEncodes{false};
    QSemaphore released;

    static VideoEncoderBackendFactory factory(const std::shared_ptr<FakeEncoderScript>& script);

    QList<Call> takeCalls()
    {
        QMutexLocker lock(&mutex);
        return std::exchange(calls, {});
    }
    qsizetype callCount() const
    {
        QMutexLocker lock(&mutex);
        return calls.size();
    }
    QStringList attempts() const
    {
        QMutexLocker lock(&mutex);
        return openAttempts;
    }
    void script(const QString& name, QList<Output> list, bool gpu = false)
    {
        QMutexLocker lock(&mutex);
        (gpu ? gpuOutputs : outputs)[name] = std::move(list);
    }
};

class FakeEncoderBackend final : public VideoEncoderBackend
{
public:
    FakeEncoderBackend(QString name, std::shared_ptr<FakeEncoderScript> script)
        : m_name(std::move(name)), m_script(std::move(script))
    {
    }

    bool open(const VideoEncoderSettings& settings) override
    {
        QMutexLocker lock(&m_script->mutex);
        m_script->openAttempts.append(m_name);
        m_script->openSettings.append(settings);
        if (m_script->openErrors.contains(m_name)) {
            m_error = m_script->openErrors.value(m_name);
            return false;
        }
        return true;
    }

    bool encode(const QImage& image, EncodedVideoFrame& out, bool forceKey, qint64 timestamp) override
    {
        return run(false, image.size(), image.format(), out, forceKey, timestamp);
    }

    bool encodeGpu(const std::shared_ptr<GpuVideoFrame>& frame, EncodedVideoFrame& out, bool forceKey,
                   qint64 timestamp) override
    {
        return run(true, frame ? frame->size : QSize(), QImage::Format_Invalid, out, forceKey, timestamp);
    }

    QString error() const override { return m_error; }

private:
    bool run(bool gpu, QSize size, QImage::Format format, EncodedVideoFrame& out, bool forceKey, qint64 timestamp)
    {
        out = {};
        if (m_script->holdEncodes)
            m_script->released.acquire();
        QMutexLocker lock(&m_script->mutex);
        m_script->calls.append({m_name, gpu, forceKey, timestamp, size, format});
        QList<FakeEncoderScript::Output>& list = (gpu ? m_script->gpuOutputs : m_script->outputs)[m_name];
        const FakeEncoderScript::Output step = list.isEmpty() ? FakeEncoderScript::Output{} : list.takeFirst();
        switch (step.kind) {
        case FakeEncoderScript::Output::Fail:
            m_error = step.error;
            return false;
        case FakeEncoderScript::Output::Empty:
            return true;
        case FakeEncoderScript::Output::Frame:
            break;
        }
        out.data = QByteArray(step.size, char(timestamp & 0x7f));
        out.isKey = step.key < 0 ? forceKey : step.key != 0;
        out.timestamp = timestamp;
        return true;
    }

    QString m_name;
    std::shared_ptr<FakeEncoderScript> m_script;
    QString m_error;
};

inline VideoEncoderBackendFactory FakeEncoderScript::factory(const std::shared_ptr<FakeEncoderScript>& script)
{
    return [script](const QString& name) -> std::unique_ptr<VideoEncoderBackend> {
        {
            QMutexLocker lock(&script->mutex);
            if (script->unknownNames.contains(name))
                return nullptr;
        }
        return std::make_unique<FakeEncoderBackend>(name, script);
    };
}
