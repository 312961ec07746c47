#pragma once

#include "session/pellwick_controller.h"
#include "session/udp_wrapper.h"
#include "ui/mainwindow.h"

#include "tests/support/classic_form.h"
#include "tests/support/fake_udp_server.h"
#include "tests/support/pellwick_controller_test_access.h"
#include "tests/support/udp_wrapper_test_access.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QStatusBar>
#include <QUuid>
#include <QTest>

#include <atomic>
#include <memory>

namespace testsupport {

// Lets a window built in test mode save its settings into `settingsFile` as a normal run does
// (test mode writes nothing, and the settings file takes only a profile with an identity). The
// window is then out of test mode: the stream dialog grabs its preview, for one.
inline bool saveSettingsTo(MainWindow& window, const QString& settingsFile)
{
    window.testMode = false;
    window.settingsPath = settingsFile;
    window.settingsReady = true;
    window.profileId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    window.profileSecret = QString(72, QLatin1Char('s'));
    return window.SaveSettings();
}

// A main window in test mode whose controller's protocol object runs on the test's clock,
// against the fake voice server on loopback.
struct WindowSession
{
    using Access = PellwickControllerTestAccess;

    std::atomic<qint64> now{1000000};
    FakeUdpServer server;
    Pellwick_Controller* controller = nullptr;
    std::unique_ptr<MainWindow> window;

    bool start()
    {
        if (!server.start())
            return false;
        controller = Access::create(false, [this] { return now.load(); });
        Access::onNetworkThread(*controller, [](Udp_Wrapper& w) { UdpWrapperTestAccess::stopTick(w); });
        controller->setServer(server.address(), server.port());
        window = std::make_unique<MainWindow>(nullptr, controller, true, QString());
        return true;
    }

    QLineEdit* nick() { return testsupport::classicWidget<QLineEdit>(*window, QStringLiteral("nickNameEdit")); }
    QPushButton* button() { return testsupport::classicWidget<QPushButton>(*window, QStringLiteral("ConnectButton")); }
    QString label(const char* name) { return window->findChild<QLabel*>(QString::fromLatin1(name))->text(); }
    QString status() { return label("connectionStatus"); }
    QString message() { return window->statusBar()->currentMessage(); }

    bool connectAs(const QString& name)
    {
        nick()->setText(name);
        window->beginConnection(false);
        // Generous: a window that held thousands of members clears them first, on a loaded machine.
        return QTest::qWaitFor([this] { return window->connected; }, 20000);
    }

    // The protocol's 500 ms tick after `ms` more of its clock.
    void tickAfter(qint64 ms)
    {
        now += ms;
        Access::onNetworkThread(*controller, [](Udp_Wrapper& w) { w.streamTick(); });
    }
};

} // namespace testsupport
