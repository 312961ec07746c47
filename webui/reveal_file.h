#pragma once

#include <QString>

// Shows a downloaded file selected in the desktop's file manager. False when the path names no
// existing regular file or the desktop refused.
bool revealDownloadedFile(const QString& path);
