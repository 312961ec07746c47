/*
 * Wraps QSoundEffect behind SoundEffectControl, moves an effect to another output device and plays
 * a sound once with a completion callback. playUntilDone works only through the wrapper's status
 * and signals.
 */
#include "ui/notification_sound.h"

#include <QAudioDevice>
#include <QSoundEffect>
#include <QTimer>

#include <memory>

QtSoundEffectControl::QtSoundEffectControl(QSoundEffect* effectArg, QObject* parent)
    : SoundEffectControl(parent)
    , effect(effectArg)
{
    connect(effect, &QSoundEffect::statusChanged, this, &SoundEffectControl::statusChanged);
    connect(effect, &QSoundEffect::playingChanged, this, &SoundEffectControl::playingChanged);
}

SoundEffectControl::Status QtSoundEffectControl::status() const
{
    switch (effect->status()) {
    case QSoundEffect::Ready: return Status::Ready;
    case QSoundEffect::Error: return Status::Error;
    case QSoundEffect::Loading: return Status::Loading;
    case QSoundEffect::Null: break;
    }
    return Status::Null;
}

bool QtSoundEffectControl::isPlaying() const
{
    return effect->isPlaying();
}

void QtSoundEffectControl::play()
{
    effect->play();
}

void moveSoundEffect(QSoundEffect* effect, const QAudioDevice& device)
{
    // Avoids a needless reload, which would interrupt a loaded sound.
    if (effect->audioDevice() == device)
        return;
    effect->setAudioDevice(device);
    // The effect opens its output when its sound has loaded: only a fresh load moves it.
    const QUrl source = effect->source();
    // Setting an unchanged source does nothing, so it is emptied first.
    effect->setSource(QUrl());
    effect->setSource(source);
}

// Calls done at most once: on error, end of playback or time-out. If the owner is destroyed
// earlier, the guard and its connections go too and done isn't called.
void playUntilDone(QObject* owner, SoundEffectControl* effect, std::function<void()> done, int timeoutMs)
{
    auto* guard = new QObject(owner);
    auto* timer = new QTimer(guard);
    timer->setSingleShot(true);
    // A parentless effect lives as long as the guard; one with a parent keeps it.
    if (!effect->parent())
        effect->setParent(guard);
    // Shared by the three handlers: a time-out and the end of playback may land in one turn.
    auto started = std::make_shared<bool>(false);
    auto finished = std::make_shared<bool>(false);
    auto finish = [guard, timer, finished, done = std::move(done)] {
        if (*finished)
            return;
        *finished = true;
        timer->stop();
        guard->deleteLater();
        done();
    };
    // A loading effect waits for the next status change; started stops a repeated Ready from
    // playing twice.
    auto tryPlay = [effect, started, finished, finish] {
        if (*finished)
            return;
        if (effect->status() == SoundEffectControl::Status::Error) {
            finish();
        } else if (effect->status() == SoundEffectControl::Status::Ready && !*started) {
            *started = true;
            effect->play();
        }
    };
    QObject::connect(effect, &SoundEffectControl::statusChanged, guard, tryPlay);
    QObject::connect(effect, &SoundEffectControl::playingChanged, guard, [effect, started, finish] {
        if (*started && !effect->isPlaying())
            finish();
    });
    QObject::connect(timer, &QTimer::timeout, guard, finish);
    // The limit covers loading and playing together.
    timer->start(timeoutMs);
    // Comes last because an effect that is already ready may send no further signal. If it is
    // already in error, done runs before this function returns.
    tryPlay();
}
