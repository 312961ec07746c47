#pragma once

#include <QByteArray>
#include <QtGlobal>

namespace testsupport {

// Lets the browser engine use the display's software GL driver for WebGL, before the engine
// starts: the scripts tell it --disable-gpu, and it leaves that driver off its list of fit ones.
inline void enableEngineGl()
{
    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS").replace("--disable-gpu", "");
    if (!flags.contains("--no-sandbox"))
        flags += " --no-sandbox";
    if (!flags.contains("--ignore-gpu-blocklist"))
        flags += " --ignore-gpu-blocklist";
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags.simplified());
    if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND"))
        qputenv("QT_QUICK_BACKEND", "rhi");
}

} // namespace testsupport
