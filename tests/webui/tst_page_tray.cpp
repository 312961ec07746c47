// The page as the face of a window hidden to the tray and brought back by a click on the tray
// icon, on a display of its own with a tray host: the display shows the page again in the
// window's place, and the page answers a click. Every step leaves a picture of the display under
// the build tree.
#include "platform/web_host.h"
#include "ui/mainwindow.h"
#include "ui/quorlane_shell.h"
#include "webui/quorlane_web_view.h"

#include "tests/support/page_harness.h"
#include "tests/support/screenshots.h"
#include "tests/support/web_window_test_main.h"
#include "tests/support/xtest_keys.h"
#include "tests/ui/shell_rig.h"

#include <QDir>
#include <QMenu>
#include <QScreen>
#include <QSystemTrayIcon>

using namespace testsupport;

namespace {

QImage displayShot(const QString& name)
{
    return testsupport::displayShot(QStringLiteral("page_tray"), name);
}

} // namespace

class TestPageTray : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (!privateDisplay())
            QSKIP("no private display");
        QVERIFY2(platform::webHost().available(), "the engine's helper program is missing");
        QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), 10000);
    }

    void hiddenToTheTrayPaintsWhenBack()
    {
        ShellRig rig;
        rig.widgetFace = false;
        QVERIFY(rig.settings.writeFile(QStringLiteral("settings.json"), R"({"nickname": "ann"})"));
        QVERIFY(rig.start());
        runsAsForAUser(rig);
        MainWindow* window = rig.window.get();
        window->quitApplication = [] {};
        QVERIFY(window->trayIcon && window->trayShown());
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window, 10000));
        QVERIFY(rig.shell->webView);
        PageHarness page;
        QVERIFY(page.attach(*rig.shell->webView));
        QVERIFY(page.waitFor(QStringLiteral("!!document.querySelector('.titlebar')"), 20000));
        QTRY_VERIFY_WITH_TIMEOUT(windowPainted(displayShot(QStringLiteral("1-shown")), window->geometry()), 15000);

        window->trayIcon->contextMenu()->actions().at(1)->trigger(); // "Свернуть в трей"
        QTRY_VERIFY_WITH_TIMEOUT(!window->isVisible(), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(!windowPainted(displayShot(QStringLiteral("2-hidden")), window->geometry()), 10000);

        QRect icon;
        QVERIFY(QTest::qWaitFor([&] {
            icon = window->trayIcon->geometry();
            return icon.isValid() && icon.width() > 0;
        }, 10000));
        xtestClick(privateDisplay()->name(), icon.center().x(), icon.center().y());
        QTRY_VERIFY_WITH_TIMEOUT(window->isVisible(), 10000);
        const bool painted = QTest::qWaitFor([&] { return windowPainted(displayShot(QStringLiteral("3-back")), window->geometry()); }, 15000);
        QVERIFY2(painted, "the window came back black");

        // Still the live page: it answers a click on the display.
        page.settle();
        const QRect menu = page.rectOf(QStringLiteral(".titlebar [aria-label='Меню']"));
        QVERIFY(!menu.isEmpty());
        const QPoint at = page.input()->mapToGlobal(menu.center());
        xtestClick(privateDisplay()->name(), at.x(), at.y());
        QVERIFY(page.waitFor(QStringLiteral("!!document.querySelector('.titlebar .menu')")));
        QVERIFY(page.pageErrors().isEmpty());
    }
};

QUORLANE_WEB_WINDOW_TEST_MAIN_ON(TestPageTray, true)

#include "tst_page_tray.moc"
