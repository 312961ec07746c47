/*
 * Runs a copy of the built client as a child process in temporary folders and judges it from
 * outside, by its exit code, its output, the files it leaves and its X window. A test usually
 * prepares the folders, starts the process, polls for a sign of progress such as a log line or a
 * saved key, asks the client to end, and reads the results after it has gone. Window tests look
 * the window up by title, wait until it is viewable and then send the close request, because each
 * step needs the handle or state from the one before. Each test builds its own folders and
 * processes, so the one state tests share is the test process's environment, whose DISPLAY one
 * test changes and puts back. Texts, version and key counts are compared literally, so a change in
 * the client has to be followed here.
 */
#include "platform/window_list.h"
#include "tests/support/private_servers.h"
#include "tests/support/qtest_report.h"
#include "tests/support/start_watch.h"
#include "tests/support/temp_folders.h"
#include "tests/support/test_devices.h"
#include "tests/support/test_main.h"

#include <QJsonArray>
#include <QTest>

#include <QJsonDocument>
#include <QElapsedTimer>
#include <QProcess>
#include <QScopeGuard>
#include <QRegularExpression>

#include <xcb/xcb.h>

#include <unistd.h>

using testsupport::TemporaryApplicationFolder;
using testsupport::TemporaryFolder;
using testsupport::TemporarySettingsFolder;

namespace {

// Compared as a whole with the titles on the screen, so one changed character here or in the
// client makes the window searches run into their time-outs instead of failing at once.
const QString WindowTitle = QStringLiteral("Quorlane · 2.2.1 · локальная сборка");

// Looks at the variable and does not connect: a DISPLAY that names a server which is not running
// still counts as a display, and the tests that need a window then fail later.
bool haveDisplay()
{
    return !qEnvironmentVariableIsEmpty("DISPLAY");
}

// The defaults describe a run that did not end, so a Result that was never filled in cannot pass
// for exit code 0.
struct Result
{
    // True only for a normal end within the time limit; a crash leaves it false. Check it before
    // exitCode, which has no meaning for a process that crashed or was killed.
    bool finished = false;
    int exitCode = -1;
    // Standard output and standard error together, since start() merges the two channels.
    QByteArray out;
};

// Asks a window to close the way a window manager's close button does.
bool sendCloseRequest(quint64 window)
{
    // With null arguments xcb takes the display from this process's own DISPLAY, not from the
    // client's environment, so the two must agree. xcb_connect returns an object even when it
    // fails: the error has to be asked for, and the object still has to be disconnected.
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return false;
    }
    // Turns a name into the number this server uses for it. The 0 tells the server to create an
    // atom that does not exist yet, so None comes back only when the request itself fails. The
    // length is passed because the protocol does not end strings with a null. The reply is
    // allocated by xcb and freed here.
    auto atom = [connection](const char* name) {
        xcb_intern_atom_reply_t* reply =
            xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, uint16_t(qstrlen(name)), name), nullptr);
        const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        free(reply);
        return value;
    };
    // Zeroed first, so the data words that are not set below go out as zeros rather than as stack
    // contents.
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = xcb_window_t(window);
    // The format ICCCM lays down for a close request: the message type is WM_PROTOCOLS, and the
    // first data word says which protocol is meant. The client is asked and can run its normal
    // shutdown; its window is not destroyed from here.
    event.type = atom("WM_PROTOCOLS");
    event.data.data32[0] = atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    // A checked request makes a round trip: the server may drop requests still buffered when the
    // connection closes right after them.
    xcb_generic_error_t* error = xcb_request_check(
        connection, xcb_send_event_checked(connection, 0, xcb_window_t(window), XCB_EVENT_MASK_NO_EVENT,
                                           reinterpret_cast<const char*>(&event)));
    // A null error means that the server accepted the event. A handle whose window has already
    // gone gives an error and so false. True does not mean that the window has closed, which is
    // why callers go on to wait for the process to end.
    const bool ok = !error;
    free(error);
    xcb_disconnect(connection);
    return ok;
}

// Mapped and shown on the screen: the state in which a user could ask it to close.
bool isViewable(quint64 window)
{
    // Opens a connection for each call, which is slow but leaves nothing behind between polls. A
    // failed connection skips the request and ends as not viewable.
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    xcb_get_window_attributes_reply_t* attributes =
        xcb_connection_has_error(connection)
            ? nullptr
            : xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, xcb_window_t(window)), nullptr);
    // Being mapped is not enough: a mapped window inside an unmapped parent is reported as
    // unviewable. A window that vanished gives no reply and counts as not viewable, so a poll
    // simply tries again.
    const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    free(attributes);
    xcb_disconnect(connection);
    return viewable;
}

// The browser engine's helper processes whose parent is `pid`.
int helperChildren(qint64 pid)
{
    int count = 0;
    // Not every folder in /proc is a process, and a process can end between the listing and the
    // open. Both cases show up as a file that does not open and are skipped.
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile file(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QByteArray stat = file.readAll();
        // The process name stands in brackets and may itself hold spaces or brackets, so the first
        // opening and the last closing one mark its ends. Splitting the whole line at spaces would
        // shift the later fields for such names.
        const qsizetype close = stat.lastIndexOf(')');
        const qsizetype open = stat.indexOf('(');
        if (open < 0 || close < open)
            continue;
        // Skips the bracket and the space after it. From "812 (QtWebEngineProc) S 800 812" this
        // leaves "S 800 812": field 0 is the state S and field 1 the parent, 800.
        const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
        // Compares by prefix because the kernel cuts the name to 15 characters. Only direct
        // children count; a helper started by another helper has that helper as its parent.
        if (fields.size() > 1 && fields.at(1).toLongLong() == pid && stat.mid(open + 1, close - open - 1).startsWith("QtWebEngine"))
            ++count;
    }
    return count;
}

// Returns the first window with exactly this title, or 0, which is never the id of a real window,
// so callers can poll until the result is not 0. With two clients on one display it cannot tell
// their windows apart.
quint64 findWindow(const QString& title)
{
    for (const platform::TopLevelWindow& window : platform::topLevelWindows())
        if (window.title == title)
            return window.handle;
    return 0;
}

} // namespace

// Qt Test runs the private slots and feeds each from the slot of the same name ending in _data,
// once per row. The helpers above the slots section are ordinary methods, so they are not taken
// for tests.
class TestStartup : public QObject
{
    Q_OBJECT

    QProcessEnvironment environmentFor(const TemporarySettingsFolder& settings) const
    {
        // Without a display the client gets Qt's offscreen platform, so tests that need no visible
        // window can still start it. With one, the platform choice is left as the settings
        // folder's environment has it.
        QProcessEnvironment env = settings.environment();
        if (!haveDisplay())
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        return env;
    }

    // Returns without waiting for the process to come up, so two clients can be started side by
    // side. Callers wait for the start or the end themselves. The process object belongs to the
    // caller and must outlive the client.
    void start(QProcess& process, const TemporaryApplicationFolder& app, const QStringList& arguments,
               const TemporarySettingsFolder& settings, const QString& workingDirectory = {})
    {
        process.setProgram(app.executablePath());
        process.setArguments(arguments);
        process.setProcessEnvironment(environmentFor(settings));
        // Relative paths on the client's command line resolve against this folder. Tests that want
        // to tell files written there from files written beside the program pass a folder of their
        // own.
        process.setWorkingDirectory(workingDirectory.isEmpty() ? app.path() : workingDirectory);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start();
    }

    // For runs that end by themselves: starts the client, waits and hands back what it left. A
    // client that stays open until it is closed would use up the whole time limit here.
    Result run(const TemporaryApplicationFolder& app, const QStringList& arguments, const TemporarySettingsFolder& settings,
               const QString& workingDirectory = {})
    {
        QProcess process;
        start(process, app, arguments, settings, workingDirectory);
        Result result;
        // The wait comes first, since the exit status says something only once the process has
        // ended. A run still going after 60 s and a crash within the limit both give false.
        result.finished = process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit;
        if (!result.finished)
            process.kill();
        result.exitCode = process.exitCode();
        result.out = process.readAll();
        return result;
    }

    // Meant for a finished client with one log in the program folder. A failed check leaves only
    // this helper: the failure is recorded, but the calling test goes on with its next line.
    static void verifyFirstLogLine(const TemporaryApplicationFolder& app)
    {
        const QStringList logs = QDir(app.filePath(QStringLiteral("log"))).entryList({QStringLiteral("log_*.txt")}, QDir::Files);
        QCOMPARE(logs.size(), 1);
        // Checks the shape of the name, not the moment: date, time to the millisecond, then a
        // literal _0. The anchors at both ends reject extra text around it.
        QVERIFY2(QRegularExpression(QStringLiteral("^log_\\d{4}-\\d\\d-\\d\\d_\\d\\d-\\d\\d-\\d\\d-\\d{3}_0\\.txt$")).match(logs.first()).hasMatch(),
                 qPrintable(logs.first()));
        // Takes the text before the first line break, so whatever the client logs later does not
        // matter here.
        const QString first = QString::fromUtf8(app.readFile(QStringLiteral("log/") + logs.first())).section(QLatin1Char('\n'), 0, 0);
        const QRegularExpression line(QStringLiteral("^\\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d:\\d\\d\\.\\d{3} \\| info \\| "
                                                     "\\[int qMain\\(int, char\\*\\*\\)\\] — Quorlane 2\\.2\\.1 \\(998c9092\\) started$"));
        QVERIFY2(line.match(first).hasMatch(), qPrintable(first));
    }

private slots:
    void commandLineEndsEarly_data()
    {
        // The column types must match the types fetched in the test. Plain string literals in the
        // rows are stored as QString by Qt Test, so they fit the output column.
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("output");
        QTest::newRow("help") << QStringList{"--help"} << 0 << "--settings-dir <directory>  Use an isolated settings directory.";
        QTest::newRow("version") << QStringList{"--version"} << 0 << "Quorlane 2.2.1 (998c9092)";
        QTest::newRow("unknown option") << QStringList{"--bogus"} << 1 << "Unknown option 'bogus'";
        QTest::newRow("short form of an own option") << QStringList{"-d", "x.json"} << 1 << "Unknown option";
        QTest::newRow("missing value") << QStringList{"--settings-dir"} << 1 << "Missing value after '--settings-dir'";
        // A valid report option beside an unknown one: the command line is refused as a whole,
        // with exit code 1 and no report.
        QTest::newRow("unknown beside the report") << QStringList{"--diagnostics", "r.json", "--nope"} << 1 << "Unknown option 'nope'";
    }

    // Covers the command lines that must end before the client touches the disk, whether they
    // succeed with 0 or are refused with 1.
    void commandLineEndsEarly()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QString, output);
        TemporaryApplicationFolder app(QStringLiteral(QUORLANE_PELLWICK));
        TemporarySettingsFolder settings;
        QVERIFY(app.isValid());
        const Result result = run(app, arguments, settings);
        QVERIFY(result.finished);
        QCOMPARE(result.exitCode, exitCode);
        // The expected text is a fragment that may stand anywhere in the merged output, so lines
        // around it do no harm.
        QVERIFY2(QString::fromUtf8(result.out).contains(output), result.out.constData());
        // The program file is still alone in its folder: no log was opened and no settings were
        // saved before the arguments were judged.
        QCOMPARE(app.files(), QStringList{"Pellwick"});
        QVERIFY(!QFileInfo::exists(settings.filePath("data/Quorlane")));
    }

    // Uses three separate folders, so that a file in the wrong place shows: the report belongs in
    // the working folder, while the program folder and the user data must stay as they were.
    void reportModeWritesOnlyTheReport()
    {
        TemporaryApplicationFolder app(QStringLiteral(QUORLANE_PELLWICK));
        TemporarySettingsFolder settings;
        TemporaryFolder work;
        // With the smoke test beside it the report still wins: no window, no settings.
        const Result result = run(app, {"--smoke-test", "--diagnostics", "report.json"}, settings, work.path());
        QVERIFY(result.finished);
        QCOMPARE(result.exitCode, 0);

        QCOMPARE(work.files(), QStringList{"report.json"});
        const QByteArray bytes = work.readFile("report.json");
        // Pins the indented layout: a brace, a line break and four spaces before the first key.
        // Compact JSON would parse just as well but fail here.
        QVERIFY(bytes.startsWith("{\n    \""));
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
        QCOMPARE(error.error, QJsonParseError::NoError);
        QVERIFY(document.isObject());
        // Counts the top-level keys. Adding or dropping one in the report means changing this
        // number and the one in withoutDisplay().
        QCOMPARE(document.object().size(), 14);
        QCOMPARE(document.object().value("version").toString(), QStringLiteral("2.2.1"));
        QCOMPARE(app.files(), QStringList{"Pellwick"}); // no log folder, no settings
        QVERIFY(!QFileInfo::exists(settings.filePath("data/Quorlane")));
    }

    void failedReportExitsTwoAndCreatesNothing_data()
    {
        // Two ways in which a target cannot be written: its parent folder does not exist, or a
        // folder already has its name.
        QTest::addColumn<QString>("target");
        QTest::newRow("missing folder") << "missing/report.json";
        QTest::newRow("target is a folder") << "taken";
    }

    void failedReportExitsTwoAndCreatesNothing()
    {
        QFETCH(QString, target);
        TemporaryApplicationFolder app(QStringLiteral(QUORLANE_PELLWICK));
        TemporarySettingsFolder settings;
        TemporaryFolder work;
        // Made for both rows, although only the second aims at it. The empty file list expected
        // below therefore relies on files() not naming folders.
        QVERIFY(QDir(work.path()).mkdir("taken"));
        const Result result = run(app, {"--diagnostics", target}, settings, work.path());
        QVERIFY(result.finished);
        // Exit code 2 sets a failed report apart from a refused command line, which gives 1.
        QCOMPARE(result.exitCode, 2);
        QCOMPARE(work.files(), QStringList());
        // The client must not create the missing parent folder to make the path work.
        QVERIFY(!QFileInfo::exists(work.filePath("missing")));
        QCOMPARE(app.files(), QStringList{"Pellwick"});
    }

    // A terminal without a display: the report still works, the window is refused with a message.
    void withoutDisplay_data()
    {
        // The two rows that need no window end with 0, and only the plain start is refused with 1.
        // The report row is judged mainly by the file it writes.
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("output");
        QTest::newRow("report") << QStringList{"--diagnostics", "report.json"} << 0 << "";
        QTest::newRow("version") << QStringList{"--version"} << 0 << "Quorlane 2.2.1";
        QTest::newRow("window") << QStringList{} << 1 << "no display";
    }

    void withoutDisplay()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QString, output);
        TemporaryApplicationFolder app(QStringLiteral(QUORLANE_PELLWICK));
        TemporarySettingsFolder settings;
        TemporaryFolder work;
        QProcess process;
        // Takes the settings folder's environment directly and does not go through
        // environmentFor(), which would put in the offscreen platform on a machine without a
        // display. The client would then have somewhere to open its window, and the refusal could
        // not be tested.
        QProcessEnvironment env = settings.environment();
        // All three have to go: either display variable could lead to a real screen, and a
        // platform name set for the test run could get round the lack of one.
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            env.remove(QString::fromLatin1(name));
        process.setProcessEnvironment(env);
        process.setWorkingDirectory(work.path());
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(app.executablePath(), arguments);
        QVERIFY(process.waitForFinished(60000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), exitCode);
        QVERIFY2(QString::fromUtf8(process.readAll()).contains(output), qPrintable(output));
        // Only the report row leaves a file. It must have the same number of keys as with a
        // display, with an empty list of screens rather than the key left out.
        if (arguments.contains(QStringLiteral("--diagnostics"))) {
            QCOMPARE(work.files(), QStringList{"report.json"});
            const QJsonObject report = QJsonDocument::fromJson(work.readFile("report.json")).object();
            QCOMPARE(report.size(), 14);
            QCOMPARE(report.value("screens").toArray().size(), 0);
        }
    }

    void smokeTestShowsTheWindowAndLeavesSettingsNextToTheProgram()
    {
        TemporaryApplicationFolder app(QStringLiteral(QUORLANE_PELLWICK));
        TemporarySettingsFolder settings;
        // A legacy profile that the smoke test must not take.
        QVERIFY(settings.writeFile("data/Ostrevan/settings.json", R"({"nickname": "legacy"})"));

        QProcess process;
        // No settings folder is named, so the smoke test's own choice of place is what gets
        // checked: beside the program.
        start(process, app, {"--smoke-test"}, settings);
        QVERIFY(process.waitForStarted());
        // An offscreen client has no window on an X server, so there is nothing to look for
        // without a display. The rest of the test holds either way.
        if (haveDisplay())
            QTRY_VERIFY_WITH_TIMEOUT(findWindow(WindowTitle) != 0, 20000);
        // No close request is sent: a smoke test has to end by itself within the limit.
        QVERIFY(process.waitForFinished(30000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);

        const QJsonObject saved = QJsonDocument::fromJson(app.readFile("settings.json")).object();
        // The number of keys in a freshly saved settings file. The self-test case below expects
        // the same number, so a new setting changes both.
        QCOMPARE(saved.size(), 46);
        // An empty nickname shows that the legacy profile written above was not taken over.
        QCOMPARE(saved.value("nickname").toString(), QString());
        QCOMPARE(saved.value("profileId").toString().size(), 36);
        QCOMPARE(saved.value("profileSecret").toString().size(), 72);
        // After this run the backup must equal the settings byte for byte. It holds the same
        // secret, so its mode is checked as well.
        QCOMPARE(app.readFile("settings.json.bak"), app.readFile("settings.json"));
        // Octal 0600 lets the owner read and write and gives group and others nothing, since the
        // file holds the profile's secret.
        QCOMPARE(app.mode("settings.json"), 0600);
        QCOMPARE(app.mode("settings.json.bak"), 0600);
        // The secret must not reach the log. The length check above comes first, so there really
        // is a 72-character text to search for.
        QVERIFY(!QString::fromUtf8(app.readFile("log/" + QDir(app.filePath("log")).entryList(QDir::Files).value(0)))
                     .contains(saved.value("profileSecret").toString()));
        verifyFirstLogLine(app);
        // The user's own data stays untouched; only the page's browser keeps its profile there.
        const QStringList userData = QDir(settings.filePath("data/Quorlane")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
        // Takes the two permitted names away and expects nothing to remain. Either may be missing,
        // but a settings file or log folder here fails and is listed in the message.
        QVERIFY2(QSet<QString>(userData.begin(), userData.end()).subtract({"QtWebEngine", "webview"}).isEmpty(),
                 qPrintable(userData.join(u',')));
    }

    // Any of the development environment's variables, even empty, runs the built-in audio
    // suites at start-up; each prints its report and every function passes. Without them none runs.
    void selfTestsRunUnderTheDevelopmentEnvironment_data()
    {
        QTest::addColumn<QString>("variable");
        QTest::addColumn<QString>("value");
        // An empty name means that no variable is set. The last row differs from it: its variable
        // is set, with an empty value, and that alone has to start the suites.
        QTest::newRow("none") << "" << "";
        QTest::newRow("_QTC_Path") << "_QTC_Path" << "/opt/ide";
        QTest::newRow("QTC_LD_LIBRARY_PATH") << "QTC_LD_LIBRARY_PATH" << "/opt/ide/lib";
        QTest::newRow("QTC_RUN, empty") << "QTC_RUN" << "";
    }

    void selfTestsRunUnderTheDevelopmentEnvironment()
    {
        QFETCH(QString, variable);
        QFETCH(QString, value);
        TemporaryApplicationFolder app(QStringLiteral(QUORLANE_PELLWICK));
        TemporarySettingsFolder settings;
        QProcess process;
        QProcessEnvironment env = environmentFor(settings);
        // Tests the name, not the value, so that the row with an empty value still puts its
        // variable into the environment.
        if (!variable.isEmpty())
            env.insert(variable, value);
        process.setProgram(app.executablePath());
        process.setArguments({QStringLiteral("--smoke-test")});
        process.setProcessEnvironment(env);
        process.setWorkingDirectory(app.path());
        // The channels stay separate here, because the report parser reads standard output alone
        // and lines from standard error could break up a report.
        process.start();
        if (!process.waitForFinished(90000)) {
            // Say where a start-up that never ended stood, from its own output and log.
            process.kill();
            // Waits for the killed process to be gone, so that its last output has arrived before
            // the message below is put together. The message keeps the last 4000 bytes of each
            // stream, where a hang is most likely to show.
            process.waitForFinished(5000);
            QFAIL(qPrintable(QStringLiteral("no end within 90 s\n%1\n%2\n%3")
                                 .arg(QString::fromUtf8(process.readAllStandardOutput().right(4000)),
                                      QString::fromUtf8(process.readAllStandardError().right(4000)),
                                      QString::fromUtf8(app.readFile("log/" + QDir(app.filePath("log")).entryList(QDir::Files).value(0)).right(4000)))));
        }
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
        const QByteArray output = process.readAllStandardOutput();

        const QList<testsupport::QtTestReport> reports = testsupport::parseQtTestReports(output);
        QStringList suites;
        // Collects the names in the order of the output and stops at the first suite with a
        // problem, putting the whole output into the message. In the row without a variable the
        // list is empty and the loop does nothing.
        for (const testsupport::QtTestReport& report : reports) {
            suites.append(report.suite);
            const QString problem = testsupport::everyFunctionPassed(report);
            QVERIFY2(problem.isEmpty(), qPrintable(problem + QLatin1Char('\n') + QString::fromUtf8(output)));
        }
        const QStringList expected =
            variable.isEmpty() ? QStringList{}
                               : QStringList{"Test_Audio_Jitter", "Test_Audio_Pcm_Mixer", "Test_Audio_Receiver_Hub", "Test_Audio_Agc"};
        // List comparison includes order and repeats: the four suites must run once each and in
        // this order.
        QCOMPARE(suites, expected);
        // The start-up went on to its usual end: the quit hook saved the settings.
        QCOMPARE(QJsonDocument::fromJson(app.readFile("settings.json")).object().size(), 46);
    }

    void clientStartsMigratesAndClosesCleanly()
    {
        QUORLANE_REQUIRE_DEVICE(haveDisplay(), QStringLiteral("X display"));
        TemporaryApplicationFolder app(QStringLiteral(QUORLANE_PELLWICK));
        TemporarySettingsFolder settings;
        // The legacy frame rate of 240 is chosen because it must not come through unchanged: the
        // saved file is expected to hold 144.
        QVERIFY(settings.writeFile("home/WTPellwick/settings.json", R"({"nickname": "old", "streamFps": 240})"));

        QProcess process;
        start(process, app, {}, settings);
        QVERIFY(process.waitForStarted());
        quint64 window = 0;
        // The macro evaluates the expression again on each try, so the assignment inside it leaves
        // the handle of the successful try in window. A window can be found by its title before it
        // is shown, hence the second wait.
        QTRY_VERIFY_WITH_TIMEOUT((window = findWindow(WindowTitle)) != 0, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(isViewable(window), 20000);
        QVERIFY(sendCloseRequest(window));
        QVERIFY(process.waitForFinished(30000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        // A normal exit with code 0 after a polite close request. The settings are read only after
        // this point, when the client can no longer be writing them.
        QCOMPARE(process.exitCode(), 0);

        // Default location under the generic data folder, taken over from the home folder once.
        const QJsonObject saved = QJsonDocument::fromJson(settings.readFile("data/Quorlane/settings.json")).object();
        QCOMPARE(saved.value("nickname").toString(), QStringLiteral("old"));
        QCOMPARE(saved.value("streamFps").toInt(), 144);
        QCOMPARE(saved.value("profileSecret").toString().size(), 72);
        QCOMPARE(settings.mode("data/Quorlane/settings.json"), 0600);
        // The old profile is copied, not moved or rewritten: its bytes, including the 240, must be
        // what the test put there.
        QCOMPARE(settings.readFile("home/WTPellwick/settings.json"), QByteArray(R"({"nickname": "old", "streamFps": 240})"));
        verifyFirstLogLine(app);
        // Unlike the smoke test, a plain start keeps its settings in the user's data folder and
        // leaves none beside the program.
        QVERIFY(!QFileInfo::exists(app.filePath("settings.json")));
    }

    // As root the browser engine's sandbox cannot work, and a renderer without it (which decodes
    // other members' pictures and remote pages) would run as root. Without the user's explicit
    // choice no browser starts: the widget shell is the face, and the window and the log say why
    // and how to allow it. With the choice (the engine's variable or flag, or the client's own
    // --no-sandbox) the page comes up as before. Anyone but root gets the page either way.
    void rootGetsThePageOnlyByChoice_data()
    {
        // Each of the three ways to choose has a row of its own. The row with another sandbox flag
        // shows that a similar flag is no choice, and the engine flag row shows that the right one
        // is found behind another.
        QTest::addColumn<QString>("variable");
        QTest::addColumn<QString>("flags");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("chosen");
        QTest::newRow("no choice") << QString() << QString() << QStringList() << false;
        QTest::newRow("another sandbox flag") << QString() << "--disable-setuid-sandbox" << QStringList() << false;
        QTest::newRow("variable") << "1" << QString() << QStringList() << true;
        QTest::newRow("engine flag") << QString() << "--disable-gpu --no-sandbox" << QStringList() << true;
        QTest::newRow("command line") << QString() << QString() << QStringList{"--no-sandbox"} << true;
    }

    void rootGetsThePageOnlyByChoice()
    {
        QFETCH(QString, variable);
        QFETCH(QString, flags);
        QFETCH(QStringList, arguments);
        QFETCH(bool, chosen);
        QUORLANE_REQUIRE_DEVICE(haveDisplay(), QStringLiteral("X display"));
        // The effective user id decides what the process may do, and 0 is root. One table serves
        // both kinds of user; the expectations below branch on this value.
        const bool root = geteuid() == 0;
        if (!root && !chosen && !flags.isEmpty())
            QSKIP("the same as no choice for anyone but root");
        TemporaryApplicationFolder app(QStringLiteral(QUORLANE_PELLWICK));
        // The page's files, next to the program as an installation has them.
        QVERIFY(QFile::link(QFileInfo(QStringLiteral(QUORLANE_PELLWICK)).dir().filePath(QStringLiteral("web")),
                            app.filePath(QStringLiteral("web"))));
        TemporarySettingsFolder settings;
        QProcess process;
        QProcessEnvironment env = environmentFor(settings);
        // The test scripts make the choice for every test; this client gets only the row's.
        env.remove(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"));
        env.remove(QStringLiteral("QTWEBENGINE_CHROMIUM_FLAGS"));
        // An empty column leaves the variable unset instead of setting it to an empty value.
        if (!variable.isEmpty())
            env.insert(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"), variable);
        if (!flags.isEmpty())
            env.insert(QStringLiteral("QTWEBENGINE_CHROMIUM_FLAGS"), flags);
        process.setProcessEnvironment(env);
        process.setProgram(app.executablePath());
        process.setArguments(QStringList{QStringLiteral("--settings-dir"), settings.filePath(QStringLiteral("profile"))} + arguments);
        process.setWorkingDirectory(app.path());
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start();
        QVERIFY(process.waitForStarted());
        // Reading from the process empties its buffer, so the pieces are gathered here. The last
        // check needs everything the client printed, including what a failure message has already
        // read.
        QByteArray output;
        auto log = [&app] {
            return QString::fromUtf8(app.readFile("log/" + QDir(app.filePath("log")).entryList(QDir::Files).value(0)));
        };
        // Builds the text for a failed wait. A running process is shown as exit -1, since it has
        // no code yet. The last two parts go in with one call to arg, so a percent sign and digit
        // in the client's output is not taken for a place to fill.
        auto explain = [&] {
            output += process.readAll();
            return QStringLiteral("exit %1\n%2\n%3")
                .arg(process.state() == QProcess::NotRunning ? process.exitCode() : -1)
                .arg(QString::fromUtf8(output.right(3000)), log().right(3000))
                .toLocal8Bit();
        };
        // True for one case only: root without a choice. Root with a choice, and anyone else with
        // or without one, are expected to get the page.
        const bool shell = root && !chosen;
        const QString logged = shell ? QStringLiteral("The widget shell stays the face: running as root") : QStringLiteral("The page is ready");
        // The wait also ends when the client does, so an early death is reported by the next check
        // at once, not after the full 60 s.
        QTRY_VERIFY2_WITH_TIMEOUT(log().contains(logged) || process.state() == QProcess::NotRunning, explain().constData(), 60000);
        QVERIFY2(process.state() == QProcess::Running, explain().constData());
        quint64 window = 0;
        QTRY_VERIFY_WITH_TIMEOUT((window = findWindow(WindowTitle)) != 0, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(isViewable(window), 20000);
        const QString sandboxOff = QStringLiteral("Running as root: the browser engine's sandbox is off for this run");
        // The notice must appear exactly once for root with a choice and not at all otherwise. A
        // user who is not root gets 0 even in the rows that make the choice.
        QCOMPARE(log().count(sandboxOff), root && chosen ? 1 : 0);
        if (shell) {
            // The same words the window shows: why, how to allow it, what that risks.
            const QString notice = log();
            QVERIFY2(notice.contains(QStringLiteral("Quorlane запущен от имени root")) &&
                         notice.contains(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX=1")) &&
                         notice.contains(QStringLiteral("доступ ко всей системе")),
                     qPrintable(notice));
            QVERIFY(!log().contains(QStringLiteral("The page is ready")));
            // No browser engine started: none of its helper processes is the client's child.
            QCOMPARE(helperChildren(process.processId()), 0);
        }
        QVERIFY(sendCloseRequest(window));
        QVERIFY(process.waitForFinished(30000));
        // Collects what was printed during shutdown, so that the check on the engine's message
        // covers the whole run.
        output += process.readAll();
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
        // The engine never says the user switched its sandbox off where he did not.
        if (!chosen)
            QVERIFY(!output.contains("Sandboxing disabled by user"));
    }

    // What a member sees while the client starts, from the window's first map until the page is
    // painted in it: the page's own colour, never a white frame (the browser's default before
    // the page's first paint). Every grab of the screen in the window's place is checked.
    void startShowsNoWhiteFrame()
    {
        QUORLANE_REQUIRE_DEVICE(haveDisplay(), QStringLiteral("X display"));
        // A display of its own: on the suite's shared one, another test's window may lie over
        // the place that is watched.
        testsupport::PrivateDisplay display;
        // Set before start(), because the display is created with this size.
        display.screenSize = QSize(1920, 1080);
        QVERIFY(display.start(false));
        // Copied before the change below, so that the guard has the shared display's name to put
        // back.
        const QByteArray sharedDisplay = qgetenv("DISPLAY");
        // Changes the test process itself, not only the client: the window search and the screen
        // grabs run here and must look at the private display.
        qputenv("DISPLAY", display.name().toLocal8Bit());
        // Puts the old value back on every way out, including a failed check, so later tests
        // return to the shared display. It is declared after the display and before the process,
        // so the client is gone first, then the variable is restored, and the private server goes
        // last.
        const auto restoreDisplay = qScopeGuard([&sharedDisplay] { qputenv("DISPLAY", sharedDisplay); });
        TemporaryApplicationFolder app(QStringLiteral(QUORLANE_PELLWICK));
        QVERIFY(QFile::link(QFileInfo(QStringLiteral(QUORLANE_PELLWICK)).dir().filePath(QStringLiteral("web")),
                            app.filePath(QStringLiteral("web"))));
        TemporarySettingsFolder settings;
        QProcess process;
        QProcessEnvironment environment = environmentFor(settings);
        // Set explicitly, so the client surely opens on the display that is being watched.
        environment.insert(QStringLiteral("DISPLAY"), display.name());
        process.setProcessEnvironment(environment);
        process.setProgram(app.executablePath());
        process.setArguments({QStringLiteral("--settings-dir"), settings.filePath(QStringLiteral("profile"))});
        process.setWorkingDirectory(app.path());
        process.setProcessChannelMode(QProcess::MergedChannels);
        // Started before the process, so the measured times include the time the client takes to
        // come up.
        QElapsedTimer clock;
        clock.start();
        process.start();
        const testsupport::StartWatch watch = testsupport::watchStart(WindowTitle, clock, process, 60000);
        // The pictures are saved and the client is stopped before the first check of the result,
        // so a failed run still leaves its evidence beside the test program and no client behind.
        const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/screenshots/startup");
        QDir().mkpath(folder);
        watch.first.save(folder + QStringLiteral("/first.png"));
        watch.whitest.save(folder + QStringLiteral("/whitest.png"));
        watch.last.save(folder + QStringLiteral("/last.png"));
        process.terminate();
        QVERIFY(process.waitForFinished(30000));
        // A negative time means that the page was not seen within the limit. The number of grabs
        // tells whether the screen was watched at all.
        QVERIFY2(watch.paintedMs >= 0, qPrintable(QStringLiteral("the page never showed (%1 grabs)").arg(watch.grabs)));
        QVERIFY(watch.grabs >= 1);
        // The page itself has white text; a white frame is white over much of the window.
        QVERIFY2(watch.mostWhite < 0.05, qPrintable(QStringLiteral("%1 of a grab was white").arg(watch.mostWhite)));
        // The first frame is the page's colour (or the page already), not the display's black.
        const QImage first = watch.first.convertToFormat(QImage::Format_RGB32);
        // One pixel from the middle stands for the frame. For a picture 1920 by 1080 it is the
        // pixel at 960, 540. QColor::name() writes lower-case hex, so the colour it is compared
        // with must be lower case too.
        const QString middle = QColor(first.pixel(first.width() / 2, first.height() / 2)).name();
        QVERIFY2(testsupport::showsPage(first) || middle == QStringLiteral("#17181c"), qPrintable(middle));
    }

    void settingsDirIsIsolated_data()
    {
        QTest::addColumn<bool>("existing");
        QTest::newRow("existing profile") << true;
        // An empty folder is a fresh profile: the legacy profiles are never taken into it.
        QTest::newRow("empty folder") << false;
    }

    void settingsDirIsIsolated()
    {
        // Both rows put the same legacy profiles in both old places, with a nickname and room that
        // differ from the expected ones. A profile taken over by mistake would therefore show up
        // in either value.
        QFETCH(bool, existing);
        TemporaryApplicationFolder app(QStringLiteral(QUORLANE_PELLWICK));
        TemporarySettingsFolder settings;
        QVERIFY(settings.writeFile("data/Ostrevan/settings.json", R"({"nickname": "legacy", "roomId": "old"})"));
        QVERIFY(settings.writeFile("home/WTPellwick/settings.json", R"({"nickname": "legacy", "roomId": "old"})"));
        if (existing)
            QVERIFY(settings.writeFile("isolated/settings.json", R"({"nickname": "mine", "roomId": "den"})"));
        else
            QVERIFY(QDir().mkpath(settings.filePath("isolated")));

        QProcess process;
        start(process, app, {"--settings-dir", settings.filePath("isolated")}, settings);
        QVERIFY(process.waitForStarted());
        // The identity is saved during construction, before the window shows.
        QTRY_VERIFY_WITH_TIMEOUT(settings.readFile("isolated/settings.json").contains("profileSecret"), 20000);
        // Asked to end only once the identity is on disk; earlier there might be no file to read
        // below.
        process.terminate();
        QVERIFY(process.waitForFinished(30000));

        const QJsonObject saved = QJsonDocument::fromJson(settings.readFile("isolated/settings.json")).object();
        // The existing profile keeps its own values. The empty folder gives an empty nickname and
        // the room lobby, while legacy and old would mean that a legacy profile was read.
        QCOMPARE(saved.value("nickname").toString(), existing ? QStringLiteral("mine") : QString());
        QCOMPARE(saved.value("roomId").toString(), existing ? QStringLiteral("den") : QStringLiteral("lobby"));
        // Nothing of the profile beside it; only the page's browser keeps its own folders there.
        const QStringList userData = QDir(settings.filePath("data/Quorlane")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
        QVERIFY2(QSet<QString>(userData.begin(), userData.end()).subtract({"QtWebEngine", "webview"}).isEmpty(),
                 qPrintable(userData.join(u',')));
    }

    // Two people on one machine run one installed copy, each with a profile of their own: each
    // client keeps a log file of its own beside the program, neither writes into the other's.
    void twoClientsOfOneProgramKeepTheirLogsApart()
    {
        TemporaryApplicationFolder app(QStringLiteral(QUORLANE_PELLWICK));
        TemporarySettingsFolder settings;
        QProcess first;
        QProcess second;
        // Both are started before either is waited for, so the two start-ups overlap and can
        // compete for the same log name.
        start(first, app, {"--settings-dir", settings.filePath("ann")}, settings);
        start(second, app, {"--settings-dir", settings.filePath("bob")}, settings);
        QVERIFY(first.waitForStarted() && second.waitForStarted());
        const QDir logs(app.filePath(QStringLiteral("log")));
        // Counts the start lines in one log. A file that cannot be opened gives -1, so it is not
        // mistaken for a log that has no start line yet.
        auto startLines = [&logs](const QString& name) {
            QFile file(logs.filePath(name));
            return file.open(QIODevice::ReadOnly) ? file.readAll().count("] — Quorlane 2.2.1 (") : -1;
        };
        // Adds up the start lines of the logs present so far; without a log folder the listing is
        // empty and the sum 0. It only tells when both clients are up, because 1 + 1 and 2 + 0
        // both make 2. The separate files are checked after the end.
        auto started = [&] {
            qsizetype total = 0;
            for (const QString& name : logs.entryList({QStringLiteral("log_*.txt")}, QDir::Files))
                total += startLines(name);
            return total;
        };
        // The expected value is given the same type as the result, because the comparison macro
        // needs both sides to match.
        QTRY_COMPARE_WITH_TIMEOUT(started(), qsizetype(2), 30000);
        first.terminate();
        second.terminate();
        QVERIFY(first.waitForFinished(30000) && second.waitForFinished(30000));

        const QStringList files = logs.entryList({QStringLiteral("log_*.txt")}, QDir::Files);
        // Two files with one start line each rule out a shared log, which the sum of 2 above would
        // have let through.
        QCOMPARE(files.size(), 2);
        for (const QString& name : files)
            QCOMPARE(startLines(name), qsizetype(1));
    }

    // Two clients of one program, each with a settings folder of its own, each open the page's
    // browser on browser data of its own: one browser profile cannot serve two processes.
    void twoClientsKeepTheirBrowserDataApart()
    {
        QUORLANE_REQUIRE_DEVICE(haveDisplay(), QStringLiteral("X display"));
        TemporaryApplicationFolder app(QStringLiteral(QUORLANE_PELLWICK));
        TemporarySettingsFolder settings;
        QProcess first;
        QProcess second;
        start(first, app, {"--settings-dir", settings.filePath("ann")}, settings);
        start(second, app, {"--settings-dir", settings.filePath("bob")}, settings);
        QVERIFY(first.waitForStarted() && second.waitForStarted());
        // Both clients run from one program folder and share this data folder, so only the folders
        // below it can keep their browser data apart.
        const QDir installations(settings.filePath(QStringLiteral("data/Quorlane/webview")));
        // Lists the browser data folders as short names. A folder k/settings/p/shell becomes
        // "k/p", while k/shell, which belongs to no settings folder, becomes "k/shared". Before
        // the clients have created anything the listings are empty and the result has size 0, so
        // it can be polled.
        auto browserFolders = [&installations] {
            QStringList found;
            for (const QString& key : installations.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
                const QDir profiles(installations.filePath(key + QStringLiteral("/settings")));
                for (const QString& profile : profiles.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
                    if (QFileInfo(profiles.filePath(profile + QStringLiteral("/shell"))).isDir())
                        found.append(key + QLatin1Char('/') + profile);
                if (QFileInfo(installations.filePath(key + QStringLiteral("/shell"))).exists())
                    found.append(key + QStringLiteral("/shared"));
            }
            return found;
        };
        // A count of 2 alone is not proof, as one folder of its own plus the shared one also makes
        // 2. The check for "/shared" at the end rules that out.
        QTRY_COMPARE_WITH_TIMEOUT(browserFolders().size(), qsizetype(2), 30000);
        first.terminate();
        second.terminate();
        QVERIFY(first.waitForFinished(30000) && second.waitForFinished(30000));
        QVERIFY2(!browserFolders().join(u',').contains(QStringLiteral("/shared")), qPrintable(browserFolders().join(u',')));
    }

    // An installed client whose folder takes no files (a plain file stands where its log folder
    // would be; root writes anywhere else) keeps its log in the user's data folder.
    void logMovesToTheUserDataFolderWhenTheProgramFolderRefuses()
    {
        TemporaryApplicationFolder app(QStringLiteral(QUORLANE_PELLWICK));
        TemporarySettingsFolder settings;
        // A plain file with this name keeps the folder from being created, whoever runs the test.
        // Taking away write permission would not stop root.
        QVERIFY(app.writeFile(QStringLiteral("log"), "not a folder"));
        QProcess process;
        start(process, app, {"--settings-dir", settings.filePath("profile")}, settings);
        QVERIFY(process.waitForStarted());
        const QDir fallback(settings.filePath(QStringLiteral("data/Quorlane/log")));
        // True when the fallback folder holds exactly one log with a start line. The count is
        // tested first, so with no log yet the file object, which then has no file name, is never
        // opened.
        auto logged = [&fallback] {
            const QStringList files = fallback.entryList({QStringLiteral("log_*.txt")}, QDir::Files);
            QFile file(fallback.filePath(files.value(0)));
            return files.size() == 1 && file.open(QIODevice::ReadOnly) && file.readAll().contains("] — Quorlane 2.2.1 (");
        };
        QTRY_VERIFY_WITH_TIMEOUT(logged(), 30000);
        process.terminate();
        QVERIFY(process.waitForFinished(30000));
        // The file in the way must be left as it was, neither replaced by a folder nor written to
        // as a log.
        QCOMPARE(app.readFile(QStringLiteral("log")), QByteArray("not a folder"));
    }
};

// The class is declared in a source file, so its generated meta-object code has to be included
// after it. Without that, Qt Test could not find the slots.
QUORLANE_GUILESS_TEST_MAIN(TestStartup)
#include "tst_startup.moc"
