#include "ui/user_list_widget.h"

#include "tests/support/gui_test_main.h"

#include <QContextMenuEvent>
#include <QLabel>
#include <QPointer>
#include <QSignalSpy>
#include <QTimer>
#include <QVBoxLayout>

namespace {

QLabel* badgeOf(UserVolumeRow* card)
{
    return card->findChild<QLabel*>(QStringLiteral("participantAvatar"));
}

// The cards in layout order, and whether the layout ends with its stretch.
QStringList layoutOrder(const UserListWidget& list, bool* endsWithStretch)
{
    QStringList names;
    const int count = list.layout->count();
    for (int i = 0; i < count; ++i)
        if (auto* card = qobject_cast<UserVolumeRow*>(list.layout->itemAt(i)->widget()))
            names.append(card->nickname);
    *endsWithStretch = count > 0 && list.layout->itemAt(count - 1)->spacerItem() != nullptr;
    return names;
}

void flushDeletes()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Colour in the middle of the card's left edge, where its border is drawn.
QColor borderColour(UserVolumeRow* card)
{
    return card->grab().toImage().pixelColor(0, card->height() / 2);
}

void fireSpeakingTimeout(UserVolumeRow* card)
{
    card->speakingTimer->stop();
    QVERIFY(QMetaObject::invokeMethod(card->speakingTimer, "timeout"));
}

} // namespace

class TestUserListWidget : public QObject
{
    Q_OBJECT

private slots:
    void cardShowsNameMarksAndBadge_data()
    {
        QTest::addColumn<QString>("nickname");
        QTest::addColumn<bool>("isSelf");
        QTest::addColumn<bool>("muted");
        QTest::addColumn<bool>("streaming");
        QTest::addColumn<QString>("nameLine");
        QTest::addColumn<QString>("badge");

        const QString mutedMark = QStringLiteral("  · звук выключен");
        const QString selfMark = QStringLiteral(" (вы)");
        const QString liveMark = QStringLiteral("  • В ЭФИРЕ");
        QTest::newRow("plain") << "ann" << false << false << false << "ann" << "AN";
        QTest::newRow("self") << "ann" << true << false << false << "ann" + selfMark << "AN";
        QTest::newRow("muted") << "ann" << false << true << false << "ann" + mutedMark << "AN";
        QTest::newRow("streaming") << "ann" << false << false << true << "ann" + liveMark << "AN";
        QTest::newRow("all marks in order")
            << "ann" << true << true << true << "ann" + mutedMark + selfMark + liveMark << "AN";
        QTest::newRow("one letter") << "x" << false << false << false << "x" << "X";
        QTest::newRow("markup stays text")
            << "<b>bo</b>&amp;" << false << false << true << "<b>bo</b>&amp;" + liveMark << "<B";
        QTest::newRow("emoji whole") << "🙂👩‍💻x" << false << false << false << "🙂👩‍💻x" << "🙂👩‍💻";
        QTest::newRow("letter then emoji") << "a🙂b" << false << false << false << "a🙂b" << "A🙂";
        QTest::newRow("combining accent") << "e\u0301va" << false << false << false << "e\u0301va"
                                          << "E\u0301V";
        QTest::newRow("cyrillic") << "аня" << false << true << false << "аня" + mutedMark << "АН";
    }

    // The name line is plain text in a fixed order of marks; the badge never splits a character.
    void cardShowsNameMarksAndBadge()
    {
        QFETCH(QString, nickname);
        QFETCH(bool, isSelf);
        QFETCH(bool, muted);
        QFETCH(bool, streaming);
        QFETCH(QString, nameLine);
        QFETCH(QString, badge);

        UserListWidget list;
        list.Add_User(nickname, isSelf);
        list.Set_Muted(nickname, muted);
        list.Set_Streaming(nickname, streaming);
        UserVolumeRow* card = list.row(nickname);
        QVERIFY(card);
        QCOMPARE(card->objectName(), QStringLiteral("participantCard"));
        QCOMPARE(card->parentWidget(), list.container);
        QCOMPARE(card->nameLabel->text(), nameLine);
        QCOMPARE(card->nameLabel->textFormat(), Qt::PlainText);
        QLabel* badgeLabel = badgeOf(card);
        QVERIFY(badgeLabel);
        QCOMPARE(badgeLabel->text(), badge);
        QCOMPARE(badgeLabel->textFormat(), Qt::PlainText);
        QCOMPARE(card->streaming, streaming);
        QCOMPARE(card->muted, muted);

        // Taking the marks back restores the bare name.
        list.Set_Muted(nickname, false);
        list.Set_Streaming(nickname, false);
        QCOMPARE(card->nameLabel->text(), isSelf ? nickname + selfMarkText() : nickname);
    }

    // The list stores a volume quietly and never on the own card; the card's own setter reports
    // a change as a gain, and the list relays it.
    void volumeIsStoredQuietlyAndReportedAsGain()
    {
        UserListWidget list;
        list.Add_User(QStringLiteral("ann"), false);
        list.Add_User(QStringLiteral("me"), true);
        UserVolumeRow* ann = list.row(QStringLiteral("ann"));
        UserVolumeRow* me = list.row(QStringLiteral("me"));
        QSignalSpy cardSpy(ann, &UserVolumeRow::Volume_Changed);
        QSignalSpy listSpy(&list, &UserListWidget::User_Volume_Changed);

        const QList<std::pair<int, int>> stored{{250, 200}, {-5, 0}, {150, 150}, {100, 100}};
        for (const auto& [given, kept] : stored) {
            list.Set_User_Volume_Percent(QStringLiteral("ann"), given);
            QCOMPARE(ann->Volume_Percent(), kept);
        }
        list.Set_User_Volume_Percent(QStringLiteral("me"), 30);
        list.Set_User_Volume_Percent(QStringLiteral("nobody"), 30);
        QCOMPARE(me->Volume_Percent(), 100);
        QCOMPARE(cardSpy.size(), 0);
        QCOMPARE(listSpy.size(), 0);
        QVERIFY(!ann->signalsBlocked());

        ann->Set_Volume_Percent(150);
        ann->Set_Volume_Percent(150);
        ann->Set_Volume_Percent(999);
        me->Set_Volume_Percent(50);
        QCOMPARE(listSpy.size(), 2);
        QCOMPARE(listSpy.at(0).at(0).toString(), QStringLiteral("ann"));
        QCOMPARE(listSpy.at(0).at(1).toFloat(), 1.5f);
        QCOMPARE(listSpy.at(1).at(1).toFloat(), 2.0f);
        QCOMPARE(me->Volume_Percent(), 100);
    }

    // The frame turns green on a report, stays while reports keep coming and goes when the hold
    // timer runs out; the drawn border follows the property.
    void speakingFrameFollowsReports()
    {
        UserListWidget list;
        list.resize(300, 200);
        list.Add_User(QStringLiteral("ann"), false);
        list.show();
        UserVolumeRow* card = list.row(QStringLiteral("ann"));
        const QColor idle = borderColour(card);
        QCOMPARE(idle, QColor(QStringLiteral("#3b3e49")));
        QVERIFY(!card->property("speaking").toBool());
        QVERIFY(card->speakingTimer->isSingleShot());

        list.Speaking(QStringLiteral("ann"));
        QVERIFY(card->property("speaking").toBool());
        QVERIFY(card->speakingTimer->isActive());
        QCOMPARE(card->speakingTimer->interval(), UserVolumeRow::speakingHoldMs);
        QCOMPARE(UserVolumeRow::speakingHoldMs, 350);
        QCOMPARE(borderColour(card), QColor(QStringLiteral("#3ddc97")));

        // A report while the frame is on starts the hold again.
        card->speakingTimer->stop();
        list.Speaking(QStringLiteral("ann"));
        QVERIFY(card->speakingTimer->isActive());
        QVERIFY(card->property("speaking").toBool());

        fireSpeakingTimeout(card);
        QVERIFY(!card->property("speaking").toBool());
        QCOMPARE(borderColour(card), idle);

        // And it comes back on the next report.
        list.Speaking(QStringLiteral("ann"));
        QCOMPARE(borderColour(card), QColor(QStringLiteral("#3ddc97")));

        // Reports for members without a card change nothing.
        list.Speaking(QStringLiteral("bob"));
        list.Speaking(QString());
    }

    // Cards keep the order they were added in, ahead of the stretch; a repeated or empty name
    // adds nothing; removed cards leave the record and the layout at once and are deleted later.
    void addRemoveClearAndOrder()
    {
        UserListWidget list;
        bool stretchLast = false;
        list.Clear();
        QCOMPARE(list.layout->count(), 1);

        for (const char* name : {"carl", "ann", "bob"})
            list.Add_User(QString::fromLatin1(name), false);
        list.Add_User(QStringLiteral("ann"), true);
        list.Add_User(QString(), false);
        QCOMPARE(list.rows.size(), 3);
        QVERIFY(!list.row(QStringLiteral("ann"))->isSelf);
        QCOMPARE(layoutOrder(list, &stretchLast), (QStringList{"carl", "ann", "bob"}));
        QVERIFY(stretchLast);

        QPointer<UserVolumeRow> ann = list.row(QStringLiteral("ann"));
        list.Remove_User(QStringLiteral("ann"));
        list.Remove_User(QStringLiteral("nobody"));
        QVERIFY(!list.row(QStringLiteral("ann")));
        QCOMPARE(layoutOrder(list, &stretchLast), (QStringList{"carl", "bob"}));
        QVERIFY(stretchLast);
        flushDeletes();
        QVERIFY(ann.isNull());

        list.Add_User(QStringLiteral("ann"), true);
        QCOMPARE(layoutOrder(list, &stretchLast), (QStringList{"carl", "bob", "ann"}));
        QVERIFY(list.row(QStringLiteral("ann"))->isSelf);

        list.Set_Streaming(QStringLiteral("bob"), true);
        QPointer<UserVolumeRow> bob = list.row(QStringLiteral("bob"));
        list.Clear();
        QVERIFY(list.rows.isEmpty());
        QCOMPARE(list.layout->count(), 1);
        QVERIFY(list.layout->itemAt(0)->spacerItem());
        flushDeletes();
        QVERIFY(bob.isNull());
        QVERIFY(list.container->findChildren<UserVolumeRow*>().isEmpty());

        // A member who comes back gets a fresh card without the old marks.
        list.Add_User(QStringLiteral("bob"), false);
        QVERIFY(!list.row(QStringLiteral("bob"))->streaming);
    }

    // A right click asks for the menu with the nickname, the streaming mark and the click in
    // screen coordinates.
    void contextMenuCarriesNicknameStreamingAndScreenPosition_data()
    {
        QTest::addColumn<QString>("nickname");
        QTest::addColumn<bool>("streaming");
        QTest::newRow("streaming") << QStringLiteral("ann") << true;
        QTest::newRow("not streaming") << QStringLiteral("bob") << false;
        QTest::newRow("markup") << QStringLiteral("<i>x</i>") << true;
    }

    void contextMenuCarriesNicknameStreamingAndScreenPosition()
    {
        QFETCH(QString, nickname);
        QFETCH(bool, streaming);

        UserListWidget list;
        list.resize(300, 300);
        list.move(40, 60);
        list.Add_User(QStringLiteral("first"), false);
        list.Add_User(nickname, false);
        list.Set_Streaming(nickname, streaming);
        list.show();
        QVERIFY(QTest::qWaitForWindowExposed(&list));
        UserVolumeRow* card = list.row(nickname);
        QSignalSpy spy(&list, &UserListWidget::User_Context_Menu);

        const QPoint at(7, 9);
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, card->mapToGlobal(at));
        QApplication::sendEvent(card, &event);
        QCOMPARE(spy.size(), 1);
        QCOMPARE(spy.at(0).at(0).toString(), nickname);
        QCOMPARE(spy.at(0).at(1).toBool(), streaming);
        QCOMPARE(spy.at(0).at(2).toPoint(), card->mapToGlobal(at));
        QVERIFY(card->mapToGlobal(at) != at);
    }

private:
    static QString selfMarkText() { return QStringLiteral(" (вы)"); }
};

QUORLANE_GUI_TEST_MAIN(TestUserListWidget)
#include "tst_user_list_widget.moc"
