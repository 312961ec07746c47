#pragma once

#include "app/settings_keys.h"
#include "audio/audio_gate.h"

#include <QByteArray>
#include <QtGlobal>

#include <memory>
#include <mutex>

// The voice engine's transmit-gate block: written by the controller (options, push-to-talk
// state), read and updated by the capture thread once per frame. Lock order: `mutex` before
// the gate's mutex.
struct AudioTransmission
{
    std::mutex mutex;
    std::shared_ptr<AudioGate> gate;
    bool gatingEnabled = false; // until the controller applies options, every frame is sent
    bool autoSensitivity = SettingKeys::autoSensitivity.fallback;
    bool pttHeld = false;
    bool transmitting = false;
    bool resetEncoderPending = false;
    float speechProbability = -1.0f; // -1: the suppressor gives none
    int transmissionMode = SettingKeys::transmissionMode.fallback; // 0 voice activation, 1 push-to-talk
    int voiceThreshold = SettingKeys::voiceThreshold.fallback;     // dBFS, used without autoSensitivity
    int pttRelease = SettingKeys::pttRelease.fallback;             // ms
    double noiseFloorDb = InitialNoiseFloorDb;
    qint64 pttReleaseDeadlineMs = 0;
    qint64 hangoverDeadlineMs = 0;

    // Where the noise floor starts after every reset.
    static constexpr double InitialNoiseFloorDb = -60.0;
    static constexpr qint64 HangoverMs = 250;
    static constexpr double SilenceDb = -96.0;

    struct Decision
    {
        double levelDb = SilenceDb;
        double thresholdDb = 0.0;
        bool transmit = false;     // false: encode silence of the frame's length instead
        bool audible = false;      // transmitted and the capture side of the gate is open
        bool speaking = false;     // audible and loud enough to report the local user speaking
        bool resetEncoder = false; // reset the encoder right before this frame
    };

    // The caller holds `mutex` from here until the frame is encoded and stamped.
    Decision gateFrameLocked(const QByteArray& frame, qint64 nowMs);

    // Ends any talk spurt and forgets deadlines and the noise floor (capture stop, forced
    // push-to-talk release); advances the capture generation. The caller holds `mutex`.
    void releaseResetLocked();
    // The same, taking `mutex` (the engine's capture stop).
    void releaseReset();

    // The caller holds `mutex`; takes the gate's.
    void advanceCaptureGenerationLocked();
    double thresholdDbLocked() const;

    // Stores the suppressor's voice probability, or -1 when it is not RNNoise doing the work.
    void setSpeechProbability(float probability, bool suppressorEnabled, int strength, int mode);

    // Level of a 16-bit mono frame in dBFS, never below SilenceDb.
    static double levelDb(const QByteArray& frame);
};
