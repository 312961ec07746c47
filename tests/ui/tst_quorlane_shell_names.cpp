// Names in the widget shell as the server gives them: the room's real name in the composer once
// the rooms list has it, an "&" of a room's or a member's name shown as itself on the shell's
// buttons (never a keyboard shortcut), and no "go to new messages" for a message that arrives in
// view.
#include "tests/ui/shell_rig.h"

#include "chat/chat_view.h"

#include "tests/support/gui_test_main.h"

#include <QKeySequence>
#include <QLineEdit>

using namespace testsupport;

class TestQuorlaneShellNames : public QObject
{
    Q_OBJECT

private slots:
    void namesShowAsTheServerGivesThem()
    {
        ShellRig rig;
        rig.chat.rooms = QJsonArray{QJsonObject{{"id", "lobby"}, {"name", "Лобби"}}, QJsonObject{{"id", "rnd"}, {"name", "R&D"}}};
        QVERIFY(rig.start());
        rig.window->show();
        QVERIFY(QTest::qWaitForWindowExposed(rig.window.get()));
        QVERIFY(rig.connectAs(QStringLiteral("Tom&Jerry")));
        QVERIFY(rig.waitForChatReady());
        QTRY_COMPARE(rig.window->roomButtons.size(), qsizetype(2));

        ChatView* chat = rig.window->chatView;
        QCOMPARE(rig.window->roomName, QStringLiteral("Лобби"));
        QCOMPARE(chat->inputEdit->placeholderText(), QStringLiteral("Написать в #Лобби"));

        rig.shell->refresh();
        QStringList shown;
        for (QPushButton* channel : rig.roomsButtons(QStringLiteral("channel"))) {
            shown << channel->text();
            QVERIFY2(QKeySequence::mnemonic(channel->text()).isEmpty(), qPrintable(channel->text()));
        }
        QVERIFY2(shown.contains(QStringLiteral("♬  R&&D")), qPrintable(shown.join(u'|')));
        QCOMPARE(rig.shell->profileButton->text(), QStringLiteral("Tom&&Jerry"));
        QVERIFY(QKeySequence::mnemonic(rig.shell->profileButton->text()).isEmpty());
        // The keys a shortcut would have taken do nothing: the member stays in his room.
        QTest::keyClick(rig.window.get(), Qt::Key_D, Qt::AltModifier);
        QTest::keyClick(rig.window.get(), Qt::Key_J, Qt::AltModifier);
        QCoreApplication::processEvents();
        QCOMPARE(rig.window->roomId, QStringLiteral("lobby"));

        // A message that arrives while the panel shows the end of the conversation is seen.
        QVERIFY(chat->isVisible());
        rig.chat.postMessage(QStringLiteral("lobby"), QStringLiteral("bob"), QStringLiteral("привет"));
        QTRY_VERIFY(!chat->store.isEmpty());
        QVERIFY(chat->unreadButton->isHidden());
        QCOMPARE(chat->firstUnread, qint64(0));
    }
};

QUORLANE_GUI_TEST_MAIN(TestQuorlaneShellNames)
#include "tst_quorlane_shell_names.moc"
