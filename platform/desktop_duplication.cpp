/*
 * Hands out test doubles from one process-wide factory, and null when none is installed.
 */
#include "platform/desktop_duplication.h"

#include <QMutex>
#include <QMutexLocker>

namespace platform {

namespace {

QMutex factoryMutex;
std::function<std::unique_ptr<DesktopDuplication>()> testFactory;

} // namespace

std::unique_ptr<DesktopDuplication> DesktopDuplication::create()
{
    // The factory runs under this non-recursive lock, so it must not call create() or
    // setFactoryForTesting() itself.
    QMutexLocker lock(&factoryMutex);
    return testFactory ? testFactory() : nullptr;
}

void DesktopDuplication::setFactoryForTesting(std::function<std::unique_ptr<DesktopDuplication>()> factory)
{
    QMutexLocker lock(&factoryMutex);
    testFactory = std::move(factory);
}

} // namespace platform
