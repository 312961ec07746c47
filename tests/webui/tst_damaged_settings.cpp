// A member starts the client on a damaged settings file with no backup, on a display of his own
// (Xvfb and openbox), once with the widget shell and once with the page on the real engine as the
// face. From the start each face says that the profile could not be read, which file it is and
// what he can do, and keeps saying it; the page greets him as no new member; a click on the room
// connects nothing; the damaged file stays as it was and nothing is written beside it.
#include "platform/web_host.h"
#include "session/pellwick_controller.h"
#include "ui/mainwindow.h"
#include "ui/quorlane_shell.h"
#include "webui/quorlane_web_view.h"

#include "tests/support/page_harness.h"
#include "tests/support/screenshots.h"
#include "tests/support/web_window_test_main.h"
#include "tests/support/xtest_keys.h"
#include "tests/ui/shell_rig.h"

#include <QDir>
#include <QLabel>
#include <QPointer>
#include <QScreen>
#include <QStatusBar>

using namespace testsupport;

namespace {

const QByteArray Damaged = QByteArrayLiteral("{\"nickname\": \"ann\", \"profileId\": \"8f0c");
const QString Error = QStringLiteral("Не удалось прочитать профиль и его резервную копию. Новый профиль не создан");

QImage displayShot(const QString& name)
{
    const QImage picture = QGuiApplication::primaryScreen()->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32);
    const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/screenshots/damaged_settings");
    QDir().mkpath(folder);
    const QString path = folder + QLatin1Char('/') + name + QStringLiteral(".png");
    picture.save(path);
    qInfo("screenshot: %s", qPrintable(path));
    return picture;
}

// The settings file and whatever the client wrote beside it (backup, damaged copies, lock).
QStringList settingsFiles(const ShellRig& rig)
{
    QStringList found;
    for (const QString& file : rig.settings.files())
        if (file.startsWith(QLatin1String("settings.json")))
            found.append(file);
    return found;
}

} // namespace

class TestDamagedSettings : public QObject
{
    Q_OBJECT

    // What both faces say: the store's words, the file, and the way to a fresh profile.
    static void checkProblemText(const QString& text, const ShellRig& rig)
    {
        const QStringList lines = text.split(QLatin1Char('\n'));
        QVERIFY(lines.size() >= 3);
        QCOMPARE(lines.at(0), Error);
        QCOMPARE(lines.at(1), QStringLiteral("Файл профиля: ") + QDir::toNativeSeparators(rig.settings.filePath("settings.json")));
        QVERIFY2(text.contains(QStringLiteral("перенесите settings.json из этой папки в другое место")), qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("настройки не сохраняются")), qPrintable(text));
    }

    // Clicks the room's entry through the X server once the list has settled: a refresh may
    // rebuild the list, and a page just built is shown and laid out from the event loop. A list
    // rebuilt between the look and the click (a late change of the room's state) replaced the
    // entry under the pointer; its new entry is clicked then.
    static bool clickRoom(ShellRig& rig)
    {
        for (int attempt = 0; attempt < 3; ++attempt) {
            QPointer<QPushButton> room;
            const bool settled = QTest::qWaitFor([&] {
                const QList<QPushButton*> rooms = rig.roomsButtons(QStringLiteral("channel"));
                room = rooms.isEmpty() ? nullptr : rooms.first();
                return room && room->isVisible() && !room->visibleRegion().isEmpty();
            }, 10000);
            if (!settled) {
                qWarning("the room's entry never showed");
                return false;
            }
            const int rebuilds = rig.shell->roomsRebuilds;
            QSignalSpy clicked(room.data(), &QPushButton::clicked);
            const QPoint at = room->mapToGlobal(room->rect().center());
            xtestClick(privateDisplay()->name(), at.x(), at.y());
            (void)QTest::qWaitFor([&] { return clicked.count() > 0 || rig.shell->roomsRebuilds != rebuilds; }, 10000);
            if (clicked.count() > 0)
                return true;
            if (rig.shell->roomsRebuilds == rebuilds) {
                qWarning("no click reached the room's entry at (%d, %d); window at (%d, %d), frame at (%d, %d)", at.x(),
                         at.y(), rig.window->geometry().x(), rig.window->geometry().y(),
                         rig.window->frameGeometry().x(), rig.window->frameGeometry().y());
                return false;
            }
        }
        qWarning("the room list was rebuilt under every click");
        return false;
    }

private slots:
    void initTestCase()
    {
        if (!privateDisplay())
            QSKIP("no private display");
    }

    void widgetShellSaysItFromTheStart()
    {
        ShellRig rig;
        QVERIFY(rig.settings.writeFile(QStringLiteral("settings.json"), Damaged));
        QVERIFY(rig.start());
        runsAsForAUser(rig);
        MainWindow& window = *rig.window;
        QVERIFY(!window.settingsReady);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window, 10000));

        QLabel* problem = rig.shell->settingsProblemLabel;
        QVERIFY(problem);
        QVERIFY(problem->isVisible());
        checkProblemText(problem->text(), rig);
        const QRect area(problem->mapToGlobal(QPoint(0, 0)), problem->size());
        QTRY_VERIFY_WITH_TIMEOUT(notBlank(QGuiApplication::primaryScreen()->grabWindow(0).toImage().copy(area)), 10000);
        QVERIFY(notBlank(displayShot(QStringLiteral("1-widget-shell")).copy(area)));

        // A click on the room: nothing can be saved, so nothing connects; the text stays.
        rig.shell->refresh();
        QVERIFY(clickRoom(rig));
        QVERIFY(!window.connecting && !window.connected);
        QVERIFY(rig.udpServer().receivedOfType(QStringLiteral("connect")).isEmpty());
        window.statusBar()->showMessage(QStringLiteral("Сначала подключитесь к голосовому каналу"));
        rig.shell->refresh();
        QVERIFY(rig.shell->settingsProblemLabel->isVisible());
        QCOMPARE(rig.shell->settingsProblemLabel->text(), window.settingsProblem);
        displayShot(QStringLiteral("2-widget-shell-after-click"));

        QCOMPARE(rig.settings.readFile(QStringLiteral("settings.json")), Damaged);
        QCOMPARE(settingsFiles(rig), QStringList{QStringLiteral("settings.json")});
    }

    void pageSaysItFromTheStart()
    {
        QVERIFY2(platform::webHost().available(), "the engine's helper program is missing");
        ShellRig rig;
        rig.widgetFace = false;
        QVERIFY(rig.settings.writeFile(QStringLiteral("settings.json"), Damaged));
        QVERIFY(rig.start());
        runsAsForAUser(rig);
        MainWindow& window = *rig.window;
        window.quitApplication = [] {};
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window, 10000));
        QVERIFY(rig.shell->webView);
        PageHarness page;
        QVERIFY(page.attach(*rig.shell->webView));

        // The notice is there from the start, whole, instead of a greeting for a new member.
        const QString notice = QStringLiteral(".notice.stays");
        QVERIFY(page.waitFor(QStringLiteral("!!document.querySelector('%1')").arg(notice), 20000));
        QVERIFY(page.waitFor(QStringLiteral("!!document.querySelector('.titlebar')")));
        checkProblemText(page.eval(QStringLiteral("document.querySelector('%1 span').innerText").arg(notice)).toString(), rig);
        QVERIFY(!page.exists(QStringLiteral(".welcome")));
        QVERIFY(page.eval(QStringLiteral("(s => s.scrollHeight <= s.clientHeight + 1)(document.querySelector('%1 span'))").arg(notice))
                    .toBool());
        page.settle();
        const QRect box = page.rectOf(notice);
        const QRect area(page.input()->mapToGlobal(box.topLeft()), box.size());
        QTRY_VERIFY_WITH_TIMEOUT(notBlank(QGuiApplication::primaryScreen()->grabWindow(0).toImage().copy(area)), 10000);
        QVERIFY(notBlank(displayShot(QStringLiteral("3-page")).copy(area)));

        // It stays: a passing notice comes and goes, this one is still there, and after a reload.
        window.statusBar()->showMessage(QStringLiteral("Сначала подключитесь к голосовому каналу"));
        const QString passing = QStringLiteral("[...document.querySelectorAll('.notice')].some(n => n.textContent.includes('Сначала подключитесь'))");
        QVERIFY(page.waitFor(passing));
        QVERIFY(page.waitFor(QStringLiteral("!") + passing, 30000));
        QVERIFY(page.exists(notice));
        QVERIFY(page.reload());
        QVERIFY(page.waitFor(QStringLiteral("!!document.querySelector('%1')").arg(notice), 20000));
        QVERIFY(!page.exists(QStringLiteral(".welcome")));

        // A click on the room connects nothing; the file stays as it was.
        const qsizetype mark = page.mark();
        QVERIFY(page.click(QStringLiteral(".room[data-room=lobby] .roomJoin")));
        QVERIFY(!page.waitAction(QStringLiteral("channel"), mark).isEmpty());
        QVERIFY(!window.connecting && !window.connected);
        QVERIFY(rig.udpServer().receivedOfType(QStringLiteral("connect")).isEmpty());
        QVERIFY(page.exists(notice));
        displayShot(QStringLiteral("4-page-after-click"));
        QCOMPARE(rig.settings.readFile(QStringLiteral("settings.json")), Damaged);
        QCOMPARE(settingsFiles(rig), QStringList{QStringLiteral("settings.json")});
        QVERIFY(page.pageErrors().isEmpty());
    }
};

QUORLANE_WEB_WINDOW_TEST_MAIN(TestDamagedSettings)

#include "tst_damaged_settings.moc"
