// The face the window shows with the system's browser layer: where the engine's helper program
// is missing no browser can be made, and the widget shell stays the window's content with none
// of the objects only the page uses.
#include "platform/web_host.h"
#include "tests/ui/shell_rig.h"

#include "tests/support/gui_test_main.h"

#include <QTemporaryDir>

class TestShellFace : public QObject
{
    Q_OBJECT

    QTemporaryDir folder;

private slots:
    void initTestCase()
    {
        // Where the engine looks for its helper first; the layer looks there too, once.
        QVERIFY(folder.isValid());
        qputenv("QTWEBENGINEPROCESS_PATH", folder.filePath(QStringLiteral("QtWebEngineProcess")).toLocal8Bit());
    }

    void withoutTheHelperProgramTheWidgetShellStays()
    {
        QVERIFY(!platform::webHost().available());
        testsupport::ShellRig rig;
        rig.widgetFace = false; // the system's browser layer decides
        QVERIFY(rig.start());
        QuorlaneShell& shell = *rig.shell;
        QVERIFY(!shell.webView);
        QCOMPARE(rig.window->centralWidget(), shell.shellWidget);
        QVERIFY(!rig.window->windowFlags().testFlag(Qt::FramelessWindowHint));
        QVERIFY(!shell.music && !shell.filePlayer && !shell.overlay && !shell.mediaProxy && !shell.captureSources);
        // The widget shell works as the face: a connection shows in its rooms list.
        QVERIFY(rig.connectAs(QStringLiteral("ann")));
        QVERIFY(rig.waitForMembers({QStringLiteral("ann")}));
    }
};

QUORLANE_GUI_TEST_MAIN(TestShellFace)
#include "tst_shell_face.moc"
