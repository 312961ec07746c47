// The face the window shows run as root without the choice to run the browser engine without its
// sandbox: no browser starts, the widget shell is the face, and a notice over it says why, how to
// allow it and what that risks, drawn where the user sees it.
#include "platform/web_host.h"
#include "tests/ui/shell_rig.h"

#include "tests/support/gui_test_main.h"
#include "tests/support/sandbox_choice.h"

#include <QLabel>
#include <QSet>

#include <unistd.h>

class TestShellRootFace : public QObject
{
    Q_OBJECT

private slots:
    void rootWithoutTheChoiceKeepsTheShellAndSaysWhy()
    {
        if (geteuid() != 0)
            QSKIP("only root meets the refusal");
        const testsupport::WithoutSandboxChoice refusal;
        QVERIFY(!platform::webHost().available());
        testsupport::ShellRig rig;
        rig.widgetFace = false; // the system's browser layer decides
        QVERIFY(rig.start());
        QuorlaneShell& shell = *rig.shell;
        QVERIFY(!shell.webView);
        QCOMPARE(rig.window->centralWidget(), shell.shellWidget);
        QVERIFY(!shell.music && !shell.mediaProxy);

        rig.window->show();
        QVERIFY(QTest::qWaitForWindowExposed(rig.window.get(), 10000));
        auto* notice = rig.window->findChild<QLabel*>(QStringLiteral("orvFaceNotice"));
        QVERIFY(notice);
        QVERIFY(notice->isVisible());
        const QString text = notice->text();
        QVERIFY2(text.startsWith(QStringLiteral("Интерфейс показан в упрощённом виде. Quorlane запущен от имени root")), qPrintable(text));
        QVERIFY(text.contains(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX=1")));
        QVERIFY(text.contains(QStringLiteral("доступ ко всей системе")));
        // Shown whole, above the shell, and drawn: the words take more than the background's colour.
        const QRect area(notice->mapTo(rig.window.get(), QPoint()), notice->size());
        QVERIFY(rig.window->rect().contains(area));
        QVERIFY2(notice->height() >= notice->heightForWidth(notice->width()),
                 qPrintable(QStringLiteral("%1 < %2").arg(notice->height()).arg(notice->heightForWidth(notice->width()))));
        QVERIFY(shell.shellWidget->mapTo(rig.window.get(), QPoint()).y() >= area.bottom());
        const QImage shot = rig.window->grab().toImage().copy(area);
        QSet<QRgb> colours;
        for (int y = 0; y < shot.height(); ++y)
            for (int x = 0; x < shot.width(); ++x)
                colours.insert(shot.pixel(x, y));
        QVERIFY2(colours.size() > 4, "the notice is blank");
        // The widget shell works as the face under it.
        QVERIFY(rig.connectAs(QStringLiteral("ann")));
        QVERIFY(rig.waitForMembers({QStringLiteral("ann")}));
    }
};

QUORLANE_GUI_TEST_MAIN(TestShellRootFace)
#include "tst_shell_root_face.moc"
