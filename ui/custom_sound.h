#pragma once

#include <QByteArray>
#include <QString>

// A notification sound of the user's own: a WAV file copied into the custom sound folder under
// the SHA-256 of its bytes, so the same file chosen twice (or for two notifications) is one copy.
struct CustomSoundImport
{
    enum class Outcome { Saved, Unreadable, NotWav, SaveFailed };
    Outcome outcome = Outcome::Unreadable;
    QString path; // the copy, when Saved
};

inline constexpr qint64 MaxCustomSoundBytes = 10485760; // 10 MiB

// "<generic data location>/Quorlane/sounds".
QString customSoundFolder();

// True when `bytes` are a RIFF/WAVE file that the sound player can decode: a "fmt " chunk of
// PCM (8, 16, 24 or 32 bits) or 32-bit float, 1 to 8 channels and a sample rate in 1..384000,
// before a "data" chunk, every chunk within the file.
bool decodableWav(const QByteArray& bytes);

// Checks and copies `source` into `folder` (made on demand). Only a regular file (after links)
// of at most MaxCustomSoundBytes counts; anything else, or a file that cannot be read, is
// Unreadable. A copy that is already there with these bytes is reused, not written again.
CustomSoundImport importCustomSound(const QString& source, const QString& folder);
