/*
 * Tests the choice of the process whose sound accompanies a streamed screen or window. The
 * discovery cases fill a FakeDesktopProbe from desktop() with windows, playing processes and an
 * active window, then compare what discoverStreamAudio() returns. Smaller tables cover process
 * identity, excluded programs and process trees. The last test repeats the lookup with the real
 * probe, on a private display and sound server, against a helper program whose child process plays
 * the tone.
 */
#include "session/auto_stream_audio.h"

#include "tests/support/private_servers.h"
#include "tests/support/test_devices.h"
#include "tests/support/test_main.h"

#include <QTest>

#include <QCoreApplication>
#include <QTemporaryDir>

// QTest keeps table columns by metatype, so the two container types used by discovery_data() are
// declared here.
Q_DECLARE_METATYPE(QList<platform::DesktopWindow>)
Q_DECLARE_METATYPE(QSet<ulong>)

namespace {

// A desktop of two screens side by side; this client is 100 with a child 101; a game 200
// whose sound comes from its child 201; a music player 300; a broadcasting tool 400.
const QList<StreamAudioScreen> Screens = {
    {QStringLiteral("A"), QRect(0, 0, 1920, 1080), true},
    {QStringLiteral("B"), QRect(1920, 0, 1920, 1080), false},
};

// Windows, playing processes and the active window are left for each test to fill in. Process 101
// has an identity, so a row that rejects it cannot pass merely because the process is unreadable;
// 500 appears in neither table and serves as the unreadable one.
platform::FakeDesktopProbe desktop()
{
    platform::FakeDesktopProbe probe;
    probe.ownPid = 100;
    // Child to parent. The entry from 1 to 0 ends the chains: 201 leads to 200, then 1, then 0.
    probe.parents = {{100, 1}, {101, 100}, {200, 1}, {201, 200}, {300, 1}, {400, 1}, {1, 0}};
    probe.identities = {
        {101, {101, 7001, QStringLiteral("/opt/quorlane/helper")}},
        {200, {200, 7002, QStringLiteral("/usr/games/game")}},
        {201, {201, 7003, QStringLiteral("/usr/games/game-audio")}},
        {300, {300, 7004, QStringLiteral("/usr/bin/player")}},
        {400, {400, 7005, QStringLiteral("/usr/bin/obs")}},
    };
    return probe;
}

// The result is visible, titled and wholly on one screen, so a row can break a single condition
// through changed(). Screen 1 moves the left edge to 100 + 1920 = 2020; the window then covers
// columns 2020 to 2819, inside B, which begins at 1920.
platform::DesktopWindow window(quint64 handle, quint32 pid, int screen = 0)
{
    platform::DesktopWindow w;
    w.handle = handle;
    w.pid = pid;
    w.geometry = QRect(100 + 1920 * screen, 100, 800, 600);
    w.visible = true;
    w.title = QStringLiteral("window %1").arg(handle);
    return w;
}

// Works on its own copy, so a window shared by several rows stays as it was.
platform::DesktopWindow changed(platform::DesktopWindow w, const std::function<void(platform::DesktopWindow&)>& edit)
{
    edit(w);
    return w;
}

} // namespace

class TestAutoStreamAudio : public QObject
{
    Q_OBJECT

private slots:
    void discovery_data()
    {
        // Each row streams its values in this column order. "playing" holds process ids, while
        // "active" and "windowId" hold window handles, with 0 for none. A "chosen" of 0 means that
        // no target may be found.
        QTest::addColumn<QList<platform::DesktopWindow>>("windows");
        QTest::addColumn<QSet<ulong>>("playing");
        QTest::addColumn<quint64>("active");
        QTest::addColumn<QString>("screen");
        QTest::addColumn<quint64>("windowId");
        QTest::addColumn<quint32>("chosen");

        const auto game = window(20, 200);
        const auto player = window(30, 300);
        using W = QList<platform::DesktopWindow>;
        // Both programs play, the game through its child 201, and the player is listed first. The
        // active handle 20 settles it for 200, so list order must not decide.
        QTest::newRow("foreground wins") << W{player, game} << QSet<ulong>{201, 300} << quint64(20) << "" << quint64(0) << 200u;
        QTest::newRow("single playing") << W{game, player} << QSet<ulong>{300} << quint64(0) << "" << quint64(0) << 300u;
        // Being in the foreground is not enough: 200 and its child are silent, which leaves 300 as
        // the one playing candidate.
        QTest::newRow("foreground silent, one playing") << W{game, player} << QSet<ulong>{300} << quint64(20) << "" << quint64(0) << 300u;
        // Two candidates and no active window to choose between them: the answer is no target
        // rather than a guess.
        QTest::newRow("several playing") << W{game, player} << QSet<ulong>{201, 300} << quint64(0) << "" << quint64(0) << 0u;
        QTest::newRow("none playing") << W{game, player} << QSet<ulong>{} << quint64(20) << "" << quint64(0) << 0u;
        QTest::newRow("sound from a child process") << W{game} << QSet<ulong>{201} << quint64(0) << "" << quint64(0) << 200u;
        QTest::newRow("excluded tool") << W{window(40, 400)} << QSet<ulong>{400} << quint64(40) << "" << quint64(0) << 0u;
        // The excluded tool is both active and playing, yet it must neither win as foreground nor
        // count as a second candidate. Only 201 remains, which leads to 200.
        QTest::newRow("excluded tool beside a game") << W{window(40, 400), game} << QSet<ulong>{400, 201} << quint64(40) << "" << quint64(0) << 200u;
        // Process 101 is readable, playing and active; it is turned down because its parent 100 is
        // this client.
        QTest::newRow("own child process") << W{window(11, 101)} << QSet<ulong>{101} << quint64(11) << "" << quint64(0) << 0u;
        QTest::newRow("own window") << W{window(10, 100)} << QSet<ulong>{100} << quint64(10) << "" << quint64(0) << 0u;
        QTest::newRow("minimised") << W{changed(game, [](auto& w) { w.minimised = true; })} << QSet<ulong>{201} << quint64(0) << "" << quint64(0) << 0u;
        QTest::newRow("hidden") << W{changed(game, [](auto& w) { w.visible = false; })} << QSet<ulong>{201} << quint64(0) << "" << quint64(0) << 0u;
        QTest::newRow("owned") << W{changed(game, [](auto& w) { w.owner = 30; })} << QSet<ulong>{201} << quint64(0) << "" << quint64(0) << 0u;
        QTest::newRow("untitled") << W{changed(game, [](auto& w) { w.title.clear(); })} << QSet<ulong>{201} << quint64(0) << "" << quint64(0) << 0u;
        // Process 500 plays and its window is acceptable, but without an identity there is nothing
        // to build a target from.
        QTest::newRow("unreadable process") << W{window(50, 500)} << QSet<ulong>{500} << quint64(0) << "" << quint64(0) << 0u;
        QTest::newRow("other screen") << W{window(30, 300, 1)} << QSet<ulong>{300} << quint64(0) << "" << quint64(0) << 0u;
        QTest::newRow("screen by name") << W{game, window(30, 300, 1)} << QSet<ulong>{201, 300} << quint64(0) << "B" << quint64(0) << 300u;
        // An unknown name must not fall back to another screen, even though the game on A is
        // active and playing.
        QTest::newRow("unknown screen name") << W{game} << QSet<ulong>{201} << quint64(20) << "C" << quint64(0) << 0u;
        // From here on a window is asked for by handle, and that alone decides: the game is silent
        // and in the background while the player is active and playing, yet 200 is expected.
        QTest::newRow("window of a silent background game") << W{game, player} << QSet<ulong>{300} << quint64(30) << "" << quint64(20) << 200u;
        QTest::newRow("window of this client") << W{window(10, 100)} << QSet<ulong>{} << quint64(0) << "" << quint64(10) << 0u;
        QTest::newRow("window of a child of this client") << W{window(11, 101)} << QSet<ulong>{} << quint64(0) << "" << quint64(11) << 0u;
        // Asking for a window directly does not lift the exclusions.
        QTest::newRow("window of an excluded tool") << W{window(40, 400)} << QSet<ulong>{400} << quint64(40) << "" << quint64(40) << 0u;
        // Handle 99 is not in the list. The active, playing game must not be taken in its place.
        QTest::newRow("unknown window") << W{game} << QSet<ulong>{201} << quint64(20) << "" << quint64(99) << 0u;
    }

    void discovery()
    {
        QFETCH(QList<platform::DesktopWindow>, windows);
        QFETCH(QSet<ulong>, playing);
        QFETCH(quint64, active);
        QFETCH(QString, screen);
        QFETCH(quint64, windowId);
        QFETCH(quint32, chosen);
        platform::FakeDesktopProbe probe = desktop();
        probe.windows = windows;
        probe.playing = playing;
        probe.active = active;
        const StreamAudioTarget target = discoverStreamAudio(probe, Screens, screen, windowId);
        QCOMPARE(target.pid, chosen);
        // The pid alone would miss a wrong start time or path, so a found target is also compared
        // as a whole with the identity of that process.
        if (chosen != 0)
            QCOMPARE(target, streamAudioIdentity(probe, chosen));
    }

    // A window spread over two screens belongs to the one it covers most.
    void windowBelongsToTheScreenItCoversMost()
    {
        platform::FakeDesktopProbe probe = desktop();
        // The window spans columns 1500 to 2499: 420 of them on A (1500 to 1919) and 580 on B
        // (1920 to 2499), so it belongs to B although its left edge is on A.
        probe.windows = {changed(window(30, 300), [](auto& w) { w.geometry = QRect(1500, 0, 1000, 500); })};
        probe.playing = {300};
        QCOMPARE(discoverStreamAudio(probe, Screens, QStringLiteral("B"), 0).pid, 300u);
        QVERIFY(discoverStreamAudio(probe, Screens, QString(), 0).isEmpty());
    }

    void identityOfAReusedIdNeverPasses_data()
    {
        QTest::addColumn<quint32>("pid");
        QTest::addColumn<qint64>("creation");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("alive");
        QTest::newRow("same process") << 200u << qint64(7002) << "/usr/games/game" << true;
        // The probe reports start time 7002 for process 200. A target remembered with 6000
        // therefore names an earlier process that had the same id.
        QTest::newRow("id reused, later start") << 200u << qint64(6000) << "/usr/games/game" << false;
        QTest::newRow("id reused, other program") << 200u << qint64(7002) << "/usr/games/other" << false;
        QTest::newRow("path differs in case") << 200u << qint64(7002) << "/usr/games/Game" << false;
        QTest::newRow("ended") << 777u << qint64(7002) << "/usr/games/game" << false;
        QTest::newRow("empty") << 0u << qint64(0) << "" << false;
        // A target without a start time cannot be told from a reused id, so it does not pass even
        // when pid and path agree.
        QTest::newRow("no start time") << 200u << qint64(0) << "/usr/games/game" << false;
    }

    void identityOfAReusedIdNeverPasses()
    {
        QFETCH(quint32, pid);
        QFETCH(qint64, creation);
        QFETCH(QString, path);
        platform::FakeDesktopProbe probe = desktop();
        QTEST(streamAudioTargetAlive(probe, StreamAudioTarget{pid, creation, path}), "alive");
    }

    void realProcessIdentity()
    {
        const StreamAudioTarget self = streamAudioIdentity(uint(QCoreApplication::applicationPid()));
        QVERIFY(!self.isEmpty());
        QCOMPARE(self.executablePath, QCoreApplication::applicationFilePath());
        QVERIFY(streamAudioTargetAlive(self));
        // Same pid and path, with the start time off by one unit: the real probe has to compare it
        // exactly.
        QVERIFY(!streamAudioTargetAlive({self.pid, self.creationTime + 1, self.executablePath}));

        QProcess ended;
        ended.start(QStringLiteral("true"), {});
        QVERIFY(ended.waitForStarted());
        const uint pid = uint(ended.processId());
        QVERIFY(ended.waitForFinished());
        // Once the child has been waited for, the system may give its id to another process. An
        // identity found under that id is accepted as long as it is not the ended program.
        QVERIFY(streamAudioIdentity(pid).isEmpty() || streamAudioIdentity(pid).executablePath != QStringLiteral("/usr/bin/true"));
        QVERIFY(streamAudioIdentity(0).isEmpty());
    }

    void exclusions_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("excluded");
        // Windows and Linux paths go through the same function, so both separators and differing
        // letter case have to work whatever the platform of the run.
        QTest::newRow("folder SteelSeries") << "C:\\Program Files\\SteelSeries\\GG\\client.exe" << true;
        QTest::newRow("file with sonar") << "C:/Apps/SonarHost.exe" << true;
        QTest::newRow("file with steelseries") << "/opt/x/steelseriesengine" << true;
        QTest::newRow("starts with Voicemeeter") << "C:\\VB\\VoicemeeterPro.exe" << true;
        QTest::newRow("OBS64.EXE") << "D:\\OBS\\bin\\OBS64.EXE" << true;
        // This name is matched as a whole: "obs64" inside a longer file name is no reason to
        // exclude a game.
        QTest::newRow("contains obs64 only") << "C:\\Games\\myobs64.exe" << false;
        QTest::newRow("dwm") << "C:\\Windows\\System32\\dwm.exe" << true;
        QTest::newRow("nvidia broadcast") << "C:\\NVIDIA Broadcast.exe" << true;
        QTest::newRow("pavucontrol") << "/usr/bin/pavucontrol" << true;
        QTest::newRow("easyeffects") << "/usr/bin/easyeffects" << true;
        QTest::newRow("obs") << "/usr/bin/obs" << true;
        // Linux appends " (deleted)" to the executable link of a process whose file was removed or
        // replaced. The program must still be recognised with that suffix.
        QTest::newRow("obs replaced while running") << "/usr/bin/obs (deleted)" << true;
        QTest::newRow("pulseaudio") << "/usr/bin/pulseaudio" << true;
        QTest::newRow("pipewire") << "/usr/bin/pipewire" << true;
        QTest::newRow("desktop shell") << "/usr/bin/gnome-shell" << true;
        QTest::newRow("a game") << "/opt/games/ridge/ridge.x86_64" << false;
        QTest::newRow("obs in the name only") << "/opt/obsidian/obsidian" << false;
        QTest::newRow("game replaced while running") << "/usr/games/game (deleted)" << false;
    }

    void exclusions()
    {
        QFETCH(QString, path);
        QTEST(isStreamAudioRouter(path), "excluded");
    }

    void processTrees_data()
    {
        QTest::addColumn<ulong>("pid");
        QTest::addColumn<ulong>("root");
        QTest::addColumn<bool>("inside");
        QTest::newRow("itself") << 5ul << 5ul << true;
        QTest::newRow("grandchild") << 7ul << 5ul << true;
        QTest::newRow("parent is not inside") << 5ul << 7ul << false;
        QTest::newRow("unrelated") << 9ul << 5ul << false;
        QTest::newRow("zero pid") << 0ul << 5ul << false;
        // The chain from 5 runs through 1 to 0, so a plain walk would reach this root; 0 still
        // does not count as a process.
        QTest::newRow("zero root") << 5ul << 0ul << false;
        QTest::newRow("cycle without root") << 20ul << 5ul << false;
        QTest::newRow("unknown process") << 99ul << 5ul << false;
    }

    void processTrees()
    {
        QFETCH(ulong, pid);
        QFETCH(ulong, root);
        // Child to parent. From 7 the walk goes to 6 and then 5, which puts it inside 5. The
        // entries 20, 21 and 22 form a loop that reaches neither 5 nor 0, so the walk has to end
        // by itself.
        const QHash<ulong, ulong> parents = {{5, 1}, {6, 5}, {7, 6}, {9, 1}, {1, 0}, {20, 21}, {21, 22}, {22, 20}};
        QTEST(inTree(pid, root, parents), "inside");
    }

    // The real probes: a program on a display with a window manager, whose child plays a tone.
    void realDesktopAndPlayer()
    {
        testsupport::PrivateDisplay display;
        QUORLANE_REQUIRE_DEVICE(display.start(true), QStringLiteral("Xvfb with openbox"));
        testsupport::PrivatePulse pulse;
        QUORLANE_REQUIRE_DEVICE(pulse.start(), QStringLiteral("pulseaudio"));
        QTemporaryDir dir;
        const QString wav = dir.filePath(QStringLiteral("tone.wav"));
        QVERIFY(testsupport::writeToneWav(wav, 500, 60));

        // The helper gets the private display and sound server through its own environment, and
        // its child player inherits them. The xcb platform makes its window a real X window that
        // the probe can list.
        QProcessEnvironment env = pulse.environment();
        env.insert(QStringLiteral("DISPLAY"), display.name());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        const QString title = QStringLiteral("Игра %1").arg(QCoreApplication::applicationPid());
        const qint64 pid = testsupport::startForeignProcess(
            QCoreApplication::applicationDirPath() + QStringLiteral("/stream_audio_helper"), {title, wav}, env);
        QVERIFY(pid > 0);
        const QByteArray savedDisplay = qgetenv("DISPLAY");
        // The probe runs in this process, so the variable is switched before the probe is created.
        qputenv("DISPLAY", display.name().toLatin1());
        // A failing check returns early, so the clean-up hangs on scope exit. The guard is
        // declared after the display and the sound server and therefore runs first, ending the
        // helper while both still exist.
        auto restore = qScopeGuard([&] {
            qputenv("DISPLAY", savedDisplay);
            testsupport::endForeignProcess(pid);
        });

        const std::unique_ptr<platform::DesktopProbe> probe = platform::createDesktopProbe();
        quint64 handle = 0;
        // The window appears some time after the process starts, so the list is read again until
        // the title turns up on a visible window.
        QVERIFY(QTest::qWaitFor([&] {
            for (const platform::DesktopWindow& w : probe->topLevelWindows())
                if (w.title == title && w.visible)
                    handle = w.handle;
            return handle != 0;
        }, 30000));
        QCOMPARE(probe->windowProcess(handle), quint32(pid));
        QVERIFY(QTest::qWaitFor([&] { return probe->activeWindow() == handle; }, 20000));

        const QList<StreamAudioScreen> screens = {{QStringLiteral("private"), QRect(0, 0, 1280, 720), true}};
        // The target is the helper that owns the window, although the sound comes from its child.
        const StreamAudioTarget expected = streamAudioIdentity(uint(pid));
        QVERIFY(!expected.isEmpty());
        // The screen: the window is on it and its child plays (once the player has started).
        StreamAudioTarget found;
        // The player starts after the window is shown, so discovery may find nothing at first; an
        // empty result means try again, not failure.
        QVERIFY(QTest::qWaitFor([&] {
            found = discoverStreamAudio(*probe, screens, QString(), 0);
            return !found.isEmpty();
        }, 30000));
        QCOMPARE(found, expected);
        QCOMPARE(discoverStreamAudio(*probe, screens, QString(), handle), expected);
        // The helper is still a valid choice here, so an empty result can only come from the
        // unknown screen name.
        QVERIFY(discoverStreamAudio(*probe, screens, QStringLiteral("elsewhere"), 0).isEmpty());
    }
};

QUORLANE_GUILESS_TEST_MAIN(TestAutoStreamAudio)
#include "tst_auto_stream_audio.moc"
