// Identities and per-user preferences: profile ids learnt from the servers, the volume, mute and
// alias kept per profile id, profile replies, the user menu's alias, mute and volume, and the
// edit of one's own profile with its dialog; every one of them fed input of the wrong shape.
#include "chat/chat_client.h"
#include "chat/chat_view.h"
#include "session/pellwick_controller.h"
#include "ui/avatar_crop.h"
#include "ui/mainwindow.h"
#include "ui/user_list_widget.h"

#include "tests/support/gui_test_main.h"
#include "tests/support/temp_folders.h"
#include "tests/support/modal_wait.h"
#include "tests/support/test_images.h"
#include "tests/ui/window_session.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QInputDialog>
#include <QJsonDocument>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QSoundEffect>
#include <QTimer>
#include <QWidgetAction>

#include <functional>
#include <sys/stat.h>

using namespace testsupport;

namespace {

// A well-formed, non-null UUID that the tests use as bob's profile id. Preferences, aliases and
// identities are looked up by it, so it has to stay a UUID the window accepts, or the tests that
// apply it would see their input ignored.
const QString bobId = QStringLiteral("6f1c1e4e-2a8b-4d0c-9a51-1b7c0e9d2f11");
// One character outside the basic plane. It is four bytes in UTF-8 but two code units in a
// QString, so a cut by length can fall between its halves, and emoji.left(1) is a lone surrogate.
const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");

// Opens the user menu for `nickname` and runs `work` on it; the menu is closed afterwards.
void withUserMenu(MainWindow& window, const QString& nickname, std::function<void(QMenu*)> work)
{
    // The handler is set up before the menu is opened so that it is there when the menu appears.
    // It holds its own copy of `work`, and closes the menu only after `work` has returned, so
    // `work` may open a further dialog from a menu that is still up.
    onNextModal([work](QWidget* shown) {
        auto* menu = qobject_cast<QMenu*>(shown);
        QVERIFY(menu);
        work(menu);
        menu->close();
    });
    window.showUserContextMenu(nickname, false, QPoint(50, 50));
}

// Matches the whole visible text, including a trailing ellipsis, and gives null when no action
// carries it. Callers use the result straight away, so the text they pass must be exactly the
// menu's.
QAction* actionOf(QMenu* menu, const QString& text)
{
    for (QAction* action : menu->actions())
        if (action->text() == text)
            return action;
    return nullptr;
}

// Looks only into the first QWidgetAction of the menu and returns what it finds there, which may
// be null. A widget action placed before the volume one would therefore hide the slider from the
// tests.
QSlider* sliderOf(QMenu* menu)
{
    for (QAction* action : menu->actions())
        if (auto* box = qobject_cast<QWidgetAction*>(action))
            return box->defaultWidget()->findChild<QSlider*>(QStringLiteral("userVolumeSlider"));
    return nullptr;
}

} // namespace

// Each test starts a WindowSession of its own, so no preference, alias or mute carries over from
// one test or data row to the next. The tests set and read the window's fields directly and call
// its slots or emit the signals of its controller and chat client. Qt Test pairs a function with
// the rows of the one that has the same name plus "_data".
class TestMainWindowIdentity : public QObject
{
    Q_OBJECT

private slots:
    // A stored preference follows the profile id to whatever nickname now carries it.
    void identityBringsTheStoredPreference()
    {
        WindowSession w;
        QVERIFY(w.start());
        MainWindow& window = *w.window;
        QVERIFY(w.connectAs(QStringLiteral("ann")));
        // Both maps are filled under the profile id before any nickname is known for it. The join
        // below brings in "bobby" without an id, and only applyUserIdentity ties the two together.
        window.profilePreferences.insert(bobId, QJsonObject{{"volume", 80}, {"muted", true}});
        window.userAliases.insert(bobId, QStringLiteral("Боб"));
        window.onUserJoined(QStringLiteral("bobby"));
        // The spy starts after the join, so the count below covers only what applying the identity
        // sends.
        QSignalSpy gains(w.controller, &Pellwick_Controller::SetUserGain);
        window.applyUserIdentity(QStringLiteral("bobby"), bobId);
        QCOMPARE(window.userVolumes.value(QStringLiteral("bobby")), 80);
        QVERIFY(window.mutedUsers.contains(QStringLiteral("bobby")));
        QCOMPARE(gains.size(), 1);
        // Muting sends gain 0 but leaves the volume at 80, which is what a later unmute needs. The
        // extra parentheses around the list keep its commas from being read as further macro
        // arguments.
        QCOMPARE(gains.first(), (QList<QVariant>{QStringLiteral("bobby"), 0.0f}));
        QVERIFY(window.userList->row(QStringLiteral("bobby"))->muted);
        QCOMPARE(window.userList->row(QStringLiteral("bobby"))->Volume_Percent(), 80);
        QCOMPARE(window.chatView->aliases.value(QStringLiteral("bobby")), QStringLiteral("Боб"));
        QCOMPARE(window.userLabel(QStringLiteral("bobby")), QStringLiteral("bobby (Боб)"));
        // The same identity again changes nothing and sends nothing.
        window.applyUserIdentity(QStringLiteral("bobby"), bobId);
        QCOMPARE(gains.size(), 1);
    }

    void preferencesOfTheWrongShape_data()
    {
        // The columns hold the stored value and what must come of it. An unusable volume falls
        // back to 100 and a number is brought into 0 to 200, so 1e9 gives 200 and -5 gives 0. Each
        // field is judged alone: with "muted" as text the volume of 50 still counts and only the
        // mute is dropped.
        QTest::addColumn<QJsonValue>("preference");
        QTest::addColumn<int>("volume");
        QTest::addColumn<bool>("muted");
        QTest::newRow("volume as text") << QJsonValue(QJsonObject{{"volume", "abc"}}) << 100 << false;
        QTest::newRow("volume 10^9") << QJsonValue(QJsonObject{{"volume", 1e9}}) << 200 << false;
        QTest::newRow("volume -5") << QJsonValue(QJsonObject{{"volume", -5}}) << 0 << false;
        QTest::newRow("muted as text") << QJsonValue(QJsonObject{{"volume", 50}, {"muted", "yes"}}) << 50 << false;
        QTest::newRow("not an object") << QJsonValue(QStringLiteral("loud")) << 100 << false;
        QTest::newRow("both") << QJsonValue(QJsonObject{{"volume", 120}, {"muted", true}}) << 120 << true;
    }

    void preferencesOfTheWrongShape()
    {
        QFETCH(QJsonValue, preference);
        QFETCH(int, volume);
        QFETCH(bool, muted);
        WindowSession w;
        QVERIFY(w.start());
        // The value goes into the map unchecked, so the checking has to happen when the identity
        // is applied. Bob never joins here: volume and mute are kept by nickname even for someone
        // who is not in the list.
        w.window->profilePreferences.insert(bobId, preference);
        w.window->applyUserIdentity(QStringLiteral("bob"), bobId);
        QCOMPARE(w.window->userVolumes.value(QStringLiteral("bob")), volume);
        QCOMPARE(w.window->mutedUsers.contains(QStringLiteral("bob")), muted);
    }

    // Ids that are no UUID as a whole are ignored, and never replace a known one.
    void identitiesThatAreNoUuid_data()
    {
        // The third row begins with a complete, valid UUID, so a check that accepts a match at the
        // start of the text would let the path behind it through. The null UUID has the right form
        // and must still be refused.
        QTest::addColumn<QString>("id");
        QTest::newRow("empty") << QString();
        QTest::newRow("text") << QStringLiteral("abc");
        QTest::newRow("a UUID and a path") << bobId + QStringLiteral("/../x");
        QTest::newRow("the null UUID") << QStringLiteral("00000000-0000-0000-0000-000000000000");
    }

    void identitiesThatAreNoUuid()
    {
        QFETCH(QString, id);
        WindowSession w;
        QVERIFY(w.start());
        // Bob gets a good id first, so the second call shows that a bad one neither replaces nor
        // clears it. Eve gets only the bad one and must end up with no entry at all, not with an
        // empty one.
        w.window->applyUserIdentity(QStringLiteral("bob"), bobId);
        w.window->applyUserIdentity(QStringLiteral("bob"), id);
        w.window->applyUserIdentity(QStringLiteral("eve"), id);
        QCOMPARE(w.window->identities.value(QStringLiteral("bob")), bobId);
        QVERIFY(!w.window->identities.contains(QStringLiteral("eve")));
    }

    // A user seen for the first time keeps the volume set under his nickname, now kept by id.
    void firstSightStoresWhatTheNicknameHad()
    {
        WindowSession w;
        QVERIFY(w.start());
        // The reverse of a stored preference reaching a nickname: here nothing is stored for the
        // id, while the nickname already has a volume and a mute. Applying the identity writes
        // both under the id and leaves the nickname's volume as it was.
        w.window->userVolumes.insert(QStringLiteral("bob"), 150);
        w.window->mutedUsers.insert(QStringLiteral("bob"));
        w.window->applyUserIdentity(QStringLiteral("bob"), bobId);
        QCOMPARE(w.window->profilePreferences.value(bobId).toObject(), (QJsonObject{{"volume", 150}, {"muted", true}}));
        QCOMPARE(w.window->userVolumes.value(QStringLiteral("bob")), 150);
    }

    void volumeChanges_data()
    {
        // The stored percentage is the gain times 100, rounded and kept within 0 to 200, while the
        // controller gets the gain as it came, or 0 for a muted member. The float nearest to 1.26
        // lies slightly below it, so cutting off the exact product would store 125 instead of 126.
        QTest::addColumn<float>("gain");
        QTest::addColumn<bool>("muted");
        QTest::addColumn<int>("stored");
        QTest::addColumn<float>("sent");
        QTest::newRow("1.26") << 1.26f << false << 126 << 1.26f;
        QTest::newRow("2.5 is stored as 200, sent as it came") << 2.5f << false << 200 << 2.5f;
        QTest::newRow("negative") << -0.5f << false << 0 << -0.5f;
        QTest::newRow("muted member") << 0.8f << true << 80 << 0.0f;
    }

    void volumeChanges()
    {
        QFETCH(float, gain);
        QFETCH(bool, muted);
        QFETCH(int, stored);
        QFETCH(float, sent);
        WindowSession w;
        QVERIFY(w.start());
        MainWindow& window = *w.window;
        window.applyUserIdentity(QStringLiteral("bob"), bobId);
        // The mute is put in after the identity and without a menu, so no gain has been sent for
        // it. The one signal counted below comes from the volume change alone.
        if (muted)
            window.mutedUsers.insert(QStringLiteral("bob"));
        QSignalSpy gains(w.controller, &Pellwick_Controller::SetUserGain);
        window.onUserVolumeChanged(QStringLiteral("bob"), gain);
        QCOMPARE(window.userVolumes.value(QStringLiteral("bob")), stored);
        // The volume is kept twice, by nickname for the running session and by profile id. A
        // change has to reach both, or the next nickname of the same person would get the old
        // value.
        QCOMPARE(window.profilePreferences.value(bobId).toObject().value("volume").toInt(), stored);
        QCOMPARE(gains.size(), 1);
        QCOMPARE(gains.first().at(1).toFloat(), sent);
    }

    void profileReplies_data()
    {
        // `displayKey` is the nickname whose display name is checked, and an empty `displayName`
        // means that none was stored. `avatarKept` tells whether the picture in the reply replaces
        // the earlier one. Without a usable lookup name the reply counts for its own nickname.
        QTest::addColumn<QJsonObject>("reply");
        QTest::addColumn<QString>("displayKey");
        QTest::addColumn<QString>("displayName");
        QTest::addColumn<bool>("avatarKept");
        const QByteArray png = solidPng({128, 128}, Qt::red);
        const QString base64 = QString::fromLatin1(png.toBase64());
        QTest::newRow("renamed: looked up as bob, now bobby")
            << QJsonObject{{"nickname", "bobby"}, {"lookup_name", "bob"}, {"avatar", base64}} << "bob" << "bobby" << true;
        QTest::newRow("no lookup name") << QJsonObject{{"nickname", "bob"}, {"avatar", base64}} << "bob" << "bob" << true;
        QTest::newRow("lookup name of the wrong type")
            << QJsonObject{{"nickname", "bob"}, {"lookup_name", 7}, {"avatar", base64}} << "bob" << "bob" << true;
        QTest::newRow("avatar not base64") << QJsonObject{{"nickname", "bob"}, {"avatar", "%%%не base64%%%"}} << "bob"
                                           << "bob" << false;
        QTest::newRow("avatar of the wrong type") << QJsonObject{{"nickname", "bob"}, {"avatar", 12}} << "bob" << "bob"
                                                  << false;
        // This text is valid base64, so unlike the rows above it cannot be refused for its
        // encoding or its type.
        QTest::newRow("200 KiB avatar")
            << QJsonObject{{"nickname", "bob"}, {"avatar", QString::fromLatin1(QByteArray(200 * 1024, 'x').toBase64())}}
            << "bob" << "bob" << false;
        // Without a usable nickname the whole reply is dropped: the avatar in it is good, yet it
        // must not be stored for bob.
        QTest::newRow("nickname of the wrong type") << QJsonObject{{"nickname", QJsonArray{1}}, {"avatar", base64}} << "bob"
                                                    << QString() << false;
    }

    void profileReplies()
    {
        QFETCH(QJsonObject, reply);
        QFETCH(QString, displayKey);
        QFETCH(QString, displayName);
        QFETCH(bool, avatarKept);
        WindowSession w;
        QVERIFY(w.start());
        MainWindow& window = *w.window;
        // A blue picture is in place first, so a refused avatar can be seen to leave the old one
        // alone instead of clearing it. The accepted ones are red, so the two cannot be confused.
        const QByteArray before = solidPng({128, 128}, Qt::blue);
        window.avatars.insert(QStringLiteral("bob"), before);
        emit window.chatClient->profileReceived(reply);
        QCOMPARE(window.displayNames.value(displayKey), displayName);
        const QByteArray expected =
            avatarKept ? QByteArray::fromBase64(reply.value("avatar").toString().toLatin1()) : before;
        // The window keeps the picture under the name that was looked up, so in the renamed row it
        // is still found under "bob". The chat view is asked for the nickname in the reply,
        // "bobby" in that row.
        QCOMPARE(window.avatars.value(QStringLiteral("bob")), expected);
        if (avatarKept)
            QVERIFY(window.chatView->avatars.contains(reply.value("nickname").toString()));
    }

    // The shell asks for everyone's profile every few seconds: a reply for a member who did not
    // rename leaves the display name the servers gave him; a reply for a renamed one names him.
    void profileRepliesKeepTheServersDisplayName()
    {
        WindowSession w;
        QVERIFY(w.start());
        MainWindow& window = *w.window;
        // The servers' name arrives first. The next two replies, one with a matching lookup name
        // and one without any, must not overwrite it with the plain nickname.
        emit w.controller->PublicName(QStringLiteral("bob"), QStringLiteral("Роберт"));
        emit window.chatClient->profileReceived(QJsonObject{{"nickname", "bob"}, {"lookup_name", "bob"}});
        emit window.chatClient->profileReceived(QJsonObject{{"nickname", "bob"}});
        QCOMPARE(window.displayNames.value(QStringLiteral("bob")), QStringLiteral("Роберт"));
        emit window.chatClient->profileReceived(QJsonObject{{"nickname", "bobby"}, {"lookup_name", "bob"}});
        QCOMPARE(window.displayNames.value(QStringLiteral("bob")), QStringLiteral("bobby"));
    }

    // Rosters and directories of the wrong shape and size: no crash, only usable entries count.
    void rostersAndDirectoriesOfTheWrongShape()
    {
        WindowSession w;
        QVERIFY(w.start());
        MainWindow& window = *w.window;
        QJsonArray junk;
        for (int i = 0; i < 10000; ++i) {
            // Five shapes take turns, 2000 entries each: a number, a numeric nickname with a good
            // id, a nickname of 40 characters, a good nickname with other fields of the wrong
            // type, and an array. Only the fourth gives a member, and its numeric id and textual
            // "is_streaming" are dropped without losing the member.
            switch (i % 5) {
            case 0: junk.append(i); break;
            case 1: junk.append(QJsonObject{{"nickname", i}, {"profile_id", bobId}}); break;
            case 2: junk.append(QJsonObject{{"nickname", QString(40, u'x')}}); break;
            case 3: junk.append(QJsonObject{{"nickname", QStringLiteral("u%1").arg(i)}, {"profile_id", i}, {"is_streaming", "yes"}}); break;
            default: junk.append(QJsonArray{QStringLiteral("nickname")}); break;
            }
        }
        // Bob's nickname and id are good, his display name and microphone state are not. He must
        // be listed with his id, be shown under his nickname and count as not muted.
        junk.append(QJsonObject{{"nickname", "bob"}, {"profile_id", bobId}, {"display_name", 5}, {"mic_muted", "x"}});
        window.applyRoster(junk);
        // 2000 entries from "u3" to "u9998" plus bob make 2001. Only bob has an identity, although
        // the entries with a numeric nickname carry his valid id too.
        QCOMPARE(int(window.members.size()), 2001); // the "u…" entries and bob
        QVERIFY(!window.members.count(QString(40, u'x')));
        QCOMPARE(window.identities.size(), 1);
        QVERIFY(!window.userList->row(QStringLiteral("u3"))->streaming);
        window.applyDirectory(junk);
        // The directory itself is kept exactly as received, junk included. The checking happens
        // where single fields are taken from it into the maps read below.
        QCOMPARE(window.directory, junk);
        QCOMPARE(window.displayNames.value(QStringLiteral("bob")), QStringLiteral("bob"));
        QCOMPARE(window.remoteAudio.value(QStringLiteral("bob")).value("micMuted").toBool(), false);
        QCOMPARE(window.identities.value(QStringLiteral("bob")), bobId);
        // A roster while connected changes nothing.
        QVERIFY(w.connectAs(QStringLiteral("ann")));
        window.applyRoster(QJsonArray{QJsonObject{{"nickname", "zed"}}});
        QVERIFY(!window.members.count(QStringLiteral("zed")));
    }

    void aliasEditor_data()
    {
        // `stored` is the alias expected afterwards, and empty means that the entry is gone. The
        // limit is 32 code units: 31 letters and an emoji make 33, and a plain cut at 32 would
        // leave half the emoji, so only the 31 letters stay.
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("accept");
        QTest::addColumn<QString>("stored");
        QTest::newRow("trimmed") << QStringLiteral("  Боб  ") << true << QStringLiteral("Боб");
        QTest::newRow("40 characters keep 32") << QString(40, u'b') << true << QString(32, u'b');
        QTest::newRow("an emoji across the cut stays out") << QString(31, u'b') + emoji << true << QString(31, u'b');
        QTest::newRow("blanks remove it") << QStringLiteral("   ") << true << QString();
        QTest::newRow("cancel keeps it") << QStringLiteral("Другой") << false << QStringLiteral("Старый");
    }

    void aliasEditor()
    {
        QFETCH(QString, typed);
        QFETCH(bool, accept);
        QFETCH(QString, stored);
        WindowSession w;
        QVERIFY(w.start());
        MainWindow& window = *w.window;
        window.applyUserIdentity(QStringLiteral("bob"), bobId);
        window.userAliases.insert(bobId, QStringLiteral("Старый"));
        // The alias was written straight into the map, which is kept by profile id, while the chat
        // view looks aliases up by nickname. This call carries it over, and the cancel row relies
        // on it, as "Старый" is expected in the chat view at the end.
        window.syncAliases();
        QString offered;
        QString label;
        withUserMenu(window, QStringLiteral("bob"), [&](QMenu* menu) {
            // Set up while the menu is still open and before the action is triggered, because
            // triggering it brings up the input dialog that this handler has to fill in and close.
            onNextModal([&](QWidget* shown) {
                auto* dialog = qobject_cast<QInputDialog*>(shown);
                QVERIFY(dialog);
                QCOMPARE(dialog->windowTitle(), QStringLiteral("Подпись участника"));
                label = dialog->labelText();
                offered = dialog->textValue();
                dialog->setTextValue(typed);
                accept ? dialog->accept() : dialog->reject();
            });
            actionOf(menu, QStringLiteral("Подпись для меня…"))->trigger();
        });
        // Compared out here because a failing QCOMPARE returns only from the function it stands
        // in. In the handler it would leave just the handler, here it ends the test.
        QCOMPARE(offered, QStringLiteral("Старый"));
        QCOMPARE(label, QStringLiteral("Видна только вам, в скобках после ника. Пустое поле удаляет подпись."));
        // Kept under the profile id, so that it stays when bob renames.
        QCOMPARE(window.userAliases.value(bobId).toString(), stored);
        QCOMPARE(window.userAliases.contains(bobId), !stored.isEmpty());
        QCOMPARE(window.chatView->aliases.value(QStringLiteral("bob")), stored);
    }

    void muteAndVolumeFromTheMenu()
    {
        WindowSession w;
        QVERIFY(w.start());
        MainWindow& window = *w.window;
        QVERIFY(w.connectAs(QStringLiteral("ann")));
        window.onUserJoined(QStringLiteral("bob"));
        window.onUserJoined(QStringLiteral("eve"));
        // Bob has a profile id and eve has none, so the loop below covers muting with and without
        // a place to store it. Bob's volume is set after his identity, so it reaches the stored
        // preference only through the menu.
        window.applyUserIdentity(QStringLiteral("bob"), bobId);
        window.userVolumes.insert(QStringLiteral("bob"), 150);
        QSignalSpy gains(w.controller, &Pellwick_Controller::SetUserGain);

        // Mute, then unmute: the stored volume comes back (1.0 without one).
        for (const QString& name : {QStringLiteral("bob"), QStringLiteral("eve")}) {
            for (bool on : {true, false}) {
                // The menu is opened anew for each step, so its check mark has to come from the
                // window's state: unchecked before the mute, checked before the unmute.
                withUserMenu(window, name, [&](QMenu* menu) {
                    QAction* mute = actionOf(menu, QStringLiteral("Выключить звук участника для меня"));
                    QCOMPARE(mute->isChecked(), !on);
                    mute->trigger();
                });
                QCOMPARE(window.mutedUsers.contains(name), on);
                QCOMPARE(window.userList->row(name)->muted, on);
            }
        }
        // One gain for each trigger, in the order of the loops: bob 0, bob 1.5 from his 150
        // percent, eve 0, and eve 1.0, as she has no stored volume.
        QCOMPARE(gains.size(), 4);
        QCOMPARE(gains.at(0).at(1).toFloat(), 0.0f);
        QCOMPARE(gains.at(1).at(1).toFloat(), 1.5f);
        QCOMPARE(gains.at(3).at(1).toFloat(), 1.0f);
        QCOMPARE(window.profilePreferences.value(bobId).toObject(), (QJsonObject{{"volume", 150}, {"muted", false}}));

        // The slider: the label, the card's volume and the gain follow; 0 stores 0 and mutes nobody.
        gains.clear();
        QString caption;
        withUserMenu(window, QStringLiteral("bob"), [&](QMenu* menu) {
            QSlider* slider = sliderOf(menu);
            QVERIFY(slider);
            QCOMPARE(slider->value(), 150);
            QCOMPARE(slider->maximum(), 200);
            QCOMPARE(slider->accessibleName(), QStringLiteral("Громкость bob"));
            // QSlider reports a value only when it changes. From 150 to 0 and from 0 to 80 are two
            // changes, hence the two gains counted below, and passing through 0 must not leave a
            // mute behind.
            slider->setValue(0);
            slider->setValue(80);
            caption = slider->parentWidget()->findChild<QLabel*>()->text();
        });
        QCOMPARE(caption, QStringLiteral("Громкость: 80%"));
        QCOMPARE(window.userVolumes.value(QStringLiteral("bob")), 80);
        QCOMPARE(window.userList->row(QStringLiteral("bob"))->Volume_Percent(), 80);
        QVERIFY(!window.mutedUsers.contains(QStringLiteral("bob")));
        QCOMPARE(gains.size(), 2);
        QCOMPARE(gains.at(0).at(1).toFloat(), 0.0f);
        QCOMPARE(gains.at(1).at(1).toFloat(), 0.8f);

        // No menu for oneself, by the field or by the session's name.
        bool opened = false;
        // Queued before the call, so that a menu opened by mistake is found and closed from within
        // its own event loop and the test fails instead of hanging. When no menu opens,
        // processEvents runs the timer, which must happen while `opened` still exists.
        QTimer::singleShot(0, [&] {
            opened = QApplication::activePopupWidget() != nullptr;
            if (opened)
                QApplication::activePopupWidget()->close();
        });
        window.showUserContextMenu(QStringLiteral("ann"), false, QPoint(1, 1));
        QCoreApplication::processEvents();
        QVERIFY(!opened);
    }

    void editedProfileRules_data()
    {
        // Length is counted in code units, so 17 emoji make 34 and exceed the 32 allowed. Blanks
        // around the name are trimmed, but a space inside it is refused, including the no-break
        // and the zero width one, which are hard or impossible to see.
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("valid");
        QTest::newRow("trimmed") << QStringLiteral("  аня  ") << true;
        QTest::newRow("space inside") << QStringLiteral("ан я") << false;
        QTest::newRow("no-break space") << QStringLiteral("ан\u00a0я") << false;
        QTest::newRow("zero width space") << QStringLiteral("ан\u200bя") << false;
        QTest::newRow("33 units") << QString(33, u'a') << false;
        QTest::newRow("17 emoji") << emoji.repeated(17) << false;
        QTest::newRow("blanks only") << QStringLiteral("  ") << false;
        QTest::newRow("half an emoji") << QStringLiteral("a") + emoji.left(1) << false;
    }

    void editedProfileRules()
    {
        QFETCH(QString, name);
        QFETCH(bool, valid);
        WindowSession w;
        QVERIFY(w.start());
        MainWindow& window = *w.window;
        // Earlier values are put in place so that a refused name can be shown to change nothing:
        // the name, the about text and the avatar are applied together or not at all.
        w.nick()->setText(QStringLiteral("old"));
        window.profileAbout = QStringLiteral("прежде");
        QString warning;
        QString title;
        // Only the refused rows bring up a warning, so only they need someone to read and close
        // it. An accepted name passes without a box.
        if (!valid)
            onNextModal([&](QWidget* shown) {
                if (auto* box = qobject_cast<QMessageBox*>(shown)) {
                    title = box->windowTitle();
                    warning = box->text();
                    box->accept();
                }
            });
        const QString about = QString(279, u'x') + emoji + QStringLiteral("tail");
        window.applyEditedProfile(name, about, solidPng({128, 128}, Qt::green));
        if (!valid) {
            QCOMPARE(title, QStringLiteral("Имя"));
            QCOMPARE(warning, QStringLiteral("Введите имя до 32 символов без пробелов."));
            QCOMPARE(w.nick()->text(), QStringLiteral("old"));
            QCOMPARE(window.profileAbout, QStringLiteral("прежде"));
            QVERIFY(window.profileAvatar.isEmpty());
            return;
        }
        QCOMPARE(w.nick()->text(), QStringLiteral("аня"));
        // 280 code units would end inside the emoji: the cut keeps it out whole.
        QCOMPARE(window.profileAbout, QString(279, u'x'));
        QCOMPARE(window.profileAvatar, solidPng({128, 128}, Qt::green));
        // The picture is stored a second time under the trimmed name, where the pictures of all
        // members are looked up.
        QCOMPARE(window.avatars.value(QStringLiteral("аня")), solidPng({128, 128}, Qt::green));
        QVERIFY(!window.profileEditPending); // not connected: stored only
    }

    // The dialog "Мой профиль", as the user fills it in: name, about text, a picture through the
    // crop dialog, Save.
    void editProfileDialog()
    {
        TemporaryFolder folder;
        // The picture is not square, so the 128 by 128 result at the end shows that it was cropped
        // and scaled on its way through the crop dialog.
        QImage picture(300, 200, QImage::Format_RGB32);
        picture.fill(Qt::darkMagenta);
        const QString path = folder.filePath(QStringLiteral("me.png"));
        QVERIFY(picture.save(path));

        WindowSession w;
        QVERIFY(w.start());
        MainWindow& window = *w.window;
        w.nick()->setText(QStringLiteral("ann"));
        // Takes the place of the file chooser, so the button goes straight to the crop dialog with
        // this path.
        window.chooseAvatarFile = [&path](QWidget*) { return path; };
        QStringList rows;
        onNextModal([&](QWidget* shown) {
            auto* dialog = qobject_cast<QDialog*>(shown);
            QVERIFY(dialog);
            QCOMPARE(dialog->windowTitle(), QStringLiteral("Мой профиль"));
            auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("profileNickname"));
            QCOMPARE(name->text(), QStringLiteral("ann"));
            QCOMPARE(name->maxLength(), 32);
            QVERIFY(name->isEnabled());
            for (QLabel* label : dialog->findChildren<QLabel*>())
                rows << label->text();
            name->setText(QStringLiteral("anya"));
            dialog->findChild<QPlainTextEdit*>(QStringLiteral("profileAbout"))->setPlainText(QStringLiteral("Привет"));
            auto* choose = dialog->findChild<QPushButton*>(QStringLiteral("profileAvatarButton"));
            QCOMPARE(choose->text(), QStringLiteral("Выбрать аватар…"));
            // Set up before the click, because the click opens the crop dialog on top of this one.
            // Accepting it takes the proposed crop as it is, and by the time click() returns the
            // button has its new text.
            onNextModal([](QWidget* crop) { qobject_cast<QDialog*>(crop)->accept(); });
            choose->click();
            QCOMPARE(choose->text(), QStringLiteral("Изменить аватар…"));
            dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Save)->click();
        });
        window.editProfile();
        QVERIFY(rows.contains(QStringLiteral("Имя")));
        QVERIFY(rows.contains(QStringLiteral("О себе (до 280 символов)")));
        QVERIFY(rows.contains(QStringLiteral("Профиль применяется при сохранении. Смена имени переподключит вас к тому же "
                                             "каналу; текущая трансляция остановится.")));
        QCOMPARE(w.nick()->text(), QStringLiteral("anya"));
        QCOMPARE(window.profileAbout, QStringLiteral("Привет"));
        QVERIFY(!window.profileAvatar.isEmpty());
        QVERIFY(QImage::fromData(window.profileAvatar).size() == QSize(128, 128));

        // Cancel changes nothing; while connecting the name cannot change.
        window.connecting = true;
        bool nameEnabled = true;
        onNextModal([&](QWidget* shown) {
            auto* dialog = qobject_cast<QDialog*>(shown);
            nameEnabled = dialog->findChild<QLineEdit*>(QStringLiteral("profileNickname"))->isEnabled();
            dialog->findChild<QPlainTextEdit*>(QStringLiteral("profileAbout"))->setPlainText(QStringLiteral("другое"));
            dialog->reject();
        });
        window.editProfile();
        QVERIFY(!nameEnabled);
        QCOMPARE(window.profileAbout, QStringLiteral("Привет"));
    }

    // Custom sounds name only regular files: a folder, a FIFO or a device leaves the built-in sound.
    void customSoundsAreRegularFilesOnly_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("used");
        QTest::newRow("a sound file") << "file" << true;
        QTest::newRow("a folder") << "folder" << false;
        QTest::newRow("a FIFO") << "fifo" << false;
        QTest::newRow("/dev/zero") << "device" << false;
        QTest::newRow("missing") << "missing" << false;
    }

    void customSoundsAreRegularFilesOnly()
    {
        QFETCH(QString, kind);
        QFETCH(bool, used);
        TemporaryFolder folder;
        // Nothing exists under this path yet, which is all the "missing" row needs. The other
        // kinds create something there or, for the device, point elsewhere.
        QString path = folder.filePath(QStringLiteral("sound"));
        if (kind == QLatin1String("file"))
            QVERIFY(QFile::copy(QStringLiteral(":/sounds/hey.wav"), path));
        else if (kind == QLatin1String("folder"))
            QVERIFY(QDir().mkpath(path));
        else if (kind == QLatin1String("fifo"))
            QCOMPARE(::mkfifo(path.toLocal8Bit().constData(), 0600), 0);
        else if (kind == QLatin1String("device"))
            path = QStringLiteral("/dev/zero");
        WindowSession w;
        QVERIFY(w.start());
        MainWindow& window = *w.window;
        // All four sounds name the same path, and the map has to be filled before
        // createSoundEffects, which chooses the sources from it.
        window.customSounds = QJsonObject{{"join", path}, {"leave", path}, {"stream", path}, {"ping", path}};
        window.createSoundEffects();
        const QUrl custom = QUrl::fromLocalFile(path);
        // Comparing the equality with `used` checks both directions in one line: a regular file
        // must become the source, and anything else must not.
        QCOMPARE(window.pingEffect->source() == custom, used);
        QCOMPARE(window.joinEffect->source() == custom, used);
        if (!used) {
            QCOMPARE(window.pingEffect->source(), QUrl(QStringLiteral("qrc:/sounds/hey.wav")));
            QCOMPARE(window.leaveEffect->source(), QUrl(QStringLiteral("qrc:/sounds/leave-soft.wav")));
        }
        // The volume holds for the custom and the built-in sound alike, so it is checked in every
        // row.
        QCOMPARE(window.pingEffect->volume(), 0.65f);
    }
};

QUORLANE_GUI_TEST_MAIN(TestMainWindowIdentity)
#include "tst_mainwindow_identity.moc"
