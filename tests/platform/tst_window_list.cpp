/*
 * Checks platform::topLevelWindows() against X displays: a window shown by this process must be
 * listed with its title and native handle, and a display that cannot be reached must give an empty
 * list.
 */
#include "platform/window_list.h"
#include "tests/support/gui_test_main.h"
#include "tests/support/test_devices.h"

#include <QTest>

#include <QGuiApplication>
#include <QWidget>

class TestWindowList : public QObject
{
    Q_OBJECT

private slots:
    void listsOurOwnWindowWithItsTitle()
    {
        QUORLANE_REQUIRE_DEVICE(QGuiApplication::platformName() == QLatin1String("xcb"), QStringLiteral("X display"));
        // The process id keeps parallel runs from matching each other's window; the Cyrillic part
        // also checks that a title outside ASCII comes back intact.
        const QString title = QStringLiteral("Окно · %1").arg(QCoreApplication::applicationPid());
        QWidget window;
        window.setWindowTitle(title);
        window.resize(200, 100);
        window.show();
        // Generous waits: the display server is shared with every other test of a parallel run.
        QVERIFY(QTest::qWaitForWindowExposed(&window, 30000));

        auto findOurs = [&] {
            for (const platform::TopLevelWindow& w : platform::topLevelWindows())
                if (w.title == title)
                    return w.handle;
            return quint64(0);
        };
        QTRY_COMPARE_WITH_TIMEOUT(findOurs(), quint64(window.winId()), 30000);
    }

    void noDisplayGivesAnEmptyList()
    {
        const QByteArray display = qgetenv("DISPLAY");
        qputenv("DISPLAY", ":9999");
        const QList<platform::TopLevelWindow> windows = platform::topLevelWindows();
        // Restored before the check, because a failing QVERIFY returns at once.
        qputenv("DISPLAY", display);
        QVERIFY(windows.isEmpty());
    }
};

QUORLANE_GUI_TEST_MAIN(TestWindowList)
#include "tst_window_list.moc"
