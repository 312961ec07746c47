#pragma once

#include <QByteArray>
#include <QFileDevice>
#include <QString>

#include <optional>

// Replaces the file at `path` by `bytes` through a save file: open, write everything, commit.
// On false the previous file is untouched and no partial file is left behind. With
// `permissions` the new file carries exactly those (they are set before any byte is written).
bool saveFileAtomically(const QString& path, const QByteArray& bytes,
                        std::optional<QFileDevice::Permissions> permissions = std::nullopt);

// Permissions of files that hold the profile secret.
inline constexpr QFileDevice::Permissions OwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
