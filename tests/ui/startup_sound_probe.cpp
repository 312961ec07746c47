// Helper of the desktop test: a main window of its own asks for the startup sound once and
// prints "playing" or "silent". The command line (e.g. "--smoke-test") is this program's.
#include "session/pellwick_controller.h"
#include "ui/mainwindow.h"

#include "tests/support/pellwick_controller_test_access.h"

#include <QApplication>
#include <QSoundEffect>
#include <QtTest/QTest>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    MainWindow window(nullptr, PellwickControllerTestAccess::create(false, {}), true, QString());
    window.createSoundEffects();
    window.show();
    if (!QTest::qWaitForWindowExposed(&window, 10000)
        || !QTest::qWaitFor([&] { return window.startupEffect->status() == QSoundEffect::Ready; }, 10000)) {
        std::puts("not ready");
        std::fflush(stdout);
        std::_Exit(1);
    }
    window.playStartupSound();
    const bool playing = QTest::qWaitFor([&] { return window.startupEffect->isPlaying(); }, 2000);
    std::puts(playing ? "playing" : "silent");
    std::fflush(stdout);
    // Qt Multimedia's teardown can abort at exit while a server event is in flight.
    std::_Exit(0);
}
