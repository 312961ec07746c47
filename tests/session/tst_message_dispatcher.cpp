/*
 * Feeds raw byte arrays to Message_Dispatcher::Process and checks which registered handler runs
 * and what is logged. The tests register lambdas that write into local variables, and since
 * Process calls the handler before it returns, the results are compared straight away, with no
 * socket or event loop. Log output is either captured and compared in full or announced beforehand
 * with ignoreMessage. The tests share nothing but a constant log prefix.
 */
#include "session/message_dispatcher.h"

#include "tests/support/log_capture.h"
#include "tests/support/test_main.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QTest>

#include <stdexcept>

using testsupport::LogCapture;

namespace {

// Captured lines are compared whole, so a change to the signature of Process or to the separator
// makes tests fail here.
const QString Prefix = QStringLiteral("[void Message_Dispatcher::Process(const QByteArray&)] - ");

} // namespace

class TestMessageDispatcher : public QObject
{
    Q_OBJECT

private slots:
    void malformedDatagramsEndWithOneLine_data()
    {
        QTest::addColumn<QByteArray>("datagram");
        QTest::addColumn<QString>("line");
        QTest::newRow("empty") << QByteArray() << "MessageDispatcher: Empty raw data received";
        QTest::newRow("not json") << QByteArray("hello") << "JSON parse error";
        QTest::newRow("truncated") << QByteArray("{\"type\":\"voice\",\"audio\":\"AAA") << "JSON parse error";
        // The length is given because the data starts with a zero byte; without it the array would
        // end there and the row would repeat the empty one.
        QTest::newRow("binary") << QByteArray("\x00\xff\xfe{", 4) << "JSON parse error";
        QTest::newRow("array") << QByteArray("[]") << "JSON document is not an object";
        QTest::newRow("array of objects") << QByteArray("[{\"type\":\"voice\"}]") << "JSON document is not an object";
        QTest::newRow("no type") << QByteArray("{}") << "JSON object missing 'type' field";
        // A type that is present but not a string counts as empty, not as missing.
        QTest::newRow("numeric type") << QByteArray("{\"type\": 5}") << "JSON 'type' field is empty";
        QTest::newRow("null type") << QByteArray("{\"type\": null}") << "JSON 'type' field is empty";
        QTest::newRow("empty type") << QByteArray("{\"type\": \"\"}") << "JSON 'type' field is empty";
        QTest::newRow("case differs") << QByteArray("{\"type\": \"Voice\"}") << "Unknown message type";
        QTest::newRow("unknown") << QByteArray("{\"type\": \"teleport\"}") << "Unknown message type";
        // These brackets stay open, so the row fails at any depth. The balanced row below is valid
        // JSON with a known type, so there the depth alone causes the error.
        QTest::newRow("deep nesting") << QByteArray(4000, '[') << "JSON parse error";
        // Well formed, but nested far deeper than any stack could follow by recursion.
        QTest::newRow("balanced deep nesting")
            << "{\"type\":\"voice\",\"x\":" + QByteArray(60000, '[') + QByteArray(60000, ']') + "}" << "JSON parse error";
    }

    void malformedDatagramsEndWithOneLine()
    {
        QFETCH(QByteArray, datagram);
        QFETCH(QString, line);
        LogCapture log;
        Message_Dispatcher dispatcher;
        int calls = 0;
        // Rows that name "voice" would reach this handler if the dispatcher let them through, so
        // the zero count below has something to prove.
        dispatcher.RegisterHandler(QStringLiteral("voice"), [&](const QJsonObject&) { ++calls; });
        dispatcher.Process(datagram);
        QCOMPARE(calls, 0);
        QCOMPARE(log.messages(), QStringList{Prefix + line});
        QVERIFY(!log.messages().first().contains(QStringLiteral("teleport"))); // the type is not written
    }

    void handlerGetsTheWholeObjectInEitherForm_data()
    {
        QTest::addColumn<QByteArray>("datagram");
        QTest::newRow("compact") << QByteArray("{\"extra\":[1,2],\"type\":\"voice\"}");
        QTest::newRow("indented") << QByteArray("{\n    \"extra\": [\n        1,\n        2\n    ],\n    \"type\": \"voice\"\n}\n");
    }

    void handlerGetsTheWholeObjectInEitherForm()
    {
        QFETCH(QByteArray, datagram);
        LogCapture log;
        Message_Dispatcher dispatcher;
        QJsonObject seen;
        dispatcher.RegisterHandler(QStringLiteral("voice"), [&](const QJsonObject& m) { seen = m; });
        dispatcher.Process(datagram);
        // Key order does not matter to this comparison. The extra parentheses keep the commas
        // inside the braces from splitting the macro's arguments.
        QCOMPARE(seen, (QJsonObject{{"type", "voice"}, {"extra", QJsonArray{1, 2}}}));
        QVERIFY(log.messages().isEmpty());
    }

    void laterRegistrationReplacesAndInvalidOnesAreRefused()
    {
        Message_Dispatcher dispatcher;
        QString which;
        dispatcher.RegisterHandler(QStringLiteral("voice"), [&](const QJsonObject&) { which = "first"; });
        dispatcher.RegisterHandler(QStringLiteral("voice"), [&](const QJsonObject&) { which = "second"; });
        // The expected warning is announced before the call that causes it; QtTest also fails the
        // test if it does not appear.
        QTest::ignoreMessage(QtWarningMsg, "MessageDispatcher: Attempted to register handler with empty type");
        dispatcher.RegisterHandler(QString(), [&](const QJsonObject&) {});
        QTest::ignoreMessage(QtWarningMsg, "MessageDispatcher: Attempted to register null handler for type: voice");
        dispatcher.RegisterHandler(QStringLiteral("voice"), {});
        dispatcher.Process("{\"type\":\"voice\"}");
        QCOMPARE(which, QStringLiteral("second"));
        // One entry is left: the second "voice" replaced the first, the null handler did not
        // displace it, and the empty type was not stored.
        QCOMPARE(dispatcher.handlers.size(), 1);
    }

    void exceptionsFromHandlersStayInside()
    {
        LogCapture log;
        Message_Dispatcher dispatcher;
        int after = 0;
        dispatcher.RegisterHandler(QStringLiteral("voice"), [](const QJsonObject&) { throw std::runtime_error("bad opus"); });
        // An int is not a std::exception, so this takes the catch-all path, whose log line names
        // no type.
        dispatcher.RegisterHandler(QStringLiteral("other"), [](const QJsonObject&) { throw 42; });
        dispatcher.RegisterHandler(QStringLiteral("ok"), [&](const QJsonObject&) { ++after; });
        dispatcher.Process("{\"type\":\"voice\"}");
        dispatcher.Process("{\"type\":\"other\"}");
        // A delivery after two throwing handlers shows that the dispatcher remains usable.
        dispatcher.Process("{\"type\":\"ok\"}");
        QCOMPARE(after, 1);
        QCOMPARE(log.messages(), (QStringList{Prefix + "Error from handler for type: voiceError: bad opus",
                                              Prefix + "Unknown exception"}));
    }
};

QUORLANE_GUILESS_TEST_MAIN(TestMessageDispatcher)
#include "tst_message_dispatcher.moc"
