/*
 * Passes processor and graphics adapter queries to the platform layer and prints audio inputs and
 * top-level windows through qDebug, keeping no state between calls.
 */
#include "app/staticutils.h"

#include "platform/graphics_adapters.h"
#include "platform/processor_info.h"
#include "platform/window_list.h"

#include <QAudioDevice>
#include <QDebug>
#include <QMediaDevices>

bool StaticUtils::isValid()
{
    return true;
}

QString StaticUtils::GetCPUName()
{
    return platform::processorBrandName();
}

QStringList StaticUtils::GetVideoCardName()
{
    return platform::graphicsAdapterNames();
}

// The result is true even with no input device, so it does not tell whether anything was listed.
bool StaticUtils::getAllAudio()
{
    for (const QAudioDevice& device : QMediaDevices::audioInputs())
        qDebug() << device.id() << device.description();
    return true;
}

bool StaticUtils::getAllWindows()
{
    for (const platform::TopLevelWindow& window : platform::topLevelWindows()) {
        qDebug() << window.handle << window.title;
        qDebug() << "-";
    }
    return true;
}
