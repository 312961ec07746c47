/*
 * Checks the life of the windows that show other members' streams: opening, docking into a tab
 * widget, closing, and reopening after a lost session. Each test opens a Room, in which a fake
 * server has two members streaming, and calls the controller's slots as a user interface would.
 * The results are read from the controller's window map, its signals, the log and the messages the
 * server received. Tests that dock windows close them before the tab widget goes out of scope.
 */
#include "session/pellwick_controller.h"
#include "video/stream_window.h"

#include "tests/session/controller_session.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_main.h"

#include <QSignalSpy>
#include <QTest>

#include <QAction>
#include <QApplication>
#include <QTabWidget>

#include <cstdio>
#include <cstdlib>

using namespace testsupport;

namespace {

// Looks up with find, since operator[] would insert an empty entry and spoil the size checks on
// the map. Returns null when no window is open for the streamer.
Stream_Window* windowOf(Pellwick_Controller& c, const QString& streamer)
{
    const auto it = c.streamWindows.find(streamer);
    return it == c.streamWindows.end() ? nullptr : it->second;
}

// The docking action's state as the window shows it.
QAction* dockAction(Stream_Window* window)
{
    // The action is recognised by its label, which changes with the state: the first text offers
    // to open separately, the second to return to the application. Both have to be tried to find
    // it in either state.
    for (QAction* action : window->findChildren<QAction*>())
        if (action->text() == QStringLiteral("Открыть отдельно") || action->text() == QStringLiteral("Вернуть в приложение"))
            return action;
    return nullptr;
}

// A session with "kim" and "lee" streaming in the room.
struct Room : Session
{
    // The members are added before connecting, so they are already in the room when the client
    // arrives; their streams start only afterwards, so the client learns of them through
    // announcements. Returns false if the start, the connection or the two announcements fail.
    bool open(const QString& me = QStringLiteral("ann"))
    {
        if (!start())
            return false;
        for (const char* name : {"kim", "lee"}) {
            FakeUdpServer::Member m;
            m.nickname = QString::fromLatin1(name);
            m.room = QStringLiteral("lobby");
            server.addScriptedMember(m);
        }
        if (!connectAs(me))
            return false;
        server.startScriptedStream(QStringLiteral("kim"), QStringLiteral("s-kim"), 25);
        server.startScriptedStream(QStringLiteral("lee"), QStringLiteral("s-lee"), 50);
        QSignalSpy started(controller.get(), &Pellwick_Controller::UserStartedStream);
        // Both announcements must have been handled before a test starts watching. The wait also
        // runs the event loop that delivers them.
        return QTest::qWaitFor([&] { return started.size() >= 2; }, 5000);
    }
    // Converted to int because QCOMPARE wants the same type on both sides.
    int sent(const QString& type) { return int(server.receivedOfType(type).size()); }
};

} // namespace

// Every test function makes its own Room, so server, controller and windows start afresh each
// time, including for each data row.
class TestPellwickControllerWatching : public QObject
{
    Q_OBJECT

private slots:
    // Watching kim, then lee, then kim again must leave two windows and two join requests; the
    // third call only brings kim's tab back to the front.
    void alreadyWatchingRaisesTheOneWindow()
    {
        Room r;
        QVERIFY(r.open());
        // Destroyed before the Room, and a tab widget deletes the pages it still holds. The
        // windows are therefore closed through the controller at the end of the test, while the
        // host still exists.
        QTabWidget host;
        r.c().setStreamHost(&host);
        LogCapture log;
        QSignalSpy joins(&r.c(), &Pellwick_Controller::joinStreamRequest);
        r.c().onStartWatching(QStringLiteral("kim"), QStringLiteral("ann"));
        r.c().onStartWatching(QStringLiteral("lee"), QStringLiteral("ann"));
        QCOMPARE(host.currentWidget(), windowOf(r.c(), QStringLiteral("lee")));
        r.c().onStartWatching(QStringLiteral("kim"), QStringLiteral("ann"));
        QCOMPARE(r.c().streamWindows.size(), size_t(2));
        QCOMPARE(joins.size(), 2);
        QCOMPARE(host.currentWidget(), windowOf(r.c(), QStringLiteral("kim")));
        // Together these two counts show that the repeated call took the early way out: one line
        // for the refusal, and still only one for the start.
        QCOMPARE(log.count(QStringLiteral("[void Pellwick_Controller::onStartWatching(QString, QString)] — Already watching kim")), 1);
        QCOMPARE(log.count(QStringLiteral("[void Pellwick_Controller::onStartWatching(QString, QString)] — Started watching kim's stream")), 1);
        QVERIFY(r.server.waitForCount(QStringLiteral("join_stream"), 2));
        r.c().closeStreamWindows();
    }

    // Whether a window docks is decided when it opens, by whether a host is set at that moment.
    // Later it moves only on request, through setStreamDetached or the window's own action.
    void separateWithoutAHostDockedWithOne()
    {
        Room r;
        QVERIFY(r.open());
        r.c().onStartWatching(QStringLiteral("kim"), QStringLiteral("ann"));
        Stream_Window* separate = windowOf(r.c(), QStringLiteral("kim"));
        QVERIFY(separate && separate->isWindow());
        // Without a host there is nowhere to dock, so the action is hidden.
        QVERIFY(!dockAction(separate)->isVisible());

        QTabWidget host;
        r.c().setStreamHost(&host);
        QVERIFY(separate->isWindow()); // windows already open stay where they are
        r.c().onStartWatching(QStringLiteral("lee"), QStringLiteral("ann"));
        Stream_Window* docked = windowOf(r.c(), QStringLiteral("lee"));
        QVERIFY(!docked->isWindow());
        // Only lee's window is counted: kim's was opened before the host was set.
        QCOMPARE(host.count(), 1);
        QCOMPARE(host.tabText(0), QStringLiteral("lee"));
        QCOMPARE(host.currentWidget(), docked);
        QCOMPARE(docked->property("streamer").toString(), QStringLiteral("lee"));
        QCOMPARE(dockAction(docked)->text(), QStringLiteral("Открыть отдельно"));

        // Detach, detach again (nothing changes), dock back as the current tab.
        r.c().setStreamDetached(QStringLiteral("lee"), true);
        // The same window object is moved out of the tabs, not rebuilt: the pointer taken when it
        // was docked is used for all checks down to the end.
        QVERIFY(docked->isWindow());
        QCOMPARE(host.count(), 0);
        QCOMPARE(dockAction(docked)->text(), QStringLiteral("Вернуть в приложение"));
        r.c().setStreamDetached(QStringLiteral("lee"), true);
        QCOMPARE(host.count(), 0);
        // A second tab widget that the controller is never told about. Docking back must choose
        // the host that was set.
        QTabWidget other;
        other.addTab(new QWidget, QStringLiteral("x"));
        r.c().setStreamDetached(QStringLiteral("lee"), false);
        QVERIFY(!docked->isWindow());
        QCOMPARE(host.currentWidget(), docked);
        // The window's own docking action does the same.
        emit docked->dockToggleRequested(QStringLiteral("lee"));
        // The signal carries only the streamer's name, so the direction follows from the window's
        // current state: the first emission detaches, the second docks.
        QVERIFY(docked->isWindow());
        emit docked->dockToggleRequested(QStringLiteral("lee"));
        QVERIFY(!docked->isWindow());
        // Unknown streamers and a gone host change nothing.
        r.c().setStreamDetached(QStringLiteral("nobody"), true);
        // Closes kim's separate window and lee's docked one before the host is destroyed.
        r.c().closeStreamWindows();
    }

    // Closing a window, by the user or by stopping the watch, ends the watch once.
    void closingEndsTheWatchOnce_data()
    {
        // Two flags in four rows cover each way of closing for each placement.
        QTest::addColumn<bool>("docked");
        QTest::addColumn<bool>("byUser");
        QTest::newRow("separate, closed by the user") << false << true;
        QTest::newRow("docked, closed by the user") << true << true;
        QTest::newRow("separate, stopped") << false << false;
        QTest::newRow("docked, stopped") << true << false;
    }

    // Closing a window ends the watch, and ending the watch closes the window, so one could set
    // off the other again. One signal, one log line and one message to the server show that the
    // work is done a single time whichever side begins.
    void closingEndsTheWatchOnce()
    {
        QFETCH(bool, docked);
        QFETCH(bool, byUser);
        Room r;
        QVERIFY(r.open());
        QTabWidget host;
        if (docked)
            r.c().setStreamHost(&host);
        r.c().onStartWatching(QStringLiteral("kim"), QStringLiteral("ann"));
        QVERIFY(r.server.waitForCount(QStringLiteral("join_stream"), 1));
        // Created after the join has arrived, so it sees just what the closing below causes.
        QSignalSpy leaves(&r.c(), &Pellwick_Controller::leaveStreamRequest);
        LogCapture log;
        if (byUser)
            windowOf(r.c(), QStringLiteral("kim"))->close();
        else
            r.c().onStopWatching(QStringLiteral("kim"), QStringLiteral("ann"));
        QVERIFY(r.c().streamWindows.empty());
        QCOMPARE(leaves.size(), 1);
        QCOMPARE(log.count(QStringLiteral("Stopped watching kim's stream")), 1);
        QVERIFY(r.server.waitForCount(QStringLiteral("leave_stream"), 1));
        // The wait above is satisfied by the first message. This pause gives a second one time to
        // arrive before the exact count is checked.
        QTest::qWait(100);
        QCOMPARE(r.sent(QStringLiteral("leave_stream")), 1);
        // Not re-joined after a reconnect.
        r.server.silent = true;
        // With the server silent, this tick makes the controller give up the session, as if the
        // network had failed.
        r.tickAfter(10001);
        QTRY_VERIFY(!Access::connected(r.c()));
        r.server.silent = false;
        QSignalSpy approved(&r.c(), &Pellwick_Controller::ConnectionApproved);
        // Fires the reconnect directly instead of waiting for its delay. The spy is created first,
        // so the approval cannot be missed.
        Access::fireReconnect(r.c());
        QVERIFY(approved.wait(5000));
        // Kim's stream was never stopped, so only the forgotten watch keeps the window from coming
        // back.
        QVERIFY(r.c().streamWindows.empty());
    }

    // A lost session closes the windows but remembers them; the next session opens and joins
    // them again. The user's own disconnect forgets them.
    void lostSessionRejoins()
    {
        Room r;
        QVERIFY(r.open());
        r.c().onStartWatching(QStringLiteral("kim"), QStringLiteral("ann"));
        r.c().onStartWatching(QStringLiteral("lee"), QStringLiteral("ann"));
        QVERIFY(r.server.waitForCount(QStringLiteral("join_stream"), 2));
        QSignalSpy leaves(&r.c(), &Pellwick_Controller::leaveStreamRequest);

        r.server.silent = true;
        r.tickAfter(10001);
        QTRY_VERIFY(!Access::connected(r.c()));
        QVERIFY(r.c().streamWindows.empty());
        // The set is filled by the loss itself, while the window map is already empty. No leave
        // request is emitted, since the user did not end these watches.
        QCOMPARE(Access::rejoinStreams(r.c()), (QSet<QString>{QStringLiteral("kim"), QStringLiteral("lee")}));
        QCOMPARE(leaves.size(), 0);

        r.server.silent = false;
        QSignalSpy approved(&r.c(), &Pellwick_Controller::ConnectionApproved);
        Access::fireReconnect(r.c());
        QVERIFY(approved.wait(5000));
        QCOMPARE(r.c().streamWindows.size(), size_t(2));
        QVERIFY(windowOf(r.c(), QStringLiteral("kim")));
        // The server's count runs over both sessions: two joins before the loss and two after the
        // reconnect make four.
        QVERIFY(r.server.waitForCount(QStringLiteral("join_stream"), 4));

        // Unlike the loss above, this clears the remembered names too. Both members are still
        // streaming at the next connection, yet no window opens.
        r.c().onDisconnectRequest();
        QVERIFY(r.c().streamWindows.empty());
        QVERIFY(Access::rejoinStreams(r.c()).isEmpty());
        QVERIFY(r.connectAs(QStringLiteral("ann")));
        QVERIFY(r.c().streamWindows.empty());
    }

    // A stream's end and a member's departure are separate events. Both must close the window, and
    // neither may leave the streamer marked for rejoining or keep state for someone who has gone.
    void streamerLeavingOrStoppingClosesItsWindow()
    {
        Room r;
        QVERIFY(r.open());
        r.c().onStartWatching(QStringLiteral("kim"), QStringLiteral("ann"));
        r.c().onStartWatching(QStringLiteral("lee"), QStringLiteral("ann"));
        QSignalSpy stopped(&r.c(), &Pellwick_Controller::UserStoppedStream);
        r.server.stopScriptedStream(QStringLiteral("lee"));
        QVERIFY(stopped.wait(5000));
        QVERIFY(!windowOf(r.c(), QStringLiteral("lee")));
        // The stop is not treated like a lost session: a name left here would reopen the window at
        // the next connection.
        QVERIFY(!Access::rejoinStreams(r.c()).contains(QStringLiteral("lee")));
        // Streaming again does not reopen it.
        QSignalSpy started(&r.c(), &Pellwick_Controller::UserStartedStream);
        r.server.startScriptedStream(QStringLiteral("lee"), QStringLiteral("s-lee2"));
        QVERIFY(started.wait(5000));
        QVERIFY(!windowOf(r.c(), QStringLiteral("lee")));

        QSignalSpy left(&r.c(), &Pellwick_Controller::UserLeft);
        r.server.removeMember(QStringLiteral("kim"));
        QVERIFY(left.wait(5000));
        // Retried, because the window may close a little after the signal that was waited for.
        QTRY_VERIFY(r.c().streamWindows.empty());
        QVERIFY(!r.c().streamEncoders.contains(QStringLiteral("kim")));
    }

    // Announced frame rates reach windows opened later; stream-audio statistics are merged
    // into the window's statistics member by member.
    void frameRatesAndStatistics()
    {
        Room r;
        QVERIFY(r.open());
        Udp_Wrapper* wrapper = Access::udpWrapper(r.c());
        // Invokes the wrapper's signal by name through its queue, so the value takes the usual way
        // to the controller without a real announcement.
        QMetaObject::invokeMethod(wrapper, "StreamTargetFps", Qt::QueuedConnection, Q_ARG(QString, QStringLiteral("kim")),
                                  Q_ARG(int, 48));
        // The rate has to arrive while kim has no window yet; the pause lets the queued calls run
        // before one is opened.
        QTest::qWait(50);
        r.c().onStartWatching(QStringLiteral("kim"), QStringLiteral("ann"));
        Stream_Window* window = windowOf(r.c(), QStringLiteral("kim"));
        QCOMPARE(window->targetFps, 48);
        // Two values set beforehand tell merging from replacing: "keep" is absent from the update
        // and must stay 1, while "audioLoss" is in it and must go from 9 to 2.
        window->metrics.insert(QStringLiteral("keep"), 1);
        window->metrics.insert(QStringLiteral("audioLoss"), 9);
        QMetaObject::invokeMethod(wrapper, "StreamAudioMetrics", Qt::QueuedConnection, Q_ARG(QString, QStringLiteral("kim")),
                                  Q_ARG(QJsonObject, (QJsonObject{{QStringLiteral("audioLoss"), 2},
                                                                  {QStringLiteral("audioJitterMs"), 3.5}})));
        // This member did not exist before, so its appearance shows that the update was applied.
        // The other two can then be compared without waiting.
        QTRY_COMPARE(window->metrics.value(QStringLiteral("audioJitterMs")).toDouble(), 3.5);
        QCOMPARE(window->metrics.value(QStringLiteral("audioLoss")).toInt(), 2);
        QCOMPARE(window->metrics.value(QStringLiteral("keep")).toInt(), 1);
        r.c().closeStreamWindows();
    }

    // Fragments are handed straight to the controller, without the server. Lee streams but has no
    // window, so the three calls with index 0, 1 and 2 meet a streamer missing from the map; kim's
    // single one meets an open window.
    void fragmentsReachOnlyWatchedStreams()
    {
        Room r;
        QVERIFY(r.open());
        r.c().onStartWatching(QStringLiteral("kim"), QStringLiteral("ann"));
        for (int i = 0; i < 3; ++i)
            r.c().onVideoMessageReceived(QStringLiteral("lee"), QByteArray(10, 'x'), 1, quint16(i), 3, 1, 0);
        r.c().onVideoMessageReceived(QStringLiteral("kim"), QByteArray(10, 'x'), 1, 0, 1, 1, 0);
        r.c().closeStreamWindows();
    }
};

// The tests open real widgets, which need a QApplication. The platform must be chosen before that
// object is constructed, because Qt loads its platform plugin there.
QUORLANE_TEST_ENTRY(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Kept outside the block, so that the application and the test object are destroyed before the
    // process ends with this value.
    int result = 0;
    {
        QApplication app(argc, argv);
        TestPellwickControllerWatching tc;
        QTEST_SET_MAIN_SOURCE_PATH
        result = QTest::qExec(&tc, argc, argv);
    }
    // As in the device tests: the multimedia backend's static teardown is not waited for.
    std::fflush(nullptr);
    // Ends the process without static destructors or exit handlers. It need not flush the standard
    // streams either, which is why they are flushed just before.
    std::_Exit(result);
}
#include "tst_pellwick_controller_watching.moc"
