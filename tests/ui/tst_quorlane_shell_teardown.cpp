// The window destroyed while watching and while streaming: the shell lets go of the keep-awake
// request first, once, while the controller still exists; then the controller goes. The test
// script runs this under LeakSanitizer too. And bad input: names and avatars of every odd kind,
// ten thousand members.
#include "tests/ui/shell_rig.h"

#include "tests/support/gui_test_main.h"
#include "tests/support/test_images.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QTimer>

using namespace testsupport;

namespace {

// A PNG whose header claims 60000x60000 (its checksum no longer matches either).
QByteArray hugeHeaderPng()
{
    QByteArray bytes = solidPng({8, 8}, Qt::magenta);
    const char huge[] = {0, 0, char(0xea), 0x60};
    for (int i = 0; i < 4; ++i) {
        bytes[16 + i] = huge[i];
        bytes[20 + i] = huge[i];
    }
    return bytes;
}

// Destroys the window: the keep-awake request goes once, while the controller still exists, and
// the controller goes after it.
void destroyAndCheckRelease(ShellRig& rig)
{
    QPointer<Pellwick_Controller> controller = rig.controller;
    bool controllerAliveAtRelease = false;
    rig.awake->onRelease = [&] { controllerAliveAtRelease = !controller.isNull(); };
    rig.window.reset();
    QVERIFY(!controller);
    QCOMPARE(rig.awake->releaseCalls, 1);
    QVERIFY(controllerAliveAtRelease);
    QVERIFY(!rig.awake->held);
}

// The members as the test sets them: nothing the chat server sends later (roster polls, rooms)
// changes the window any more.
void setMembers(ShellRig& rig, const QStringList& names)
{
    QObject::disconnect(rig.window->chatClient, nullptr, rig.window.get(), nullptr);
    rig.window->members.clear();
    for (const QString& name : names)
        rig.window->members.insert(name);
}

} // namespace

class TestQuorlaneShellTeardown : public QObject
{
    Q_OBJECT

private slots:
    void destroyedWhileWatching()
    {
        ShellRig rig;
        QVERIFY(rig.start());
        QVERIFY(rig.connectAs(QStringLiteral("ann")));
        rig.udp->addScriptedMember(scripted(QStringLiteral("bob")));
        rig.udp->startScriptedStream(QStringLiteral("bob"), QStringLiteral("s1"));
        QVERIFY(QTest::qWaitFor(
            [&] {
                UserVolumeRow* row = rig.window->userList->rows.value(QStringLiteral("bob"));
                return row && row->streaming;
            },
            10000));
        rig.shell->refresh();
        rig.card(QStringLiteral("bob"))->openButton->click();
        rig.shell->refresh();
        QVERIFY(rig.shell->keepAwake);

        destroyAndCheckRelease(rig);
    }

    void destroyedWhileStreaming()
    {
        ShellRig rig;
        QVERIFY(rig.start(false, {}, true));
        rig.window->show();
        QVERIFY(rig.connectAs(QStringLiteral("ann")));
        QTimer::singleShot(0, [] {
            if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget()))
                dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
        });
        rig.shell->refresh();
        rig.shell->shareButton->click();
        QVERIFY(rig.controller->localStreaming);
        QVERIFY(QTest::qWaitFor(
            [&] {
                rig.shell->refresh();
                QuorlaneStreamCard* own = rig.card(QStringLiteral("ann"));
                return own && own->view->property("frameRevision").toInt() > 2;
            },
            20000));
        QVERIFY(rig.shell->keepAwake);

        destroyAndCheckRelease(rig);
    }

    // Names are shown as they are, never as markup, and every odd one gets its own row.
    void oddNicknames()
    {
        ShellRig rig;
        QVERIFY(rig.start());
        const QStringList names{QStringLiteral("<b>bold</b>&amp;"),
                                QStringLiteral("مرحبا"),
                                QStringLiteral("a\u200Bb\u200D"),
                                QStringLiteral("🙂👩‍💻"),
                                QStringLiteral("Ann"),
                                QStringLiteral("ann"),
                                QStringLiteral("line\nbreak"),
                                QStringLiteral("pipe|name"),
                                QStringLiteral("tester"),
                                QStringLiteral("Tester")};
        rig.nickField()->setText(QStringLiteral("tester"));
        setMembers(rig, names);
        for (const QString& name : names)
            rig.window->userList->Add_User(name, name == QStringLiteral("tester"));
        rig.window->userList->Set_Streaming(QStringLiteral("<b>bold</b>&amp;"), true);
        rig.shell->refresh();
        const QStringList rows = rig.roomRows();
        QCOMPARE(rows.size(), names.size());
        QCOMPARE(QSet<QString>(rows.begin(), rows.end()), QSet<QString>(names.begin(), names.end()));
        for (const QString& name : names) {
            bool shown = false;
            for (QLabel* label : rig.shell->roomsPage->findChildren<QLabel*>())
                if (label->toolTip() == name) {
                    QCOMPARE(label->textFormat(), Qt::PlainText);
                    shown = label->text() == rig.window->userLabel(name);
                }
            QVERIFY2(shown, qPrintable(name));
        }
        // Only the exact own name is "это вы"; its case twin is another member.
        QCOMPARE(rig.roomsLabels(QStringLiteral("muted")).count(QStringLiteral("это вы")), 1);
        QVERIFY(rig.card(QStringLiteral("<b>bold</b>&amp;")));
        // A stable order between case twins: no rebuild when nothing changed.
        const int rebuilds = rig.shell->roomsRebuilds;
        for (int pass = 0; pass < 5; ++pass)
            rig.shell->refresh();
        QCOMPARE(rig.shell->roomsRebuilds, rebuilds);
    }

    // Names holding the separators can no longer make two different rooms lists sign alike.
    void separatorsInNamesStillChangeTheList()
    {
        ShellRig rig;
        QVERIFY(rig.start());
        setMembers(rig, {QStringLiteral("a\nb")});
        rig.shell->refresh();
        QCOMPARE(rig.roomRows(), QStringList{QStringLiteral("a\nb")});
        setMembers(rig, {QStringLiteral("a"), QStringLiteral("b")});
        rig.shell->refresh();
        QCOMPARE(rig.roomRows(), (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
        setMembers(rig, {QStringLiteral("x|"), QStringLiteral("y")});
        const QString first = rig.shell->roomsSignature({QStringLiteral("x|"), QStringLiteral("y")}, {});
        const QString second = rig.shell->roomsSignature({QStringLiteral("x")}, {QStringLiteral("y")});
        QVERIFY(first != second);
    }

    void avatarsThatCannotBeShownLeaveTheInitials_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("picture");
        QByteArray bigGif("GIF89a");
        bigGif.append(QByteArray(200 * 1024, 'x'));
        QTest::newRow("missing") << QByteArray("missing") << false;
        QTest::newRow("empty") << QByteArray() << false;
        QTest::newRow("corrupt") << QByteArray("\x89PNG\r\n\x1a\n garbage") << false;
        QTest::newRow("200 KiB GIF") << bigGif << false;
        QTest::newRow("60000x60000 header") << hugeHeaderPng() << false;
        QTest::newRow("129x129 PNG") << solidPng({129, 129}, Qt::magenta) << false;
        QTest::newRow("128x128 PNG") << solidPng({128, 128}, Qt::magenta) << true;
    }

    void avatarsThatCannotBeShownLeaveTheInitials()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, picture);
        ShellRig rig;
        QVERIFY(rig.start());
        setMembers(rig, {QStringLiteral("bob")});
        if (bytes != "missing")
            rig.window->avatars.insert(QStringLiteral("bob"), bytes);
        rig.shell->refresh();
        QLabel* avatar = rig.avatarOf(QStringLiteral("bob"));
        QVERIFY(avatar);
        QCOMPARE(!avatar->pixmap().isNull(), picture);
        if (!picture)
            QCOMPARE(avatar->text(), QStringLiteral("BO"));
    }

    // Ten thousand members: one rebuild per change, and the sweep still asks for eight at most.
    void tenThousandMembers()
    {
        ShellRig rig;
        QVERIFY(rig.start());
        QStringList names;
        for (int i = 0; i < 10000; ++i)
            names.append(QStringLiteral("member%1").arg(i));
        QVERIFY(rig.waitForChatReady());
        setMembers(rig, names);
        rig.shell->profileSweep();
        rig.shell->profileSweep();
        QVERIFY(rig.chat.waitForCount(QStringLiteral("profile"), 16));
        QTest::qWait(50);
        QCOMPARE(rig.chat.countOf(QStringLiteral("profile")), 16);

        const int before = rig.shell->roomsRebuilds;
        QElapsedTimer took;
        took.start();
        rig.shell->refresh();
        qInfo("rebuild of 10000 rows: %lld ms", took.restart());
        QCoreApplication::processEvents();
        rig.shell->refresh();
        QCOMPARE(rig.shell->roomsRebuilds, before + 1);
        QCOMPARE(rig.roomRows().size(), 10000);
        rig.window->members.insert(QStringLiteral("one more"));
        rig.shell->refresh();
        QCoreApplication::processEvents();
        rig.shell->refresh();
        QCOMPARE(rig.shell->roomsRebuilds, before + 2);
        QCOMPARE(rig.roomRows().size(), 10001);
        // The event loop runs between passes in the client: let it delete the replaced rows.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
        rig.window.reset();
    }
};

QUORLANE_GUI_TEST_MAIN(TestQuorlaneShellTeardown)
#include "tst_quorlane_shell_teardown.moc"
