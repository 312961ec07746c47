// The shell's keep-awake request through the system backend, against a screen saver service of
// the test's own on a private session bus (CTest runs this program under dbus-run-session): one
// Inhibit per episode of streaming, one UnInhibit when it ends, and one when the window goes
// while the request is held.
#include "tests/ui/shell_rig.h"

#include "tests/support/fake_screen_saver.h"
#include "tests/support/gui_test_main.h"
#include "tests/support/test_devices.h"

#include <QDBusConnection>

using namespace testsupport;

class TestQuorlaneShellKeepAwake : public QObject
{
    Q_OBJECT

private slots:
    void onePrivateBusRequestPerEpisode()
    {
        QUORLANE_REQUIRE_DEVICE(QDBusConnection::sessionBus().isConnected(), QStringLiteral("private session bus"));
        FakeScreenSaver screenSaver;
        QVERIFY(screenSaver.start());
        ShellRig rig;
        QVERIFY(rig.start());
        rig.shell->setKeepAwakeBackend(platform::createKeepAwake(QStringLiteral("Quorlane")));

        rig.controller->localStreaming = true;
        for (int pass = 0; pass < 3; ++pass)
            rig.shell->refresh();
        QVERIFY(rig.shell->keepAwake);
        QCOMPARE(screenSaver.calls().inhibitedBy, QStringList{QStringLiteral("Quorlane")});
        rig.controller->localStreaming = false;
        for (int pass = 0; pass < 3; ++pass)
            rig.shell->refresh();
        QVERIFY(!rig.shell->keepAwake);
        QCOMPARE(screenSaver.calls().released, QList<uint>{41});

        rig.controller->localStreaming = true;
        rig.shell->refresh();
        rig.controller->localStreaming = false;
        rig.window.reset();
        const FakeScreenSaver::Calls calls = screenSaver.calls();
        QCOMPARE(calls.cookiesGiven, (QList<uint>{41, 42}));
        QCOMPARE(calls.released, (QList<uint>{41, 42}));
    }
};

QUORLANE_GUI_TEST_MAIN(TestQuorlaneShellKeepAwake)
#include "tst_quorlane_shell_keep_awake.moc"
