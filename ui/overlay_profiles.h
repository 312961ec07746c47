#pragma once

#include <QJsonObject>

#include <optional>

// The overlay profiles as the page sends them, made fit to store: at most MaxOverlayProfiles
// games (more: nullopt, nothing is taken), keys of at most MaxOverlayKeyLength characters kept in
// lower case, values that are objects rebuilt field by field (defaults for missing or wrong
// types, clamps, the hotkey cut to 30 characters, "x" and "y" only as a pair of numbers in
// 0..1). Unknown fields are dropped. Of two keys alike in lower case the later one wins.
inline constexpr int MaxOverlayProfiles = 100;
inline constexpr int MaxOverlayKeyLength = 1024;
inline constexpr int MaxOverlayHotkeyLength = 30;

QJsonObject cleanOverlayProfile(const QJsonObject& profile);
std::optional<QJsonObject> cleanOverlayProfiles(const QJsonObject& profiles);
