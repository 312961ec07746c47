// The page's microphone check: a VoiceMonitor fed with the page's unsaved voice options, its
// levels and state posted to the page. While it runs the voice engine's capture stays closed.
#include "ui/quorlane_shell.h"

#include "audio/voice_monitor.h"
#include "session/pellwick_controller.h"
#include "ui/mainwindow.h"
#include "ui/voice_monitor_hold.h"
#include "webui/page_action.h"
#include "webui/quorlane_web_view.h"

#include <QMediaDevices>
#include <QPointer>
#include <QTimer>

namespace {

// The page's Base64 text of a device id, as Latin-1 bytes; characters outside the alphabet are
// skipped, as the page's listing never holds any.
QByteArray deviceIdOf(const QString& text)
{
    return QByteArray::fromBase64(text.toLatin1());
}

template<typename Device>
Device pick(const QList<Device>& devices, const QByteArray& id, Device fallback)
{
    if (id.isEmpty())
        return fallback;
    for (const Device& device : devices)
        if (device.id() == id)
            return device;
    return fallback;
}

} // namespace

void QuorlaneShell::startVoiceMonitor(const QJsonObject& options, bool listening)
{
    stopVoiceMonitor();
    const QString inputText = PageAction::text(options, QLatin1String("input"));
    const QString outputText = PageAction::text(options, QLatin1String("output"));
    const QAudioDevice input = pick(QMediaDevices::audioInputs(), deviceIdOf(inputText),
                                    mainWindow->defaultAudioDevice(QAudioDevice::Input));
    const QAudioDevice output = pick(QMediaDevices::audioOutputs(), deviceIdOf(outputText),
                                     mainWindow->defaultAudioDevice(QAudioDevice::Output));

    auto* monitor = new VoiceMonitor(input, output, listening, options, this);
    // Closes the engine's capture now, before the monitor opens the microphone, and gives it back
    // when the monitor is deleted.
    holdCaptureWhileMonitoring(*mainWindow->controller, *monitor);
    voiceMonitor = monitor;
    monitor->setProperty("inputId", inputText);
    monitor->setProperty("outputId", outputText);
    monitor->levelCallback = [this](double db, double threshold, bool transmitting) {
        if (webView)
            webView->send({{QStringLiteral("type"), QStringLiteral("microphoneLevel")},
                           {QStringLiteral("db"), db},
                           {QStringLiteral("threshold"), threshold},
                           {QStringLiteral("transmitting"), transmitting}});
    };
    // Never deleted from inside its own callback: the handler runs on a later turn, and only for
    // the monitor that is still current (a replaced one is gone, and its pointer with it).
    QPointer<VoiceMonitor> reporter(monitor);
    monitor->errorCallback = [this, reporter](const QString& message) {
        QTimer::singleShot(0, this, [this, reporter, message] {
            if (!reporter || voiceMonitor != reporter.data())
                return;
            stopVoiceMonitor();
            pushNotice(message);
        });
    };
    if (monitor->start()) {
        if (webView)
            webView->send({{QStringLiteral("type"), QStringLiteral("voiceMonitorState")},
                           {QStringLiteral("active"), true},
                           {QStringLiteral("listening"), listening}});
        return;
    }
    stopVoiceMonitor();
    pushNotice(QStringLiteral("Не удалось открыть выбранный микрофон или наушники"));
}

void QuorlaneShell::stopVoiceMonitor()
{
    if (VoiceMonitor* monitor = voiceMonitor) {
        monitor->errorCallback = nullptr;
        monitor->levelCallback = nullptr;
        voiceMonitor = nullptr;
        delete monitor;
    }
    if (webView)
        webView->send({{QStringLiteral("type"), QStringLiteral("voiceMonitorState")},
                       {QStringLiteral("active"), false},
                       {QStringLiteral("listening"), false}});
}

void QuorlaneShell::updateVoiceMonitor(const QJsonObject& options)
{
    if (!voiceMonitor)
        return;
    const bool sameDevices = PageAction::text(options, QLatin1String("input")) == voiceMonitor->property("inputId").toString()
        && PageAction::text(options, QLatin1String("output")) == voiceMonitor->property("outputId").toString();
    if (sameDevices)
        voiceMonitor->configure(options);
    else
        startVoiceMonitor(options, voiceMonitor->listening);
}
