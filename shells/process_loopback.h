#pragma once

#include "shells/auto_stream_audio.h"

#include <QByteArray>
#include <QString>
#include <QThread>

#include <functional>

// Stand-in for the stream-audio capture thread until it lands: the callbacks and the target, a
// thread body that captures nothing, and the destructor that always ends the thread first.
class ProcessLoopback : public QThread
{
    Q_OBJECT

public:
    explicit ProcessLoopback(StreamAudioTarget targetArg, QObject* parent = nullptr)
        : QThread(parent), target(std::move(targetArg))
    {
    }
    ~ProcessLoopback() override
    {
        requestInterruption();
        wait();
    }

    std::function<void(QByteArray opus, uint sequence)> onPacket;
    std::function<void(QString message)> onError;
    std::function<void()> onActivated;
    StreamAudioTarget target;

protected:
    void run() override {}
};
