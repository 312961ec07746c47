// Names in the widget shell as the server gives them: the room's real name in the composer once
// the rooms list has it, an "&" of a room's or a member's name shown as itself on the shell's
// buttons (never a keyboard shortcut), and no "go to new messages" for a message that arrives in
// view. Counts read as Russian says them (1 участник, 2 участника, 5 участников), and every
// character the shell shows is in a font of the system, the stream card's information button
// drawn whole on the screen.
#include "tests/ui/shell_rig.h"

#include "chat/chat_view.h"

#include "tests/support/private_display_main.h"

#include "ui/quorlane_shell_cards.h"
#include "ui/quorlane_shell_toolkit.h"

#include "tests/support/screenshots.h"

#include <QAbstractButton>
#include <QFontMetrics>
#include <QKeySequence>
#include <QLineEdit>
#include <QScreen>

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

    // The room's heading counts the members in the room, as they come.
    void roomTitleCountsInRussian()
    {
        const QList<std::pair<int, QString>> cases{{1, "1 участник"},   {2, "2 участника"},   {4, "4 участника"},
                                                   {5, "5 участников"}, {11, "11 участников"}, {12, "12 участников"},
                                                   {21, "21 участник"}, {22, "22 участника"}, {25, "25 участников"}};
        ShellRig rig;
        QVERIFY(rig.start());
        rig.window->show();
        QVERIFY(QTest::qWaitForWindowExposed(rig.window.get()));
        QVERIFY(rig.connectAs(QStringLiteral("ann")));
        int members = 1;
        for (const auto& [count, words] : cases) {
            for (; members < count; ++members)
                rig.udp->addScriptedMember(scripted(QStringLiteral("member%1").arg(members, 3, 10, QLatin1Char('0'))));
            const QString expected = rig.window->roomName + QStringLiteral(" · ") + words;
            // The shell's pass runs on the rig's clock: run by hand.
            QVERIFY2(QTest::qWaitFor([&] {
                         rig.shell->refresh();
                         return rig.shell->roomTitle->text() == expected;
                     }, 20000),
                     qPrintable(rig.shell->roomTitle->text() + QStringLiteral(" / ") + expected));
            QVERIFY(rig.shell->roomTitle->isVisible());
        }
        // The same rule for any other noun the shell counts.
        QCOMPARE(countText(0, QStringLiteral("файл"), QStringLiteral("файла"), QStringLiteral("файлов")), QStringLiteral("0 файлов"));
        QCOMPARE(countText(1013, QStringLiteral("файл"), QStringLiteral("файла"), QStringLiteral("файлов")), QStringLiteral("1013 файлов"));
        QCOMPARE(countText(1023, QStringLiteral("файл"), QStringLiteral("файла"), QStringLiteral("файлов")), QStringLiteral("1023 файла"));
    }

    // What the shell and a stream card show on their buttons and labels is drawn by a font of the
    // system (no empty boxes), and the card's information mark is on the screen: its ring and its
    // letter, with the ring's inside left clear, as a grab of the whole display shows.
    void everyCharacterShowsAndTheInformationMarkIsDrawn()
    {
        ShellRig rig;
        rig.chat.rooms = QJsonArray{QJsonObject{{"id", "lobby"}, {"name", "Лобби"}}};
        QVERIFY(rig.start());
        rig.window->show();
        QVERIFY(QTest::qWaitForWindowExposed(rig.window.get()));
        QVERIFY(rig.connectAs(QStringLiteral("ann")));
        // bob streams: his card shows in the shell's column.
        rig.udp->addScriptedMember(scripted(QStringLiteral("bob")));
        rig.udp->startScriptedStream(QStringLiteral("bob"), QStringLiteral("s-bob"));
        QVERIFY(QTest::qWaitFor([&] {
            rig.shell->refresh();
            return rig.card(QStringLiteral("bob")) && rig.card(QStringLiteral("bob"))->isVisible();
        }, 15000));
        QuorlaneStreamCard& card = *rig.card(QStringLiteral("bob"));

        QStringList missing;
        auto check = [&missing](QWidget* root) {
            QList<QWidget*> widgets = root->findChildren<QWidget*>();
            widgets.prepend(root);
            for (QWidget* widget : widgets) {
                QString text;
                if (auto* control = qobject_cast<QAbstractButton*>(widget))
                    text = control->text();
                else if (auto* shown = qobject_cast<QLabel*>(widget))
                    text = shown->text();
                if (text.isEmpty() || !widget->isVisible())
                    continue;
                const QFontMetrics metrics(widget->font());
                for (const char32_t c : text.toUcs4())
                    if (c > U' ' && !metrics.inFontUcs4(c))
                        missing << QStringLiteral("U+%1 in %2").arg(quint32(c), 4, 16, QLatin1Char('0')).arg(text);
            }
        };
        rig.shell->refresh();
        check(rig.window.get());
        QVERIFY2(missing.isEmpty(), qPrintable(missing.join(QStringLiteral("; "))));

        auto* info = card.findChild<QPushButton*>(QStringLiteral("streamInfo"));
        QVERIFY(info && info->isVisible());
        QCOMPARE(info->toolTip(), QStringLiteral("Информация о трансляции"));
        const QRect mark(info->mapToGlobal(info->rect().center() - QPoint(10, 10)), QSize(20, 20));
        QImage display;
        auto light = [&display](QPoint at) { return qGray(display.pixel(at)) > 110; };
        // A frame or more after the window shows, the display has it.
        QVERIFY(QTest::qWaitFor([&] {
            display = QGuiApplication::primaryScreen()->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32);
            const QPoint c = mark.center() + QPoint(1, 1);
            int ring = 0;
            for (const QPoint& side : {QPoint(-9, 0), QPoint(9, 0), QPoint(0, -9), QPoint(0, 9)})
                for (int step = -2; step <= 2; ++step) {
                    const QPoint at = c + side + (side.x() ? QPoint(step, 0) : QPoint(0, step));
                    if (light(at)) {
                        ++ring;
                        break;
                    }
                }
            // The letter's stem in the middle, and clear space beside it inside the ring.
            bool stem = false;
            for (int dy = 1; dy <= 5; ++dy)
                stem = stem || light(c + QPoint(0, dy)) || light(c + QPoint(-1, dy));
            const bool clear = !light(c + QPoint(-5, 2)) && !light(c + QPoint(5, 2));
            return ring == 4 && stem && clear;
        }, 10000));
        QVERIFY(notBlank(display.copy(QRect(card.mapToGlobal(QPoint(0, 0)), card.size()))));
        display.copy(mark.adjusted(-6, -6, 6, 6)).save(QCoreApplication::applicationDirPath() + QStringLiteral("/shell_info_mark.png"));
        display.save(QCoreApplication::applicationDirPath() + QStringLiteral("/shell_display.png"));
    }
};

// On a display of its own: the grab of the whole display sees no other test's window.
QUORLANE_PRIVATE_DISPLAY_TEST_MAIN(TestQuorlaneShellNames, false)
#include "tst_quorlane_shell_names.moc"
