#pragma once

// Included once by each fuzzer: the target runs inside a Qt application object, and whatever it
// logs goes to a temporary folder instead of next to the executable.

#include "app/logger.h"

#include <QCoreApplication>
#include <QTemporaryDir>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    static QCoreApplication app(*argc, *argv);
    static QTemporaryDir logs;
    Logger::setDirectoryForTesting(logs.path());
    return 0;
}
