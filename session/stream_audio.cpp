/*
 * Keeps at most one capture running, in step with conditions supplied from outside.
 * updateStreamAudio() is where that is decided: the enable and mode setters and both timers call
 * it, and it stops, waits for a source or calls startRun(). Each run gets an epoch, and stopping
 * or ending a run raises the number, so queued steps of an older run are recognised and dropped.
 * runEnded() deletes a finished run and arms the retry timer. Packets leave directly from the
 * capture thread, while the rest happens on this object's thread.
 */
#include "session/stream_audio.h"

#include "app/logger.h"

#include <QTimer>

StreamAudioControl::StreamAudioControl(QObject* parent)
    : QObject(parent)
    , discover([](QString const& screen, quint64 window) { return discoverStreamAudio(screen, window); })
    , targetAlive([](StreamAudioTarget const& target) { return streamAudioTargetAlive(target); })
{
    streamAudioPollTimer = new QTimer(this);
    // Once a second this looks for a program while none is chosen, and afterwards checks that the
    // chosen one still lives.
    streamAudioPollTimer->setInterval(1000);
    connect(streamAudioPollTimer, &QTimer::timeout, this, &StreamAudioControl::updateStreamAudio);
    streamAudioRetryTimer = new QTimer(this);
    streamAudioRetryTimer->setSingleShot(true);
    connect(streamAudioRetryTimer, &QTimer::timeout, this, &StreamAudioControl::updateStreamAudio);
}

StreamAudioControl::~StreamAudioControl()
{
    // Joins the capture thread while the members its callbacks use still exist.
    stopStreamAudio();
}

QString StreamAudioControl::waitingNotice()
{
    return QStringLiteral("Звук трансляции · Авто: перейдите в окно игры со звуком на выбранном экране. "
                          "Общий микс Windows не захватывается.");
}

QString StreamAudioControl::chosenNotice()
{
    return QStringLiteral("Звук трансляции · Авто: приложение выбрано, подключаем звук.");
}

QString StreamAudioControl::pinLostNotice()
{
    return QStringLiteral("Источник звука игры завершился. Чтобы выбрать новый, выключите и включите передачу "
                          "звука в настройках трансляции.");
}

QString StreamAudioControl::givenUpNotice()
{
    return QStringLiteral("Звук трансляции остановлен: не удалось восстановить захват. Выключите и включите "
                          "передачу звука в настройках трансляции.");
}

void StreamAudioControl::setGeneration(quint64 value)
{
    if (publishGeneration)
        publishGeneration(value);
}

void StreamAudioControl::setStreamAudioEnabled(bool enabled)
{
    // Repeating the current value leaves a running capture and its target alone. A real change
    // forgets both, which is how switching off and on clears a lost pin.
    if (enabled != streamAudioEnabled) {
        stopStreamAudio();
        streamAudioTarget = {};
        streamAudioNoticeShown = false;
        streamAudioPinLost = false;
    }
    streamAudioEnabled = enabled;
    updateStreamAudio();
}

void StreamAudioControl::setStreamAudioMode(bool systemMix)
{
    if (systemMix == streamAudioSystemMix)
        return;
    // A run receives its target when it is created, so the old one has to end before the mode
    // changes.
    stopStreamAudio();
    streamAudioSystemMix = systemMix;
    streamAudioTarget = {};
    streamAudioPinLost = false;
    updateStreamAudio();
}

void StreamAudioControl::resetChoice()
{
    streamAudioTarget = {};
    streamAudioNoticeShown = false;
    streamAudioPinLost = false;
}

void StreamAudioControl::updateStreamAudio()
{
    // Without a conditions callback everything reads as off, which leads to a stop.
    const StreamAudioConditions now = conditions ? conditions() : StreamAudioConditions{};
    if (!now.devicesEnabled || !streamAudioEnabled || !now.connected || !now.localStreaming || !now.streamReady
        || now.deafened) {
        // The chosen target is kept, so capture returns to the same program when the conditions
        // hold again.
        stopStreamAudio();
        return;
    }
    if (!streamAudioSystemMix) {
        // After a lost pin no other program is picked up by itself; this lasts until the choice is
        // reset.
        if (streamAudioPinLost)
            return;
        if (!streamAudioTarget.isEmpty()) {
            if (!targetAlive(streamAudioTarget)) {
                stopStreamAudio();
                streamAudioPinLost = true;
                Logger::Log(QStringLiteral("Stream audio Auto: pinned process ended; no global fallback"), LogInfo);
                emit StreamAudioError(pinLostNotice());
                return;
            }
        } else {
            streamAudioTarget = discover(now.streamScreenName, now.captureWindow);
            if (streamAudioTarget.isEmpty()) {
                // The search repeats every second, but the notice is shown only once per choice.
                if (!streamAudioNoticeShown) {
                    streamAudioNoticeShown = true;
                    emit StreamAudioError(waitingNotice());
                }
                streamAudioPollTimer->start();
                return;
            }
            Logger::Log(QStringLiteral("Stream audio Auto: include PID %1, creation %2, executable %3")
                            .arg(streamAudioTarget.pid)
                            .arg(streamAudioTarget.creationTime)
                            .arg(streamAudioTarget.executablePath),
                        LogInfo);
            // Sent only to follow up an earlier waiting notice; a program found at once needs no
            // message.
            if (streamAudioNoticeShown)
                emit StreamAudioError(chosenNotice());
        }
        if (!streamAudioPollTimer->isActive())
            streamAudioPollTimer->start();
    }
    // An active retry timer means the delay is still running, and the one-second poll must not cut
    // it short. After the last failure the count is 4, so nothing starts until stopStreamAudio()
    // sets it back to 0.
    if (!streamAudioLoopback && !streamAudioRetryTimer->isActive() && streamAudioRetries <= 3)
        startRun();
}

void StreamAudioControl::startRun()
{
    const quint64 epoch = ++streamAudioEpoch;
    // Published before the thread starts, so that the first packet already carries the current
    // epoch.
    setGeneration(epoch);
    streamAudioLoopback = new ProcessLoopback(streamAudioSystemMix ? StreamAudioTarget{} : streamAudioTarget,
                                              sourceFactory);
    Logger::Log(QStringLiteral("Stream audio: starting WASAPI capture, attempt %1").arg(streamAudioRetries + 1), LogInfo);

    // Posted steps run on this thread and only while their run is still the current one.
    const auto post = [this, epoch](std::function<void()> step) {
        QMetaObject::invokeMethod(
            this,
            [this, epoch, step = std::move(step)] {
                if (epoch == streamAudioEpoch)
                    step();
            },
            Qt::QueuedConnection);
    };
    streamAudioLoopback->onActivated = [post] {
        post([] { Logger::Log(QStringLiteral("Stream audio: WASAPI capture activated"), LogInfo); });
    };
    streamAudioLoopback->onPacket = [this, post, epoch, first = true](QByteArray opus, uint) mutable {
        // The run's own number is ignored because it starts again with each run; this counter goes
        // on across restarts.
        const quint32 sequence = streamAudioSequence.fetch_add(1) + 1;
        if (queuePacket)
            queuePacket(opus, sequence, epoch);
        if (first) {
            first = false;
            post([] { Logger::Log(QStringLiteral("Stream audio: first Opus packet queued"), LogInfo); });
        }
    };
    streamAudioLoopback->onError = [this, post](QString text) {
        post([this, text] {
            Logger::Log(QStringLiteral("Stream audio: ") + text, LogInfo);
            emit StreamAudioError(text);
        });
    };
    // Queued, so that runEnded() deletes the run on this object's thread. The epoch is captured by
    // value and tells which run has finished.
    connect(streamAudioLoopback, &QThread::finished, this, [this, epoch] { runEnded(epoch); }, Qt::QueuedConnection);
    streamAudioLoopback->start(QThread::InheritPriority);
}

void StreamAudioControl::runEnded(quint64 epoch)
{
    // A stop has already deleted the run this signal came from; going on would delete a newer one.
    if (epoch != streamAudioEpoch)
        return;
    setGeneration(0);
    delete streamAudioLoopback;
    streamAudioLoopback = nullptr;
    const int n = streamAudioRetries;
    ++streamAudioEpoch;
    streamAudioRetries = n + 1;
    if (n + 1 <= 3) {
        // The delays are 250, 500 and 1000 ms for n of 0, 1 and 2, and the fourth end gives up. A
        // run that worked for a while does not lower the count.
        const int delay = 250 << n;
        Logger::Log(QStringLiteral("Stream audio: capture ended; retry in %1 ms").arg(delay), LogInfo);
        streamAudioRetryTimer->start(delay);
    } else {
        Logger::Log(QStringLiteral("Stream audio: retry limit reached"), LogInfo);
        emit StreamAudioError(givenUpNotice());
    }
}

void StreamAudioControl::stopStreamAudio()
{
    // Raised before the delete below, which waits for the capture thread: whatever that thread
    // posts in its last moments is already out of date.
    ++streamAudioEpoch;
    streamAudioRetryTimer->stop();
    streamAudioPollTimer->stop();
    streamAudioRetries = 0;
    setGeneration(0);
    // The member is cleared first, then the destructor blocks until the capture thread has ended.
    if (ProcessLoopback* run = std::exchange(streamAudioLoopback, nullptr))
        delete run;
}
