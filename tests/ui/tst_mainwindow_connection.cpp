// The main window's connect button against the fake server: a session shows, an unanswered
// attempt ends in the failure text and the reconnect notice instead of hanging, a refusal ends it.
#include "tests/support/gui_test_main.h"
#include "tests/ui/window_session.h"

#include <QSignalSpy>

using namespace testsupport;
using Access = PellwickControllerTestAccess;

using Window = WindowSession;

// Runs the connect button's path from the nickname field through the window and controller to the
// fake server, and back into the status line, the message and the button text. Each test run
// builds its own WindowSession and calls start() before touching the widgets; connectReply is set
// before the click, as it decides how the server answers. Checks straight after a click cover what
// the window does within the click itself, while the QTRY ones run the event loop until an answer
// or a timer has had its effect.
class TestMainWindowConnection : public QObject
{
    Q_OBJECT

private slots:
    void connectsAndDisconnects()
    {
        Window w;
        QVERIFY(w.start());
        QCOMPARE(w.button()->text(), QStringLiteral("Подключиться"));
        w.nick()->setText(QStringLiteral("  ann "));
        w.button()->click();
        // The trimmed name is written back into the field, so what is shown is also what the
        // server lists as a member below.
        QCOMPARE(w.nick()->text(), QStringLiteral("ann"));
        QVERIFY(!w.nick()->isEnabled());
        QCOMPARE(w.button()->text(), QStringLiteral("Отменить"));
        QCOMPARE(w.status(), QStringLiteral("Подключение…"));

        QTRY_COMPARE_WITH_TIMEOUT(w.status(), QStringLiteral("●  Голос подключён"), 5000);
        QVERIFY(w.window->connected);
        QCOMPARE(w.message(), QStringLiteral("Вы в комнате Wendtrop"));
        QCOMPARE(w.button()->text(), QStringLiteral("Отключиться"));
        QVERIFY(w.server.members.contains(QStringLiteral("ann")));

        w.button()->click();
        QTRY_COMPARE_WITH_TIMEOUT(w.status(), QStringLiteral("Не подключено"), 5000);
        QCOMPARE(w.message(), QStringLiteral("Вы отключились от комнаты"));
        QCOMPARE(w.button()->text(), QStringLiteral("Подключиться"));
        QVERIFY(w.nick()->isEnabled());
        // A single disconnect click is expected to reach the server as three messages.
        QVERIFY(w.server.waitForCount(QStringLiteral("disconnect"), 3));
    }

    void badNicknamesAreRefused_data()
    {
        QTest::addColumn<QString>("nickname");
        QTest::addColumn<bool>("paste"); // into the field as it is (32 units at most), else as set
        const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");
        QTest::newRow("empty") << QString() << false;
        QTest::newRow("blanks only") << QStringLiteral("   ") << false;
        QTest::newRow("blank inside") << QStringLiteral("ann lee") << false;
        QTest::newRow("tab inside") << QStringLiteral("ann\tlee") << false;
        QTest::newRow("no-break space") << QStringLiteral("ann\u00a0lee") << false;
        QTest::newRow("line separator") << QStringLiteral("ann\u2028lee") << false;
        QTest::newRow("ideographic space") << QStringLiteral("ann\u3000lee") << false;
        // Unicode counts this and the override below as format characters, not spaces, so a check
        // for whitespace alone would let them through.
        QTest::newRow("zero width space") << QStringLiteral("ann\u200blee") << false;
        QTest::newRow("right-to-left override") << QStringLiteral("\u202eann") << false;
        QTest::newRow("33 characters") << QString(33, u'a') << false;
        // 17 emoji take 34 UTF-16 units, over 32 although only 17 symbols are visible.
        QTest::newRow("17 emoji") << emoji.repeated(17) << false;
        QTest::newRow("control character") << QStringLiteral("ann\u0007") << false;
        QTest::newRow("unpaired surrogate") << (QStringLiteral("ann") + QChar(0xD800)) << false;
        // The field keeps 32 code units of a paste: the 33rd is the second half of an emoji.
        QTest::newRow("a paste cut inside an emoji") << QStringLiteral("a") + emoji.repeated(16) << true;
    }

    void badNicknamesAreRefused()
    {
        QFETCH(QString, nickname);
        QFETCH(bool, paste);
        Window w;
        QVERIFY(w.start());
        QSignalSpy requests(w.window.get(), &MainWindow::sendConnectionRequest);
        if (paste) {
            w.nick()->clear();
            w.nick()->insert(nickname);
            // One letter, fifteen whole emoji and half of the sixteenth: 1 + 30 + 1 = 32 units,
            // ending in an unpaired surrogate.
            QCOMPARE(w.nick()->text().size(), 32);
        } else {
            // The field's own limit would cut 33 letters to an acceptable 32, so it is raised to
            // let the over-long names reach the check.
            w.nick()->setMaxLength(64);
            w.nick()->setText(nickname);
        }
        // No event loop runs between this call and the checks, so the refusal has to happen within
        // beginConnection, before a request is emitted.
        w.window->beginConnection(false);
        QCOMPARE(requests.size(), 0);
        QCOMPARE(w.message(), QStringLiteral("Никнейм: 1–32 символа без пробелов и управляющих знаков"));
        QVERIFY(w.nick()->isEnabled());
        QVERIFY(!w.window->connecting);
        QCOMPARE(w.status(), QStringLiteral("Не подключено"));
        QCOMPARE(w.server.countOf(QStringLiteral("connect")), 0);
    }

    // Nothing answers: after the attempt's time-out the window says so and shows the retry.
    void unansweredAttemptShowsTheFailureAndTheRetry()
    {
        Window w;
        QVERIFY(w.start());
        w.server.connectReply = FakeUdpServer::ConnectReply::Ignore;
        w.nick()->setText(QStringLiteral("ann"));
        w.button()->click();
        // The request must have arrived before time moves on, so that the failure comes from a
        // missing answer and not from a request never sent.
        QVERIFY(w.server.waitForCount(QStringLiteral("connect"), 1));
        w.tickAfter(5001);
        QTRY_COMPARE_WITH_TIMEOUT(w.status(), QStringLiteral("Повтор подключения через 1 с…"), 5000);
        QCOMPARE(w.message(), QStringLiteral("Не удалось подключиться. Проверьте соединение и никнейм."));
        QCOMPARE(w.button()->text(), QStringLiteral("Отменить"));

        // Cancelling stops the retries.
        w.button()->click();
        QTRY_COMPARE_WITH_TIMEOUT(w.status(), QStringLiteral("Не подключено"), 5000);
        // The status text alone would not prove that no retry is pending, so the timer itself is
        // checked.
        QVERIFY(!Access::reconnectTimer(*w.controller)->isActive());
        QCOMPARE(w.button()->text(), QStringLiteral("Подключиться"));
    }

    void refusalEndsTheAttempt()
    {
        Window w;
        QVERIFY(w.start());
        w.server.connectReply = FakeUdpServer::ConnectReply::Refuse;
        // Attached before the click so no signal is missed. A refusal gives the same message as a
        // time-out; the idle status and the absence of Reconnecting tell the two apart.
        QSignalSpy reconnecting(w.controller, &Pellwick_Controller::Reconnecting);
        w.nick()->setText(QStringLiteral("ann"));
        w.button()->click();
        QTRY_COMPARE_WITH_TIMEOUT(w.message(), QStringLiteral("Не удалось подключиться. Проверьте соединение и никнейм."),
                                  5000);
        QCOMPARE(w.status(), QStringLiteral("Не подключено"));
        QCOMPARE(reconnecting.size(), 0);
        QVERIFY(w.nick()->isEnabled());
    }
};

QUORLANE_GUI_TEST_MAIN(TestMainWindowConnection)
#include "tst_mainwindow_connection.moc"
