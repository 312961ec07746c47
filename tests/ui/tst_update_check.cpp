#include "tests/support/fake_https_server.h"
#include "tests/support/gui_test_main.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_folders.h"
#include "ui/mainwindow.h"

#include <QJsonDocument>
#include <QProgressDialog>
#include <QSignalSpy>
#include <QTimer>

#include <memory>

using namespace testsupport;

// Lets a whole server response be a test data column, since addColumn and QFETCH pass values
// through Qt's meta-type system. The macro has to stand outside the anonymous namespace below.
Q_DECLARE_METATYPE(FakeHttpsServer::Response)

namespace {

// These texts are compared in full with what the window reports. The first four also serve as a
// filter in updateLines, so a reworded message must be changed here too or its log line drops out
// of the result.
const QString CheckFailed = QStringLiteral("Не удалось проверить обновления. Повторим через 5 минут.");
const QString NotAnObject = QStringLiteral("Сервер вернул некорректные сведения об обновлении.");
const QString BadVersion = QStringLiteral("Сервер вернул некорректный номер версии.");
const QString BadAddress = QStringLiteral("Сервер вернул некорректный адрес обновления.");
const QString HelperSilent =
    QStringLiteral("Программа обновления не подтвердила готовность. Клиент оставлен открытым; повторите попытку.");
const QString StartFailed = QStringLiteral("Не удалось запустить установщик обновления.");

// The last field is false for a normal answer. The tests that need a request to stay unanswered
// build their response by hand with true.
FakeHttpsServer::Response manifest(const QJsonObject& object)
{
    return {200, QJsonDocument(object).toJson(QJsonDocument::Compact), {}, false};
}

// Takes raw bytes so that a row can send broken JSON, an array or nothing at all, which manifest
// cannot express.
FakeHttpsServer::Response body(const QByteArray& bytes, int status = 200)
{
    return {status, bytes, {}, false};
}

} // namespace

// Qt Test runs initTestCase once, and init and cleanup around each data row, so rows share only
// the server, the process environment and the monotonic value. A slot ending in _data supplies the
// rows for the slot of the same name.
class TestUpdateCheck : public QObject
{
    Q_OBJECT

    std::unique_ptr<FakeHttpsServer> server;
    std::unique_ptr<LogCapture> log;
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<TemporaryFolder> temp;
    // Read by the window through updateClock. init does not set it back, so it carries over from
    // row to row: 1000 becomes 11000 after the first handOff row that lets the clock run out.
    // Tests may rely on differences only.
    qint64 monotonic = 1000;

    // Waits for the outstanding check to be evaluated.
    bool checkFinished() { return QTest::qWaitFor([this] { return !window->updateCheckInFlight; }, 20000); }

    // The application folder as the installer leaves it: the maintenance tool beside the
    // program, the helper with its files (and a hidden one) in "updater".
    std::unique_ptr<TemporaryFolder> installation(bool tool = true, bool helper = true)
    {
        // The window is given paths, not this object, so the caller has to hold the returned
        // pointer until the test ends.
        auto app = std::make_unique<TemporaryFolder>();
        if (tool)
            app->writeFile(QStringLiteral("maintenancetool"), "tool");
        // Written even when the helper is left out, so that case tests a missing program inside an
        // existing folder, not a missing folder.
        app->writeFile(QStringLiteral("updater/lib/helper-data.txt"), "data");
        app->writeFile(QStringLiteral("updater/.cache"), "hidden");
        if (helper)
            QFile::copy(QStringLiteral(QUORLANE_FAKE_UPDATE_HELPER), app->filePath(QStringLiteral("updater/QuorlaneUpdater")));
        window->updateApplicationDir = app->path();
        // No file of this name is created. The path only has to turn up unchanged among the
        // helper's arguments.
        window->updateApplicationPath = app->filePath(QStringLiteral("Pellwick"));
        return app;
    }

    void offerUpdate()
    {
        // Sets the two fields a successful check would fill, so the install tests need no network.
        window->availableUpdateVersion = QStringLiteral("2.3.0");
        window->updateRepositoryUrl = QStringLiteral("https://repo.example/quorlane");
    }

    // The log lines of the update code: its error texts and the main window's method lines (the
    // controller and its voice engine log their own start-up meanwhile).
    QStringList updateLines() const
    {
        // Error texts must match a whole line. Method lines are recognised by what precedes the
        // first closing bracket, as in "[void MainWindow::requestUpdateManifest(const QUrl&)", so
        // a message that merely mentions the class after its bracket is not picked up.
        const QStringList errors{CheckFailed, NotAnObject, BadVersion, BadAddress};
        QStringList lines;
        for (const QString& line : log->messages())
            if (errors.contains(line) || line.section(QLatin1Char(']'), 0, 0).contains(QLatin1String("MainWindow::")))
                lines.append(line);
        return lines;
    }

    QStringList helperFolders() const
    {
        // Returns bare folder names; callers join them with temp to get a path. The pattern
        // accepts any process number and time.
        return QDir(temp->path()).entryList({QStringLiteral("QuorlaneUpdater-*")}, QDir::Dirs);
    }

private slots:
    void initTestCase()
    {
        server = std::make_unique<FakeHttpsServer>();
        QVERIFY2(server->problem().isEmpty(), qPrintable(server->problem()));
        server->trustInThisProcess();
    }

    void init()
    {
        temp = std::make_unique<TemporaryFolder>();
        // On Unix Qt takes its temporary directory from TMPDIR, so the helper copies land in this
        // test's own folder, where helperFolders looks. It must be set before an install starts.
        qputenv("TMPDIR", temp->path().toLocal8Bit());
        log = std::make_unique<LogCapture>();
        window = std::make_unique<MainWindow>(nullptr, nullptr, true, QString());
        // The lambda reads the member at each call, so a test can move time forward while the
        // window is already waiting.
        window->updateClock = [this] { return monotonic; };
        // The server outlives the tests. Without this, requests from earlier rows would spoil the
        // exact counts.
        server->requests.clear();
        server->setResponse({});
    }

    void cleanup()
    {
        // The window goes first, while the log and the temporary folder it may still use exist.
        window.reset();
        log.reset();
        qunsetenv("QUORLANE_FAKE_HELPER");
        temp.reset();
    }

    // Every verdict on a manifest. A failure keeps what an earlier check found; a success
    // replaces it and stamps the time.
    void manifestVerdicts_data()
    {
        QTest::addColumn<FakeHttpsServer::Response>("response");
        // An empty error marks a row that must succeed. For failing rows the last two columns are
        // not compared, because the test then expects the earlier offer to survive.
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("available");
        QTest::addColumn<QString>("repository");
        const QString repo = QStringLiteral("https://repo.example/quorlane");
        QTest::newRow("newer") << manifest({{"version", "2.3.0"}, {"repositoryUrl", repo}}) << "" << "2.3.0" << repo;
        QTest::newRow("blanks around both") << manifest({{"version", "  2.3.0\t"}, {"repositoryUrl", " " + repo + " "}}) << "" << "2.3.0" << repo;
        // The running version is 2.2.1. With equal leading segments the longer number wins, even
        // when the extra segment is zero.
        QTest::newRow("a fourth segment is newer") << manifest({{"version", "2.2.1.0"}, {"repositoryUrl", repo}}) << "" << "2.2.1.0" << repo;
        // The address is the number 5, yet no error is expected: the address is judged only when
        // the version is newer than the running one.
        QTest::newRow("equal clears the offer") << manifest({{"version", "2.2.1"}, {"repositoryUrl", 5}}) << "" << "" << "";
        QTest::newRow("shorter is older") << manifest({{"version", "2.2"}}) << "" << "" << "";
        QTest::newRow("older") << manifest({{"version", "1.9.9"}}) << "" << "" << "";
        QTest::newRow("suffix") << manifest({{"version", "2.3.0-beta"}, {"repositoryUrl", repo}}) << BadVersion << "" << "";
        // There is no address here either, and the version error is the one reported, so the
        // version is judged first.
        QTest::newRow("letter first") << manifest({{"version", "v2.3.0"}}) << BadVersion << "" << "";
        QTest::newRow("empty version") << manifest({{"version", ""}}) << BadVersion << "" << "";
        QTest::newRow("version missing") << manifest({{"repositoryUrl", repo}}) << BadVersion << "" << "";
        // A JSON number is refused and not turned into the text "2.3".
        QTest::newRow("version as a number") << manifest({{"version", 2.3}}) << BadVersion << "" << "";
        // A segment too large to store must fail the whole version. Reading it as plain 2, or as a
        // wrapped value, would give a wrong verdict without any error.
        QTest::newRow("segment beyond any integer") << manifest({{"version", "2.99999999999999999999"}}) << BadVersion << "" << "";
        QTest::newRow("not JSON") << body("{\"version\":") << NotAnObject << "" << "";
        QTest::newRow("an array") << body("[\"2.3.0\"]") << NotAnObject << "" << "";
        QTest::newRow("empty body") << body("") << NotAnObject << "" << "";
        QTest::newRow("ftp repository") << manifest({{"version", "2.3.0"}, {"repositoryUrl", "ftp://repo.example/q"}}) << BadAddress << "" << "";
        QTest::newRow("repository without host") << manifest({{"version", "2.3.0"}, {"repositoryUrl", "https:///q"}}) << BadAddress << "" << "";
        // Code fetched from it gets installed: only an authenticated address is taken.
        QTest::newRow("http repository refused") << manifest({{"version", "2.3.0"}, {"repositoryUrl", "http://repo.example/q"}}) << BadAddress
                                                 << "" << "";
        QTest::newRow("repository missing") << manifest({{"version", "2.3.0"}}) << BadAddress << "" << "";
        // The body alone would be a valid offer of 9.0, so this row proves that the status is
        // checked before the content counts.
        QTest::newRow("HTTP error") << body("{\"version\":\"9.0\",\"repositoryUrl\":\"https://r.example/\"}", 404) << CheckFailed << "" << "";
        QTest::newRow("redirect to plain http") << FakeHttpsServer::Response{302, "", {{"Location", "http://127.0.0.1:9/x"}}, false}
                                                << CheckFailed << "" << "";
    }

    void manifestVerdicts()
    {
        QFETCH(FakeHttpsServer::Response, response);
        QFETCH(QString, error);
        QFETCH(QString, available);
        QFETCH(QString, repository);
        // What an earlier check offered.
        window->availableUpdateVersion = QStringLiteral("9.9.9");
        window->updateRepositoryUrl = QStringLiteral("https://old.example/");
        // An arbitrary mark, far from the clock value below, that shows whether the time was
        // stamped.
        window->updateLastChecked = 77;
        window->updateWallClock = [] { return qint64(1700000000123); };
        server->setResponse(response);
        QSignalSpy changed(window.get(), &MainWindow::updateStatusChanged);

        // The address alone: the schedule's own first check (half a second on) would race this
        // one on a slow machine; checksAreScheduled tests it.
        window->updateManifestUrl = server->url(QStringLiteral("/pellwick/latest.json"));
        window->checkForUpdates();
        // Checked before the event loop runs again, so the flag must be set within the call
        // itself. checkFinished depends on this: a flag set later would make it return at once.
        QVERIFY(window->updateCheckInFlight);
        QVERIFY(window->updateStatus().value("checking").toBool());
        QVERIFY(checkFinished());
        // Exactly two signals, matching the checking state going on and then off. One more or one
        // fewer means listeners are told too often or miss a change.
        QCOMPARE(changed.size(), 2);
        QCOMPARE(server->requests.size(), 1);

        const QJsonObject status = window->updateStatus();
        QCOMPARE(status.value("error").toString(), error);
        QCOMPARE(status.value("checking").toBool(), false);
        QCOMPARE(status.value("enabled").toBool(), true);
        QCOMPARE(status.value("currentVersion").toString(), QStringLiteral("2.2.1"));
        // True in rows without an offer as well: this value does not say that an update exists.
        // handOff shows it turning false during an install.
        QCOMPARE(status.value("canInstall").toBool(), true);
        if (error.isEmpty()) {
            QCOMPARE(window->availableUpdateVersion, available);
            QCOMPARE(window->updateRepositoryUrl, repository);
            QCOMPARE(status.value("available").toBool(), !available.isEmpty());
            QCOMPARE(status.value("version").toString(), available);
            // JSON numbers are doubles. A millisecond time of this size is far below 2^53, so it
            // is held exactly and can be compared without tolerance.
            QCOMPARE(status.value("lastChecked").toDouble(), 1700000000123.0);
            QCOMPARE(updateLines(), QStringList());
        } else {
            QCOMPARE(window->availableUpdateVersion, QStringLiteral("9.9.9"));
            QCOMPARE(window->updateRepositoryUrl, QStringLiteral("https://old.example/"));
            QCOMPARE(window->updateLastChecked, 77);
            // A failure is logged once, with the same text the status shows, and no other update
            // line beside it.
            QCOMPARE(updateLines(), QStringList{error});
        }
    }

    // One GET with the client's name, no caching anywhere on the way, and a fresh query item.
    void requestAsksPastEveryCache()
    {
        // The unanswered response keeps the first request outstanding while the later calls are
        // made.
        server->setResponse({200, "{}", {}, true});
        window->updateWallClock = [] { return qint64(1700000000456); };
        window->requestUpdateManifest(server->url(QStringLiteral("/pellwick/latest.json")));
        QVERIFY(QTest::qWaitFor([this] { return !server->requests.isEmpty(); }, 20000));
        window->checkForUpdates(); // no URL stored: nothing
        window->requestUpdateManifest(server->url(QStringLiteral("/pellwick/latest.json"))); // one is outstanding
        // Gives a wrongly sent second request time to arrive; counting at once would pass even if
        // one were on its way.
        QTest::qWait(200);
        QCOMPARE(server->requests.size(), 1);
        const FakeHttpsServer::Request request = server->requests.first();
        QCOMPARE(request.method, QByteArray("GET"));
        // The query value is the wall clock in milliseconds, here the 1700000000456 set above, so
        // each check at a new time has a new address.
        QCOMPARE(request.target, QByteArray("/pellwick/latest.json?_=1700000000456"));
        QCOMPARE(request.headers.value("user-agent"), QByteArray("Pellwick/2.2.1"));
        QCOMPARE(request.headers.value("cache-control"), QByteArray("no-cache, no-store"));
        QCOMPARE(request.headers.value("pragma"), QByteArray("no-cache"));
    }

    void silentServerTimesOut()
    {
        server->setResponse({200, "", {}, true});
        window->updateTransferTimeoutMs = 300; // 15 s in the client
        window->requestUpdateManifest(server->url(QStringLiteral("/pellwick/latest.json")));
        QVERIFY(checkFinished());
        // A time-out shows the user the same text as an HTTP error.
        QCOMPARE(window->updateError, CheckFailed);
    }

    // The manifest decides what gets installed, so it is fetched over https only.
    void invalidManifestAddress_data()
    {
        QTest::addColumn<QUrl>("url");
        QTest::newRow("empty") << QUrl();
        // Without a scheme QUrl takes the whole text as a relative path, so there is no host
        // either.
        QTest::newRow("no scheme") << QUrl(QStringLiteral("updates.example/pellwick/latest.json"));
        QTest::newRow("plain http") << QUrl(QStringLiteral("http://127.0.0.1:9/pellwick/latest.json"));
    }

    void invalidManifestAddress()
    {
        QFETCH(QUrl, url);
        QSignalSpy changed(window.get(), &MainWindow::updateStatusChanged);
        window->requestUpdateManifest(url);
        QCOMPARE(updateLines(), QStringList{"[void MainWindow::requestUpdateManifest(const QUrl&)] — Update manifest URL is invalid"});
        QVERIFY(!window->updateCheckInFlight);
        // A bad address goes to the log alone: no error for the user, no signal and no check in
        // flight.
        QCOMPARE(window->updateError, QString());
        QCOMPARE(changed.size(), 0);
    }

    // Every five minutes, the first half a second after start; a later call only moves the address.
    void checksAreScheduled()
    {
        server->setResponse(manifest({{"version", "2.2.1"}}));
        window->startUpdateChecks(server->url(QStringLiteral("/one.json")));
        // Kept to prove that the second call reuses this timer. A second timer would double the
        // checks.
        QTimer* timer = window->updateTimer;
        QVERIFY(timer && timer->isActive());
        QCOMPARE(timer->interval(), 300000);
        window->startUpdateChecks(server->url(QStringLiteral("/two.json")));
        QCOMPARE(window->updateTimer, timer);
        // No event loop has run since the first call, so nothing can have been sent yet. The first
        // check therefore has to read the address when it fires, which is why it asks for
        // /two.json.
        QCOMPARE(server->requests.size(), 0);
        QVERIFY(QTest::qWaitFor([this] { return !server->requests.isEmpty(); }, 20000));
        QVERIFY(server->requests.first().target.startsWith("/two.json?_="));
        QVERIFY(checkFinished());
        QVERIFY(window->updateLastChecked > 0);
        // An empty address switches checking off in the status.
        window->startUpdateChecks(QUrl());
        QCOMPARE(window->updateStatus().value("enabled").toBool(), false);
    }

    // The helper gets a private copy of the "updater" folder and the arguments; it answers on
    // the hand-off file: ready (the client says "continue" and closes), an error, or nothing.
    void handOff_data()
    {
        QTest::addColumn<QByteArray>("mode");
        // True where the helper never gives a usable answer, so the test has to push the clock
        // past the deadline itself.
        QTest::addColumn<bool>("clockRunsOut");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QByteArray>("handoff");
        // The file is read after the window has closed, when the client's "continue" has replaced
        // the helper's "ready".
        QTest::newRow("ready") << QByteArray("ready") << false << "" << QByteArray("continue");
        // The word error, a line feed, then the message. Only the part after the line feed reaches
        // the user, decoded as UTF-8, and the file stays as the helper wrote it.
        QTest::newRow("error") << QByteArray("error") << false << "Нет места на диске: 12 МБ" << QByteArray("error\nНет места на диске: 12 МБ");
        QTest::newRow("ready with a line feed is not ready") << QByteArray("ready-newline") << true << HelperSilent << QByteArray("ready\n");
        QTest::newRow("silent") << QByteArray("silent") << true << HelperSilent << QByteArray();
    }

    void handOff()
    {
        QFETCH(QByteArray, mode);
        QFETCH(bool, clockRunsOut);
        QFETCH(QString, error);
        QFETCH(QByteArray, handoff);
        const auto app = installation();
        offerUpdate();
        // The helper inherits the environment when it starts, so both variables must be set before
        // the install call.
        qputenv("QUORLANE_FAKE_HELPER", mode);
        qputenv("QUORLANE_FAKE_HELPER_MESSAGE", "Нет места на диске: 12 МБ");
        window->show();
        QSignalSpy changed(window.get(), &MainWindow::updateStatusChanged);

        window->installAvailableUpdate();
        QVERIFY(window->updateInstalling);
        QCOMPARE(window->updateStatus().value("canInstall").toBool(), false);
        auto* progress = window->findChild<QProgressDialog*>();
        QVERIFY(progress && progress->isVisible());
        QCOMPARE(progress->labelText(), QStringLiteral("Подготовка автоматического обновления..."));
        QCOMPARE(progress->windowTitle(), QStringLiteral("Обновление Quorlane"));
        QCOMPARE(progress->windowModality(), Qt::ApplicationModal);
        // A maximum of 0, with the default minimum of 0, makes Qt show a busy bar without a
        // percentage.
        QCOMPARE(progress->maximum(), 0);
        window->installAvailableUpdate(); // while waiting: nothing
        QCOMPARE(helperFolders().size(), 1);

        const QString folder = temp->filePath(helperFolders().first());
        // The name ends in this process's number and a 13-digit time in milliseconds, such as
        // 1700000000789.
        QVERIFY2(QRegularExpression(QStringLiteral("QuorlaneUpdater-%1-\\d{13}$").arg(QCoreApplication::applicationPid())).match(folder).hasMatch(),
                 qPrintable(folder));
        // The mask covers the read, write and execute bits of owner, current user, group and
        // others. Expecting only the first two sets, 0x7700, means nobody else can read or replace
        // the copied program.
        QCOMPARE(QFileInfo(folder).permissions() & 0x7777,
                 QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadUser | QFileDevice::WriteUser |
                     QFileDevice::ExeUser);
        // The helper is a separate process, so its files appear in its own time. Waiting here
        // keeps the test from reading arguments.txt half written.
        QVERIFY(QTest::qWaitFor([&] { return QFileInfo::exists(folder + "/done"); }, 20000));
        QVERIFY(QFileInfo::exists(folder + "/lib/helper-data.txt"));
        // installation put this hidden file in the source folder; the copy takes in subfolders but
        // leaves hidden files behind.
        QVERIFY(!QFileInfo::exists(folder + "/.cache"));

        QFile arguments(folder + "/arguments.txt");
        QVERIFY(arguments.open(QIODevice::ReadOnly));
        const QStringList expected{"--maintenance-tool", app->filePath("maintenancetool"),
                                   "--repository", "https://repo.example/quorlane",
                                   "--application", app->filePath("Pellwick"),
                                   "--working-directory", app->path(),
                                   "--handoff-file", folder + "/handoff",
                                   "--expected-version", "2.3.0",
                                   "--application-argument=--settings-dir",
                                   "--application-argument=" + QCoreApplication::applicationDirPath(),
                                   app->path()}; // the helper's working folder
        // One entry per line and no line feed at the end, which would add an empty entry and fail
        // the comparison.
        QCOMPARE(QString::fromUtf8(arguments.readAll()).split('\n'), expected);

        if (clockRunsOut) {
            QTest::qWait(300); // ticks that find nothing usable keep waiting
            QVERIFY(window->updateInstalling);
            // Moves the injected clock past the deadline in one step, so the next tick gives up
            // without a real wait.
            monotonic += 10000;
        }
        // Any one of three signs ends this wait, so the dialog may still exist afterwards; the
        // next line waits for it to go.
        QVERIFY(QTest::qWaitFor([&] { return !window->findChild<QProgressDialog*>() || !window->updateInstalling || !window->isVisible(); },
                                20000));
        QTRY_VERIFY(!window->findChild<QProgressDialog*>());
        QFile handoffFile(folder + "/handoff");
        // A missing file and an empty one both read as empty, which is what the silent row
        // expects.
        QCOMPARE(handoffFile.open(QIODevice::ReadOnly) ? handoffFile.readAll() : QByteArray(), handoff);
        QVERIFY(QDir(folder).exists()); // kept after a failed wait too
        if (error.isEmpty()) {
            QVERIFY(window->exitRequested);
            QVERIFY(!window->isVisible());
            // Stays set after success, so no second install can begin while the client closes.
            // After a failure it is cleared and the user can try again.
            QVERIFY(window->updateInstalling);
            QCOMPARE(window->updateError, QString());
        } else {
            QVERIFY(!window->exitRequested);
            QVERIFY(window->isVisible());
            QVERIFY(!window->updateInstalling);
            QCOMPARE(window->updateError, error);
            QCOMPARE(window->updateStatus().value("canInstall").toBool(), true);
        }
        QCOMPARE(changed.size(), error.isEmpty() ? 1 : 2); // the wait began; it failed
        // The text stops before the process number, which differs on each run. A count of one also
        // shows that the second install call started nothing.
        QCOMPARE(log->count(QStringLiteral("[bool MainWindow::startAutomaticUpdate(const QString&)] — Update helper started (PID ")), 1);
    }

    void installRefused_data()
    {
        QTest::addColumn<bool>("tool");
        QTest::addColumn<bool>("helper");
        QTest::addColumn<QString>("line");
        QTest::newRow("no maintenance tool") << false << true << "maintenancetool.exe was not found next to Pellwick.exe";
        QTest::newRow("no helper") << true << false << "QuorlaneUpdater.exe was not found next to Pellwick.exe";
    }

    void installRefused()
    {
        QFETCH(bool, tool);
        QFETCH(bool, helper);
        QFETCH(QString, line);
        const auto app = installation(tool, helper);
        offerUpdate();
        window->installAvailableUpdate();
        // The user sees the same general text in both rows; the exact cause is found only in the
        // log line checked below.
        QCOMPARE(window->updateError, StartFailed);
        QVERIFY(!window->updateInstalling);
        QCOMPARE(updateLines(), QStringList{"[bool MainWindow::startAutomaticUpdate(const QString&)] — " + line});
        // The refusal must leave no copied folder behind.
        QCOMPARE(helperFolders(), QStringList());
        QVERIFY(!window->findChild<QProgressDialog*>());
    }

    // A folder of that name prepared by someone else is not used, and not removed either.
    void existingHelperFolderIsNotTaken()
    {
        const auto app = installation();
        offerUpdate();
        // Fixes the time part of the folder name, so the test can create that very folder before
        // the client tries to.
        window->updateWallClock = [] { return qint64(1700000000789); };
        const QString name = QStringLiteral("QuorlaneUpdater-%1-1700000000789").arg(QCoreApplication::applicationPid());
        QVERIFY(temp->writeFile(name + "/QuorlaneUpdater", "planted"));
        window->installAvailableUpdate();
        QCOMPARE(window->updateError, StartFailed);
        QVERIFY(!window->updateInstalling);
        QCOMPARE(updateLines(),
                 QStringList{"[bool MainWindow::startAutomaticUpdate(const QString&)] — Unable to copy the Qt update helper to the temporary directory"});
        // The planted file must keep its content: neither overwritten by the copy nor deleted when
        // the install gives up.
        QCOMPARE(temp->readFile(name + "/QuorlaneUpdater"), QByteArray("planted"));
    }

    void nothingToInstall()
    {
        const auto app = installation();
        // The new window has no offer at all here; the second call has a version but no address.
        // Both end quietly, with no error text and no helper folder.
        window->installAvailableUpdate();
        window->availableUpdateVersion = QStringLiteral("2.3.0");
        window->installAvailableUpdate(); // no address
        QCOMPARE(window->updateError, QString());
        QCOMPARE(helperFolders(), QStringList());
    }
};

// Supplies the program's main function. The moc file included after it is needed because a class
// with Q_OBJECT is defined in this source file and not in a header.
QUORLANE_GUI_TEST_MAIN(TestUpdateCheck)
#include "tst_update_check.moc"
