#pragma once

#include <QAudioDevice>
#include <QList>
#include <QtTest/QTest>

namespace testsupport {

// scripts/test provides an X display and a PulseAudio null sink and sets
// QUORLANE_REQUIRE_DEVICES; only outside it may a device test skip.
bool devicesRequired();

// The device with this id among `devices`, or a null device.
QAudioDevice findAudioDevice(const QList<QAudioDevice>& devices, const QByteArray& id);

} // namespace testsupport

// Skips the test when `available` is false and devices are optional, fails it otherwise.
#define QUORLANE_REQUIRE_DEVICE(available, what)                                          \
    do {                                                                                  \
        if (!(available)) {                                                               \
            if (testsupport::devicesRequired())                                           \
                QFAIL(qPrintable(QStringLiteral("required device missing: ") + (what)));  \
            QSKIP(qPrintable(QStringLiteral("no device: ") + (what)));                    \
        }                                                                                 \
    } while (false)
