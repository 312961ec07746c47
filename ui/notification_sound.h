#pragma once

#include <QObject>

#include <functional>

class QAudioDevice;
class QSoundEffect;

// Puts the effect on `device`. The effect opens its output only when its sound has loaded, so a
// change of device loads the sound again (status Loading, then Ready).
void moveSoundEffect(QSoundEffect* effect, const QAudioDevice& device);

// What the exit sound's completion needs of a sound effect: its load status, whether it plays,
// and a way to start it. The real one wraps QSoundEffect; tests drive the rules with a fake.
class SoundEffectControl : public QObject
{
    Q_OBJECT

public:
    enum class Status { Null, Loading, Ready, Error };

    using QObject::QObject;
    virtual Status status() const = 0;
    virtual bool isPlaying() const = 0;
    virtual void play() = 0;

signals:
    void statusChanged();
    void playingChanged();
};

class QtSoundEffectControl final : public SoundEffectControl
{
    Q_OBJECT

public:
    QtSoundEffectControl(QSoundEffect* effect, QObject* parent);
    Status status() const override;
    bool isPlaying() const override;
    void play() override;

private:
    QSoundEffect* effect;
};

// Plays `effect` once and calls `done` exactly once: when it has played to its end, when it
// fails to load, or after `timeoutMs`, whichever comes first. An effect already loaded starts
// at once and one that already failed finishes at once. The bookkeeping (a guard object that
// is the connections' context, a single-shot timer under it) is made as a child of `owner`
// and goes once done has run; the control object is adopted by the guard too.
void playUntilDone(QObject* owner, SoundEffectControl* effect, std::function<void()> done, int timeoutMs = 1500);
