// The in-game overlay on fixed desktop tables: profiles, geometry, rows, speaking times on a
// driven clock, the hotkey, the games list and its painting.
#include "platform/desktop_probe.h"
#include "platform/global_hotkey.h"
#include "ui/game_overlay.h"

#include "tests/support/gui_test_main.h"

#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QScreen>
#include <QTemporaryDir>

#include <memory>

using Profile = GameOverlay::Profile;

namespace {

// Mixed case on purpose of the tests: profiles are keyed by the lower-cased path, while the probe
// reports the path as it is here.
const QString GamePath = QStringLiteral("/opt/Games/Rift/Rift.x86_64");

// An overlay on a made-up desktop: the game's window 1001 (process 42) is in front, an editor's
// window 1002 (process 43) is beside it, and process 10 is the program itself. Tests change the
// probe, the roster or the clock and then call refresh() or enable().
struct Rig
{
    // The overlay takes ownership of both fakes in the constructor. These plain pointers only let
    // the tests reach them, so they must not be deleted here or used once the overlay is gone.
    platform::FakeDesktopProbe* probe = new platform::FakeDesktopProbe;
    platform::FakeGlobalHotkey* hotkey = new platform::FakeGlobalHotkey;
    // Milliseconds, moved by hand. The overlay's clock reads this member through the captured
    // this, so a Rig has to stay where it was built. The overlay is declared last and is therefore
    // destroyed first, while the clock is still there.
    qint64 now = 50000;
    std::unique_ptr<GameOverlay> overlay;

    Rig()
    {
        probe->ownPid = 10;
        probe->executables = {{42, GamePath}, {43, QStringLiteral("/usr/bin/editor")}, {10, QStringLiteral("/usr/bin/pellwick")}};
        QScreen* screen = QGuiApplication::primaryScreen();
        const QRect g = screen->geometry();
        // Positions are relative to the primary screen, whose origin need not be (0, 0). Tests
        // rely on the game being windows[0].
        probe->windows = {{1001, 42, QRect(g.x() + 100, g.y() + 50, 500, 400), true, false, 0, QStringLiteral("Rift")},
                          {1002, 43, QRect(g.x(), g.y(), 300, 200), true, false, 0, QStringLiteral("notes.txt")}};
        probe->active = 1001;
        overlay = std::make_unique<GameOverlay>(nullptr, std::unique_ptr<platform::DesktopProbe>(probe),
                                                std::unique_ptr<platform::GlobalHotkey>(hotkey), [this] { return now; });
        // With the timer stopped, no periodic refresh can slip in between a change and its check.
        overlay->refreshTimer.stop();
    }

    // Fills the given room with user0, user1 and so on; user1 has the microphone muted and user2
    // is deafened. One more user sits in "den", so the filter by room always has somebody to drop.
    // The current room stays "lobby", so passing "den" leaves it without members.
    void members(int count, const QString& room = QStringLiteral("lobby"))
    {
        QJsonArray users;
        for (int i = 0; i < count; ++i)
            users.append(QJsonObject{{QStringLiteral("name"), QStringLiteral("user%1").arg(i)},
                                     {QStringLiteral("room"), room},
                                     {QStringLiteral("micMuted"), i == 1},
                                     {QStringLiteral("deafened"), i == 2}});
        users.append(QJsonObject{{QStringLiteral("name"), QStringLiteral("elsewhere")}, {QStringLiteral("room"), QStringLiteral("den")}});
        overlay->roster(users, QStringLiteral("lobby"), QStringLiteral("Wendtrop"), true);
    }

    // Switches the game's profile on, overriding any "enabled" passed in. Tests check visibility
    // and rows right after this call, so configure() has to bring the overlay up to date by
    // itself.
    void enable(QJsonObject profile = {})
    {
        profile.insert(QStringLiteral("enabled"), true);
        overlay->configure(QJsonObject{{GamePath.toLower(), profile}});
    }
};

} // namespace

// Profile::from, placement and gameRect are tested as plain functions of their arguments. The
// other tests build a new Rig for each case or data row, so no roster, clock or grabbed key
// carries over.
class TestGameOverlay : public QObject
{
    Q_OBJECT

private slots:
    void profileMembers_data()
    {
        QTest::addColumn<QJsonObject>("json");
        QTest::addColumn<int>("position");
        QTest::addColumn<int>("scale");
        QTest::addColumn<int>("background");
        QTest::addColumn<bool>("anchored");
        QTest::addColumn<bool>("enabled");
        // This row gives the defaults that the others fall back to. Two rules follow: a whole
        // number out of range is clamped (position 0 to 8, scale 70 to 130), but a value of the
        // wrong type, a fraction or a number too big for int counts as absent. So position 9 gives
        // 8, while 1e12 gives the default 2.
        QTest::newRow("defaults") << QJsonObject() << 2 << 100 << 10 << false << false;
        QTest::newRow("position 9 is 8") << QJsonObject{{"position", 9}} << 8 << 100 << 10 << false << false;
        QTest::newRow("position -1 is 0") << QJsonObject{{"position", -1}} << 0 << 100 << 10 << false << false;
        QTest::newRow("fractional position is absent") << QJsonObject{{"position", 4.5}} << 2 << 100 << 10 << false << false;
        QTest::newRow("position beyond int is absent") << QJsonObject{{"position", 1e12}} << 2 << 100 << 10 << false << false;
        QTest::newRow("position as text is absent") << QJsonObject{{"position", "4"}} << 2 << 100 << 10 << false << false;
        QTest::newRow("scale 50 is 70") << QJsonObject{{"scale", 50}} << 2 << 70 << 10 << false << false;
        QTest::newRow("scale 500 is 130") << QJsonObject{{"scale", 500}} << 2 << 130 << 10 << false << false;
        QTest::newRow("transparency clamped") << QJsonObject{{"backgroundTransparency", 140}} << 2 << 100 << 100 << false << false;
        QTest::newRow("x alone falls back") << QJsonObject{{"x", 0.5}} << 2 << 100 << 10 << false << false;
        QTest::newRow("x and y") << QJsonObject{{"x", 0.5}, {"y", 2}} << 2 << 100 << 10 << true << false;
        QTest::newRow("enabled as text is off") << QJsonObject{{"enabled", "true"}} << 2 << 100 << 10 << false << false;
        QTest::newRow("enabled") << QJsonObject{{"enabled", true}} << 2 << 100 << 10 << false << true;
    }

    void profileMembers()
    {
        QFETCH(QJsonObject, json);
        const Profile p = Profile::from(json);
        QTEST(p.position, "position");
        QTEST(p.scale, "scale");
        QTEST(p.backgroundTransparency, "background");
        QTEST(p.anchored, "anchored");
        QTEST(p.enabled, "enabled");
        // Data rows that set both x and y must use a y of 1 or more: this expects it clamped to
        // 1.0, as the 2 in "x and y" is.
        if (p.anchored)
            QCOMPARE(p.y, 1.0);
    }

    void placement_data()
    {
        QTest::addColumn<QJsonObject>("json");
        QTest::addColumn<int>("rows");
        QTest::addColumn<QRect>("expected");
        const QRect area(116, 66, 768, 568); // a 800 x 600 game at (100, 50), 16 px in
        // At scale 100 the overlay is 230 wide and 36 pixels per row plus 32 high: 3 rows give
        // 140. Scale multiplies both, so 130 gives 299 x 182 and 70 gives 161 x 98.
        QTest::newRow("top right by default") << QJsonObject() << 3 << QRect(116 + 768 - 230, 66, 230, 140);
        QTest::newRow("scale 130, three members") << QJsonObject{{"scale", 130}} << 3 << QRect(116 + 768 - 299, 66, 299, 182);
        QTest::newRow("scale 50 uses 70") << QJsonObject{{"scale", 50}} << 3 << QRect(116 + 768 - 161, 66, 161, 98);
        QTest::newRow("bottom right") << QJsonObject{{"position", 9}} << 1 << QRect(116 + 768 - 230, 66 + 568 - 68, 230, 68);
        // Positions count row by row through a 3 x 3 grid, so 4 is the middle. Half the free space
        // is (768 - 230) / 2 = 269 across and (568 - 68) / 2 = 250 down.
        QTest::newRow("centre") << QJsonObject{{"position", 4}} << 1 << QRect(116 + 269, 66 + 250, 230, 68);
        // x and y are shares of the free space, not of the area: 0.5 * (768 - 230) = 269.
        QTest::newRow("x 0.5, y 0") << QJsonObject{{"x", 0.5}, {"y", 0}} << 1 << QRect(116 + 269, 66, 230, 68);
        // Sixteen rows need 36 * 16 + 32 = 608 pixels, more than the area's 568. The overlay keeps
        // its top edge at 66 and runs 40 pixels past the bottom.
        QTest::newRow("16 rows") << QJsonObject() << 16 << QRect(116 + 768 - 230, 66, 230, 608);
    }

    void placement()
    {
        QFETCH(QJsonObject, json);
        QFETCH(int, rows);
        QFETCH(QRect, expected);
        QCOMPARE(GameOverlay::placement(QRect(116, 66, 768, 568), Profile::from(json), rows), expected);
    }

    void gameRectAtRatio_data()
    {
        QTest::addColumn<QRect>("window");
        QTest::addColumn<QRect>("monitor");
        QTest::addColumn<QRect>("screen");
        QTest::addColumn<qreal>("ratio");
        QTest::addColumn<QRect>("expected");
        QTest::newRow("ratio 1") << QRect(100, 50, 800, 600) << QRect(0, 0, 1920, 1080) << QRect(0, 0, 1920, 1080) << 1.0
                                 << QRect(100, 50, 800, 600);
        // 1.5: 151 / 1.5 = 100.67 -> 101, 75 / 1.5 = 50, 1001 / 1.5 = 667.33 -> 667, 3 / 1.5 = 2.
        QTest::newRow("ratio 1.5") << QRect(151, 75, 1001, 3) << QRect(0, 0, 2880, 1620) << QRect(0, 0, 1920, 1080) << 1.5
                                   << QRect(101, 50, 667, 2);
        // 3 / 2 = 1.5 becomes 2, for the position and the size alike.
        QTest::newRow("halves away from zero") << QRect(3, 3, 3, 3) << QRect(0, 0, 3840, 2160) << QRect(0, 0, 1920, 1080)
                                               << 2.0 << QRect(2, 2, 2, 2);
        // Only the offset within the monitor is scaled: (2220 - 1920) / 1.5 = 200, then the
        // screen's own 1920 is added. Dividing the whole coordinate would give 1480, on the first
        // monitor.
        QTest::newRow("second monitor at 1.5") << QRect(1920 + 300, 150, 1500, 900) << QRect(1920, 0, 2880, 1620)
                                               << QRect(1920, 0, 1920, 1080) << 1.5 << QRect(2120, 100, 1000, 600);
    }

    void gameRectAtRatio()
    {
        QFETCH(QRect, window);
        QFETCH(QRect, monitor);
        QFETCH(QRect, screen);
        QFETCH(qreal, ratio);
        QTEST(GameOverlay::gameRect(window, monitor, screen, ratio), "expected");
    }

    void showsOverAnEnabledGameOnly()
    {
        Rig rig;
        rig.members(3);
        rig.overlay->refresh();
        QVERIFY(!rig.overlay->isVisible()); // no profile
        rig.enable();
        QVERIFY(rig.overlay->isVisible());
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        // The game is 500 wide at +100; 16 pixels in from its right edge and 230 back put the left
        // side at +354.
        QCOMPARE(rig.overlay->geometry(), QRect(screen.x() + 100 + 500 - 16 - 230, screen.y() + 50 + 16, 230, 140));
        QCOMPARE(rig.overlay->drawn.size(), 3);

        // From here one condition at a time is broken and then restored before the next, so each
        // hidden overlay has its own cause.
        rig.probe->windows[0].minimised = true;
        rig.overlay->refresh();
        QVERIFY(!rig.overlay->isVisible());
        rig.probe->windows[0].minimised = false;
        rig.overlay->roster(rig.overlay->users, QStringLiteral("lobby"), QStringLiteral("Wendtrop"), false);
        rig.overlay->refresh();
        QVERIFY(!rig.overlay->isVisible());
        rig.members(3, QStringLiteral("den"));
        rig.overlay->roster(rig.overlay->users, QStringLiteral("lobby"), QStringLiteral("Wendtrop"), true);
        rig.overlay->refresh();
        QVERIFY(!rig.overlay->isVisible()); // nobody of the current room
        rig.members(3);
        rig.probe->active = 1002; // another program in front
        rig.overlay->refresh();
        QVERIFY(!rig.overlay->isVisible());
        rig.probe->executables[42] = QStringLiteral("/usr/bin/pellwick");
        rig.probe->windows[0].pid = 10; // own process: never a game
        rig.probe->active = 1001;
        rig.overlay->refresh();
        QVERIFY(!rig.overlay->isVisible());
    }

    void sixteenRowsAtMost()
    {
        Rig rig;
        rig.members(20);
        rig.enable();
        QCOMPARE(rig.overlay->drawn.size(), 16);
        // The game is only 400 pixels high, yet the overlay gets its full 608: the limit is on
        // rows, not on the window's height.
        QCOMPARE(rig.overlay->height(), 36 * 16 + 32);
    }

    void speakingTimes_data()
    {
        QTest::addColumn<qint64>("ago");
        QTest::addColumn<bool>("listed");
        // The limit is inclusive: exactly 1000 ms after the last speech a member is still listed.
        QTest::newRow("900 ms ago") << qint64(900) << true;
        QTest::newRow("1000 ms ago") << qint64(1000) << true;
        QTest::newRow("1100 ms ago") << qint64(1100) << false;
    }

    void speakingTimes()
    {
        QFETCH(qint64, ago);
        QFETCH(bool, listed);
        Rig rig;
        rig.members(3);
        rig.overlay->speaking(QStringLiteral("user0"));
        rig.now += ago;
        // user0 is the only one who spoke, so with onlySpeaking an expired time leaves no rows and
        // the overlay hides. The refresh also drops the expired entry from lastSpeech, which the
        // last check looks at.
        rig.enable(QJsonObject{{"onlySpeaking", true}});
        QCOMPARE(rig.overlay->isVisible(), listed);
        QCOMPARE(rig.overlay->lastSpeech.contains(QStringLiteral("user0")), listed);
    }

    void hotkeyFollowsTheGameAndToggles()
    {
        Rig rig;
        rig.members(3);
        rig.enable(QJsonObject{{"hotkey", "Ctrl + Shift + O"}});
        // The key is held as an X11 keysym: 0x6f is the lower-case o, and 0xffc6 further down is
        // F9. Zero means that no key is grabbed.
        QCOMPARE(rig.hotkey->grabbed, quint32(0x6f));
        QVERIFY(rig.overlay->isVisible());
        // True means that the event was the hotkey and is used up. Each press flips the overlay;
        // an event of another type returns false and goes on to the rest of the program.
        QVERIFY(rig.overlay->nativeEventFilter("fake-hotkey", nullptr, nullptr));
        QVERIFY(!rig.overlay->isVisible());
        QVERIFY(rig.overlay->nativeEventFilter("fake-hotkey", nullptr, nullptr));
        QVERIFY(rig.overlay->isVisible());
        QVERIFY(!rig.overlay->nativeEventFilter("xcb_generic_event_t", nullptr, nullptr));

        // Saving the settings shows it again.
        QVERIFY(rig.overlay->nativeEventFilter("fake-hotkey", nullptr, nullptr));
        rig.enable(QJsonObject{{"hotkey", "Ctrl + Shift + O"}});
        QVERIFY(rig.overlay->isVisible());

        const int grabs = rig.hotkey->grabs;
        rig.overlay->refresh();
        QCOMPARE(rig.hotkey->grabs, grabs); // same game, same key: registered once
        rig.probe->active = 1002;
        rig.overlay->refresh();
        QCOMPARE(rig.hotkey->grabbed, quint32(0));
        rig.probe->active = 1001;
        rig.enable(QJsonObject{{"hotkey", "Ctrl + Shift + F9"}});
        QCOMPARE(rig.hotkey->grabbed, quint32(0xffc6));
        // Key names in lower case are not accepted. The F9 grabbed just before must be released,
        // not kept.
        rig.enable(QJsonObject{{"hotkey", "ctrl + shift + o"}});
        QCOMPARE(rig.hotkey->grabbed, quint32(0));
        // A profile that is off still takes its key while the game is in front.
        rig.overlay->configure(QJsonObject{{GamePath.toLower(), QJsonObject{{"hotkey", "Ctrl + Shift + O"}}}});
        QCOMPARE(rig.hotkey->grabbed, quint32(0x6f));
        QVERIFY(!rig.overlay->isVisible());
    }

    void gamesList()
    {
        Rig rig;
        rig.probe->windows.append({1003, 42, QRect(0, 0, 10, 10), true, false, 0, QStringLiteral("Rift (second)")});
        rig.probe->windows.append({1004, 43, QRect(0, 0, 10, 10), true, false, 1002, QStringLiteral("dialog")});
        rig.probe->windows.append({1005, 44, QRect(0, 0, 10, 10), false, false, 0, QStringLiteral("hidden")});
        rig.probe->windows.append({1006, 10, QRect(0, 0, 10, 10), true, false, 0, QStringLiteral("Quorlane")});
        rig.probe->executables[45] = QStringLiteral("/usr/bin/untitled");
        rig.probe->windows.append({1007, 45, QRect(0, 0, 10, 10), true, false, 0, QString()});
        rig.overlay->configure(QJsonObject{{QStringLiteral("/opt/old/game.bin.exe"), QJsonObject()},
                                           {GamePath.toLower(), QJsonObject()}});
        const QJsonArray games = rig.overlay->games();
        // Of the seven windows two remain. 1003 shares its program with 1001, 1004 belongs to
        // window 1002, 1005 is not visible, 1006 is the program's own and 1007 has no title. The
        // third entry is a saved profile whose game is not running.
        QCOMPARE(games.size(), 3);
        QCOMPARE(games[0].toObject(), (QJsonObject{{"id", GamePath.toLower()}, {"name", "Rift"}, {"window", "1001"}}));
        QCOMPARE(games[1].toObject(), (QJsonObject{{"id", "/usr/bin/editor"}, {"name", "notes.txt"}, {"window", "1002"}}));
        // Without a window there is no title, so the name comes from the file name less its last
        // suffix, and the "window" member is left out.
        QCOMPARE(games[2].toObject(), (QJsonObject{{"id", "/opt/old/game.bin.exe"}, {"name", "game.bin"}}));
    }

    void paintingIsNotBlank()
    {
        Rig rig;
        rig.members(3);
        rig.overlay->speaking(QStringLiteral("user0"));
        rig.enable();
        QImage picture(rig.overlay->size(), QImage::Format_ARGB32_Premultiplied);
        // A new QImage holds undefined pixels, and DrawChildren alone paints no window background,
        // so the picture has to be cleared first.
        picture.fill(Qt::transparent);
        rig.overlay->render(&picture, QPoint(), QRegion(), QWidget::DrawChildren);
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("overlay.png"));
        QVERIFY(picture.save(path));
        const QImage saved(path);
        QCOMPARE(saved.size(), QSize(230, 140));
        QSet<QRgb> colours;
        for (int y = 0; y < saved.height(); y += 2)
            for (int x = 0; x < saved.width(); x += 2)
                colours.insert(saved.pixel(x, y));
        QVERIFY2(colours.size() > 8, qPrintable(QString::number(colours.size())));
        // The speaking ring's colour is somewhere around the first avatar.
        bool ring = false;
        // Stops at the first pixel within 30 of the ring's red and green. The !ring conditions
        // matter: ring is assigned anew for each pixel, and a later miss would otherwise erase the
        // match.
        for (int y = 30; y < 60 && !ring; ++y)
            for (int x = 8; x < 38 && !ring; ++x)
                ring = qAbs(qGreen(saved.pixel(x, y)) - 0xda) < 30 && qAbs(qRed(saved.pixel(x, y)) - 0x4f) < 30;
        QVERIFY(ring);
    }
};

QUORLANE_GUI_TEST_MAIN(TestGameOverlay)
#include "tst_game_overlay.moc"
