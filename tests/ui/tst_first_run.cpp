// A new member's first run, as he walks it: no settings file, the widget shell as the face; the
// profile button, the nickname typed into the dialog, Save, a click on the room, and the client
// registers its profile once and connects. Driven by XTest on a display of its own (Xvfb and
// openbox) against the fake chat and voice servers; every step leaves a screenshot under the
// build tree.
#include "chat/chat_client.h"
#include "session/pellwick_controller.h"
#include "ui/mainwindow.h"
#include "ui/quorlane_shell.h"

#include "tests/support/modal_wait.h"
#include "tests/support/private_display_main.h"
#include "tests/support/xtest_keys.h"
#include "tests/ui/shell_rig.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QSet>
#include <QDir>
#include <QJsonDocument>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include <functional>

using namespace testsupport;

namespace {

// Saves the display as it is now under the build tree and says where; false for a blank picture.
bool screenshot(const QString& name)
{
    const QImage picture = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/screenshots/first_run");
    QDir().mkpath(folder);
    const QString path = folder + QLatin1Char('/') + name + QStringLiteral(".png");
    picture.save(path);
    qInfo("screenshot: %s", qPrintable(path));
    QSet<QRgb> colours;
    for (int y = 0; y < picture.height(); y += 7)
        for (int x = 0; x < picture.width(); x += 7)
            colours.insert(picture.pixel(x, y));
    return colours.size() >= 16;
}

// Waits until `widget` has painted what it holds now: the screen shows what the test saw.
bool painted(QWidget* widget)
{
    struct PaintWatch : QObject
    {
        QWidget* watched = nullptr;
        bool seen = false;
        bool eventFilter(QObject* object, QEvent* event) override
        {
            seen = seen || (object == watched && event->type() == QEvent::Paint);
            return false;
        }
    } watch;
    watch.watched = widget;
    widget->installEventFilter(&watch);
    widget->update();
    // The paint's flush to the X server ends before the next turn of the loop that saw it.
    const bool done = QTest::qWaitFor([&] { return watch.seen; }, 10000);
    QCoreApplication::processEvents();
    widget->removeEventFilter(&watch);
    return done;
}

// Clicks the middle of a widget through the X server, as the user's mouse does.
void click(QWidget* widget)
{
    const QPoint centre = widget->mapToGlobal(widget->rect().center());
    xtestClick(privateDisplay()->name(), centre.x(), centre.y());
}

// The current room's entry in the shell's list once the list has settled: the profile change
// rebuilds the list, and a page just built is shown from the event loop.
QPushButton* settledRoomButton(ShellRig& rig)
{
    rig.shell->refresh();
    QPushButton* room = nullptr;
    (void)QTest::qWaitFor([&] {
        const QList<QPushButton*> rooms = rig.roomsButtons(QStringLiteral("channel"));
        room = rooms.isEmpty() ? nullptr : rooms.first();
        return room && room->isVisible();
    }, 10000);
    return room;
}

} // namespace

class TestFirstRun : public QObject
{
    Q_OBJECT

private slots:
    void newMemberSetsANicknameAndConnects()
    {
        if (!privateDisplay())
            QSKIP("no private display");
        ShellRig rig;
        QVERIFY(rig.startServers());
        QVERIFY(rig.settings.files().isEmpty());
        QVERIFY(rig.openWindow(false, {}, true));
        MainWindow& window = *rig.window;
        QuorlaneShell& shell = *rig.shell;
        // The shell runs as it runs for a user.
        shell.refreshTimer->start(300);
        shell.profileTimer->start(1500);

        // A fresh profile: its identity is made and saved at once.
        const QJsonObject saved = QJsonDocument::fromJson(rig.settings.readFile(QStringLiteral("settings.json"))).object();
        QCOMPARE(saved.value("profileId").toString().size(), 36);
        QCOMPARE(saved.value("profileSecret").toString().size(), 72);
        QCOMPARE(saved.value("nickname").toString(), QString());

        // The display is 1280 x 720: the user gives the window the whole screen.
        window.showMaximized();
        QVERIFY(QTest::qWaitForWindowExposed(&window, 10000));
        QTRY_VERIFY_WITH_TIMEOUT(window.isActiveWindow(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(QGuiApplication::primaryScreen()->availableGeometry().contains(
                                     shell.profileButton->mapToGlobal(shell.profileButton->rect().center())), 10000);
        QVERIFY(rig.waitForChatReady());
        QTRY_COMPARE_WITH_TIMEOUT(window.roomName, QStringLiteral("Лобби"), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!rig.roomsButtons(QStringLiteral("channel")).isEmpty(), 10000);
        QCOMPARE(shell.profileButton->text(), QStringLiteral("Профиль"));
        QVERIFY(screenshot(QStringLiteral("1-start")));

        // The profile button opens "Мой профиль"; the name is typed in and saved.
        QString typed;
        bool shotsBlank = false;
        whenModalShows(&window, [&](QDialog* dialog) {
            QCOMPARE(dialog->windowTitle(), QStringLiteral("Мой профиль"));
            auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("profileNickname"));
            QVERIFY(name);
            QTRY_VERIFY_WITH_TIMEOUT(dialog->isActiveWindow() && name->hasFocus(), 10000);
            shotsBlank = shotsBlank || !screenshot(QStringLiteral("2-profile-dialog"));
            QVERIFY(xtestType(privateDisplay()->name(), QStringLiteral("аня")));
            QTRY_COMPARE_WITH_TIMEOUT(name->text(), QStringLiteral("аня"), 10000);
            typed = name->text();
            QVERIFY(painted(name));
            shotsBlank = shotsBlank || !screenshot(QStringLiteral("3-nickname-typed"));
            click(dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Save));
            QTRY_VERIFY_WITH_TIMEOUT(!dialog->isVisible(), 10000);
        });
        click(shell.profileButton);
        QTRY_COMPARE_WITH_TIMEOUT(rig.nickField()->text(), QStringLiteral("аня"), 20000);
        QCOMPARE(typed, QStringLiteral("аня"));
        QVERIFY(!shotsBlank);
        QTRY_COMPARE_WITH_TIMEOUT(shell.profileButton->text(), QStringLiteral("аня"), 5000);
        QVERIFY(painted(&window));
        QVERIFY(screenshot(QStringLiteral("4-profile-saved")));
        // Saved before anything was sent: a restart keeps the name.
        QCOMPARE(QJsonDocument::fromJson(rig.settings.readFile(QStringLiteral("settings.json"))).object().value("nickname"),
                 QJsonValue(QStringLiteral("аня")));
        QCOMPARE(rig.chat.countOf(QStringLiteral("profile_register")), 0);

        // A click on the room: the profile is registered once, then the voice server hears "connect".
        QPushButton* room = settledRoomButton(rig);
        QVERIFY(room);
        QVERIFY(room->isChecked());
        click(room);
        QVERIFY(rig.chat.waitForCount(QStringLiteral("profile_register"), 1, 10000));
        QVERIFY(rig.udpServer().waitForCount(QStringLiteral("connect"), 1, 10000));
        QTRY_VERIFY_WITH_TIMEOUT(window.connected, 10000);
        const QJsonObject registration = rig.chat.lastOf(QStringLiteral("profile_register"));
        QCOMPARE(registration.value("nickname").toString(), QStringLiteral("аня"));
        QCOMPARE(registration.value("profile_id").toString(), window.profileId);
        const QJsonObject connect = rig.udpServer().lastOf(QStringLiteral("connect"));
        QCOMPARE(connect.value("nickname").toString(), QStringLiteral("аня"));
        QCOMPARE(connect.value("profile_id").toString(), window.profileId);
        QTRY_COMPARE_WITH_TIMEOUT(rig.roomsLabels(QStringLiteral("muted")).value(0), QStringLiteral("Вы подключены"), 5000);
        QVERIFY(painted(&window));
        QVERIFY(screenshot(QStringLiteral("5-connected")));
        QCOMPARE(rig.chat.countOf(QStringLiteral("profile_register")), 1);
        // One attempt: the client resends its "connect" until answered, always with the same id.
        QSet<QString> attempts;
        for (const auto& received : rig.udpServer().receivedOfType(QStringLiteral("connect")))
            attempts.insert(received.message.value(QLatin1String("request_id")).toString());
        QCOMPARE(attempts.size(), 1);
    }

    // The nickname rule's message reaches the shell's status line when the name is missing.
    void withoutANicknameTheShellSaysWhy()
    {
        if (!privateDisplay())
            QSKIP("no private display");
        ShellRig rig;
        QVERIFY(rig.startServers());
        QVERIFY(rig.openWindow(false, {}, true));
        rig.shell->refreshTimer->start(300);
        rig.window->showMaximized();
        QVERIFY(QTest::qWaitForWindowExposed(rig.window.get(), 10000));
        QVERIFY(rig.waitForChatReady());
        QTRY_VERIFY_WITH_TIMEOUT(!rig.roomsButtons(QStringLiteral("channel")).isEmpty(), 10000);
        QPushButton* room = settledRoomButton(rig);
        QVERIFY(room);
        click(room);
        QTRY_COMPARE_WITH_TIMEOUT(rig.shell->statusLabel->text(),
                                  QStringLiteral("Никнейм: 1–32 символа без пробелов и управляющих знаков"), 10000);
        QVERIFY(rig.shell->statusLabel->isVisible());
        QVERIFY(!rig.window->connecting);
        QCOMPARE(rig.chat.countOf(QStringLiteral("profile_register")), 0);
        QVERIFY(painted(rig.window.get()));
        QVERIFY(screenshot(QStringLiteral("6-nickname-missing")));
    }
};

QUORLANE_PRIVATE_DISPLAY_TEST_MAIN(TestFirstRun, false)
#include "tst_first_run.moc"
