#include "app/diagnostics.h"
#include "app/logger.h"
#include "app/qt_translations.h"
#include "audio/main_tester.h"
#include "build_config.h"
#include "platform/web_host.h"
#include "session/pellwick_controller.h"
#include "ui/mainwindow.h"
#include "video/encoder_probe.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// The window the quit hook saves; it lives on qMain's stack.
MainWindow* g_mainWindow = nullptr;

// Without a display the toolkit aborts inside the application constructor. The report, help and
// version need no screen, so they run on the offscreen platform; the window cannot.
bool chooseOffscreenWithoutDisplay()
{
    if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") || !qEnvironmentVariableIsEmpty("DISPLAY") ||
        !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        return false;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return true;
}

// The command line's --no-sandbox is the user's choice to run the browser engine without its
// sandbox, as the engine's own variable is. Read before the application object exists, in case the
// engine starts inside its construction.
bool sandboxOffOnTheCommandLine(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (qstrcmp(argv[i], "--no-sandbox") == 0)
            return true;
    return false;
}

} // namespace

int qMain(int argc, char** argv)
{
    const bool noDisplay = chooseOffscreenWithoutDisplay();
    if (sandboxOffOnTheCommandLine(argc, argv))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    // The page's scheme exists only if it is known before the application object.
    platform::prepareWebBrowsers();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quorlane"));
    QApplication::setApplicationVersion(QStringLiteral(QUORLANE_VERSION " (" QUORLANE_BUILD_ID ")"));
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption diagnosticsOption(QStringLiteral("diagnostics"),
                                               QStringLiteral("Write a metadata-only report without connecting or capturing media."),
                                               QStringLiteral("file"));
    const QCommandLineOption smokeTestOption(QStringLiteral("smoke-test"),
                                             QStringLiteral("Open the disconnected UI for two seconds, save settings and exit."));
    const QCommandLineOption settingsDirOption(QStringLiteral("settings-dir"), QStringLiteral("Use an isolated settings directory."),
                                               QStringLiteral("directory"));
    const QCommandLineOption noSandboxOption(
        QStringLiteral("no-sandbox"),
        QStringLiteral("Run the browser engine without its sandbox, as root needs (QTWEBENGINE_DISABLE_SANDBOX=1 does the same)."));
    parser.addOptions({diagnosticsOption, smokeTestOption, settingsDirOption, noSandboxOption});
    parser.process(app);

    // Report mode touches nothing else: no window, settings, log, network or audio device.
    if (parser.isSet(diagnosticsOption)) {
        QJsonObject report = Diagnostics::snapshot();
        if (noDisplay)
            report.insert(QStringLiteral("screens"), QJsonArray()); // the offscreen stand-in is no screen
        return Diagnostics::writeReport(parser.value(diagnosticsOption), report) ? 0 : 2;
    }

    // Qt's own dialogs and buttons in the window's language; the command line above keeps the
    // parser's standard texts beside its option help.
    installQtTranslations();

    if (noDisplay) {
        std::fputs("Pellwick: no display to show the window on (DISPLAY is not set)\n", stderr);
        return 1;
    }

    // First, before the main window's parts write lines of their own.
    logMethodLine(QStringLiteral("int qMain(int, char**)"),
                  QStringLiteral("Quorlane " QUORLANE_VERSION " (" QUORLANE_BUILD_ID ") started"), LogInfo);
    // As root the browsers start only by the user's choice, and then without their sandbox; without
    // that choice the widget shell is the face, and it says why (QuorlaneShell::enableWebInterface).
    if (platform::engineSandboxOffByChoice())
        logMethodLine(QStringLiteral("int qMain(int, char**)"),
                      QStringLiteral("Running as root: the browser engine's sandbox is off for this run, as "
                                     "QTWEBENGINE_DISABLE_SANDBOX or --no-sandbox asks"),
                      LogInfo);

    const bool smokeTest = parser.isSet(smokeTestOption);
    Pellwick_Controller* controller = nullptr;
    QString settingsDir = parser.value(settingsDirOption);
    if (smokeTest) {
        controller = new Pellwick_Controller(nullptr, false, {});
        controller->setServer(QHostAddress::LocalHost, 0);
        settingsDir = QCoreApplication::applicationDirPath();
    }

    // Launched from the development environment: the built-in audio suites report on stdout
    // before the window exists; their outcome never stops the start-up. Before the window: the
    // page's browser engine, started inside their event loops, stalls the start-up for good.
    const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (environment.contains(QStringLiteral("_QTC_Path")) || environment.contains(QStringLiteral("QTC_LD_LIBRARY_PATH")) ||
        environment.contains(QStringLiteral("QTC_RUN"))) {
        Main_Tester tester(nullptr);
        tester.Test();
    }

    MainWindow window(nullptr, controller, false, settingsDir);
    // The stream dialogs offer only the hardware encoders that open here; found while the user
    // looks at the window.
    EncoderProbe::shared()->start();

    g_mainWindow = &window;

    window.setWindowTitle(QStringLiteral("Quorlane · %1 · локальная сборка").arg(QStringLiteral(QUORLANE_VERSION)));
    window.show();

    if (smokeTest)
        QTimer::singleShot(2000, Qt::CoarseTimer, &app, [] { QCoreApplication::exit(0); });
    QObject::connect(
        &app, &QCoreApplication::aboutToQuit, &app,
        [] {
            if (!g_mainWindow)
                return;
            g_mainWindow->SaveSettings();
            emit g_mainWindow->sendDisconnectRequest();
        },
        Qt::DirectConnection);

    const int code = app.exec();
    g_mainWindow = nullptr;
    return code;
}

int main(int argc, char** argv)
{
    const int code = qMain(argc, argv);
#if defined(__SANITIZE_ADDRESS__)
    // The leak check now, as it would run among the finalizers, which the instrumented browser
    // engine can keep from ending.
    __lsan_do_leak_check();
#endif
    // Everything the client owns is saved, joined and closed by now; the libraries' own
    // finalizers only add to the quit (about 0.2 s on a busy machine), and Qt Multimedia's
    // audio-server teardown among them can abort on a server event still in flight.
    std::fflush(nullptr);
    std::_Exit(code);
}
