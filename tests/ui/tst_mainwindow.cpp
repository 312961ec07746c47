/*
 * Builds real main windows over temporary folders and checks what they load, save, show and
 * report. The usual path writes a settings.json, constructs a MainWindow on that folder, then
 * compares the window's members, its status bar and the file read back from disk. Other tests run
 * in test mode, where no settings file is read or written, and set the members by hand before
 * pressing the diagnostics button. The constructor loads the settings and hands them to the
 * controller, so files, locks and signal spies must be in place before the window is made.
 */
#include "chat/chat_client.h"
#include "chat/chat_view.h"
#include "session/pellwick_controller.h"
#include "tests/support/classic_form.h"
#include "tests/support/pellwick_controller_test_access.h"
#include "tests/support/udp_wrapper_test_access.h"
#include "tests/support/fake_web_host.h"
#include "tests/support/gui_test_main.h"
#include "tests/support/temp_folders.h"
#include "tests/video/screen_capturer_probe.h"
#include "ui/mainwindow.h"

#include <QDir>
#include <QJsonArray>
#include <QLockFile>
#include <QLabel>
#include <QSignalSpy>
#include <QTextBrowser>
#include <QJsonDocument>
#include <QLineEdit>
#include <QPushButton>
#include <QStatusBar>

#include <memory>

using testsupport::TemporaryFolder;
using testsupport::TemporarySettingsFolder;

namespace {

// A file that cannot be opened, or that holds no JSON object, gives an empty object, so a missing
// save fails the comparison that follows instead of stopping here.
QJsonObject readJson(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object() : QJsonObject();
}

// Used to put settings files in place before a window opens them.
QByteArray json(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Indented);
}

} // namespace

// Qt Test runs the private slots as tests, and a slot ending in _data supplies the rows for the
// one it is named after. The MainWindow arguments that vary here are the controller (null lets the
// window make its own), the test mode flag and the settings folder.
class TestMainWindow : public QObject
{
    Q_OBJECT

    // These windows keep the widget shell as their face: no browser is on offer while they live.
    testsupport::NoBrowserHost noBrowser;

private slots:
    // Test mode together with a folder is not among the rows, so nothing here says which of the
    // two would win.
    void settingsLocation_data()
    {
        QTest::addColumn<bool>("testMode");
        QTest::addColumn<bool>("withFolder");
        QTest::newRow("test mode") << true << false;
        QTest::newRow("settings folder") << false << true;
        QTest::newRow("default") << false << false;
    }

    // Checks for each row where the settings live, which older locations are consulted, and which
    // settings files exist once the constructor has returned.
    void settingsLocation()
    {
        QFETCH(bool, testMode);
        QFETCH(bool, withFolder);
        TemporarySettingsFolder settings;
        // Has to come before the window: the default row expects paths under this object's data
        // and home folders, and those are worked out during construction.
        settings.applyToThisProcess();
        const QString folder = settings.filePath("isolated");

        // The test mode row and the default row both pass an empty folder, so only the flag tells
        // them apart.
        MainWindow window(nullptr, nullptr, testMode, withFolder ? folder : QString());
        // Only the settings files: the audio library may keep files of its own in the home folder.
        const QStringList written = settings.files().filter(QStringLiteral("settings.json"));
        // Test mode keeps its path beside the executable, looks at no older locations and leaves
        // the devices off, yet still counts as ready.
        if (testMode) {
            QCOMPARE(window.settingsPath, QCoreApplication::applicationDirPath() + "/settings.json");
            QVERIFY(window.legacySettingsPaths.isEmpty());
            QVERIFY(window.settingsReady);
            QVERIFY(!PellwickControllerTestAccess::devicesEnabled(*window.controller));
            QVERIFY(!QFileInfo::exists(window.settingsPath)); // no load, no save
            QCOMPARE(written, QStringList());
        } else if (withFolder) {
            QCOMPARE(window.settingsPath, folder + "/settings.json");
            QVERIFY(window.legacySettingsPaths.isEmpty());
            QVERIFY(PellwickControllerTestAccess::devicesEnabled(*window.controller));
            // Nobody called SaveSettings, so construction alone writes both the file and its
            // backup.
            QCOMPARE(written, (QStringList{"isolated/settings.json", "isolated/settings.json.bak"}));
        } else {
            QCOMPARE(window.settingsPath, settings.dataPath() + "/Quorlane/settings.json");
            // The lists are compared in order, so swapping the two older locations fails here as
            // well as dropping one.
            QCOMPARE(window.legacySettingsPaths,
                     (QStringList{settings.dataPath() + "/Ostrevan/settings.json", settings.homePath() + "/WTPellwick/settings.json"}));
            QCOMPARE(written, (QStringList{"data/Quorlane/settings.json", "data/Quorlane/settings.json.bak"}));
        }
        QCOMPARE(window.settingsReady, true);
    }

    // The identity is made once and then kept: a second window on the same folder must come up
    // with the id and secret the first one saved.
    void freshProfileGetsOneIdentity()
    {
        TemporaryFolder folder;
        QString id;
        {
            // The inner block destroys the first window before the second is made, so the id has
            // to travel through the file.
            MainWindow window(nullptr, nullptr, false, folder.path());
            // The id is a UUID in lower case without braces: groups of 8, 4, 4, 4 and 12 hex
            // digits, 36 characters with the dashes.
            QVERIFY(QRegularExpression("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$").match(window.profileId).hasMatch());
            QCOMPARE(window.profileSecret.size(), 72);
            id = window.profileId;
        }
        const QJsonObject saved = readJson(folder.filePath("settings.json"));
        // The number of keys in a full settings file. The same 46 stands in keysLoadAndSaveBack
        // and everyKeyRoundTrips, so a new setting means changing all three.
        QCOMPARE(saved.size(), 46);
        QCOMPARE(saved.value("profileId").toString(), id);
        // Readable and writable by the owner alone, since the file holds the profile secret.
        QCOMPARE(folder.mode("settings.json"), 0600);

        MainWindow again(nullptr, nullptr, false, folder.path());
        QCOMPARE(again.profileId, id);
        QCOMPARE(again.profileSecret, saved.value("profileSecret").toString());
    }

    // With both the profile and its backup unusable, the window must still open, but make no
    // identity and write nothing over the files, so the user can still recover them.
    void loadFailureRefusesEverySave()
    {
        TemporaryFolder folder;
        // The two files fail in different ways: "{" is not valid JSON at all, while "[]" parses
        // but is an array and not an object.
        QVERIFY(folder.writeFile("settings.json", "{"));
        QVERIFY(folder.writeFile("settings.json.bak", "[]"));
        MainWindow window(nullptr, nullptr, false, folder.path());
        const QString error = QStringLiteral("Не удалось прочитать профиль и его резервную копию. Новый профиль не создан");
        QVERIFY(!window.settingsReady);
        QCOMPARE(window.settingsError, error);
        QCOMPARE(window.statusBar()->currentMessage(), error);
        QVERIFY(window.profileId.isEmpty()); // no identity made over an unreadable profile
        // What both faces show from the start: the error, the file, and the way to a fresh profile.
        QVERIFY2(window.settingsProblem.startsWith(error + QStringLiteral("\nФайл профиля: ") +
                                                   QDir::toNativeSeparators(folder.filePath("settings.json")) + QLatin1Char('\n')),
                 qPrintable(window.settingsProblem));
        QVERIFY2(window.settingsProblem.contains(QStringLiteral("перенесите settings.json и settings.json.bak из этой папки")),
                 qPrintable(window.settingsProblem));

        // The constructor already showed this same error, so the bar is emptied to prove that the
        // refused save shows it again.
        window.statusBar()->clearMessage();
        QVERIFY(!window.SaveSettings());
        QCOMPARE(window.statusBar()->currentMessage(), error);
        QCOMPARE(folder.readFile("settings.json"), QByteArray("{"));
        // The list must match exactly, so a save that left a further file behind would fail here
        // too.
        QCOMPARE(folder.files(), (QStringList{"settings.json", "settings.json.bak"}));
    }

    // The stored keys are laid over a sample profile before loading. The saved column names only
    // the keys to compare afterwards, not the whole file.
    void keysLoadAndSaveBack_data()
    {
        QTest::addColumn<QJsonObject>("stored");
        QTest::addColumn<QJsonObject>("saved");
        // The mode is held to 0..1: 7 becomes 1, and -3 in the next row becomes 0.
        QTest::newRow("push-to-talk above 1") << QJsonObject{{"transmissionMode", 7}} << QJsonObject{{"transmissionMode", 1}};
        QTest::newRow("negative mode") << QJsonObject{{"transmissionMode", -3}} << QJsonObject{{"transmissionMode", 0}};
        // The threshold is held to -80..0: -120 rises to -80, and 6 in the next row falls to 0.
        QTest::newRow("threshold low") << QJsonObject{{"voiceThreshold", -120}} << QJsonObject{{"voiceThreshold", -80}};
        QTest::newRow("threshold high") << QJsonObject{{"voiceThreshold", 6}} << QJsonObject{{"voiceThreshold", 0}};
        QTest::newRow("fps bounds") << QJsonObject{{"streamFps", 0}} << QJsonObject{{"streamFps", 1}};
        // 1e12 does not fit a 32-bit integer, so the limit of 144 must hold for numbers that a
        // plain conversion to int would lose.
        QTest::newRow("fps huge") << QJsonObject{{"streamFps", 1e12}} << QJsonObject{{"streamFps", 144}};
        QTest::newRow("bitrate") << QJsonObject{{"streamBitrate", 50000}} << QJsonObject{{"streamBitrate", 20000}};
        // A value of the wrong type is replaced by the default, not converted: the number 0 for
        // agcEnabled comes back as true, not false.
        QTest::newRow("wrong type gives default") << QJsonObject{{"micVolume", "loud"}, {"agcEnabled", 0}}
                                                  << QJsonObject{{"micVolume", 100}, {"agcEnabled", true}};
        // Volumes are held to 0..200 for each user, and an entry that is not a number becomes 100
        // instead of being dropped.
        QTest::newRow("user volumes") << QJsonObject{{"userVolumes", QJsonObject{{"a", 500}, {"b", -1}, {"c", "x"}}}}
                                      << QJsonObject{{"userVolumes", QJsonObject{{"a", 200}, {"b", 0}, {"c", 100}}}};
        // Entries that are not strings are left out and the rest keep their order, so four entries
        // become two.
        QTest::newRow("muted users") << QJsonObject{{"mutedUsers", QJsonArray{"a", 3, QJsonValue(), "b"}}}
                                     << QJsonObject{{"mutedUsers", QJsonArray{"a", "b"}}};
        // Encoder names are matched with their case: "LIBX264" is not recognised and falls back to
        // "auto", although "libx264" is accepted in everyKeyRoundTrips.
        QTest::newRow("encoder case") << QJsonObject{{"streamEncoder", "LIBX264"}} << QJsonObject{{"streamEncoder", "auto"}};
        QTest::newRow("encoder kept") << QJsonObject{{"streamEncoder", "h264_qsv"}} << QJsonObject{{"streamEncoder", "h264_qsv"}};
        // The flag and the mode are saved in agreement. Suppression off gives mode 0, and in the
        // next row a stored mode 0 turns the flag off even though it was stored as true.
        QTest::newRow("suppression off without mode") << QJsonObject{{"noiseSuppression", false}}
                                                      << QJsonObject{{"noiseMode", 0}, {"noiseSuppression", false}};
        QTest::newRow("mode zero wins") << QJsonObject{{"noiseSuppression", true}, {"noiseMode", 0}}
                                        << QJsonObject{{"noiseMode", 0}, {"noiseSuppression", false}};
        QTest::newRow("device ids") << QJsonObject{{"inputDeviceId", "aW5wdXQ="}} << QJsonObject{{"inputDeviceId", "aW5wdXQ="}};
        QTest::newRow("unknown key dropped") << QJsonObject{{"legacyThing", 1}} << QJsonObject{{"legacyThing", QJsonValue::Undefined}};
        // Unlike the muted users, an entry of the wrong type keeps its key here and gets an empty
        // path: y goes from 5 to "".
        QTest::newRow("download table") << QJsonObject{{"downloadLocations", QJsonObject{{"x", "/tmp/x"}, {"y", 5}}}, {"downloadDirectory", "/d"}}
                                        << QJsonObject{{"downloadLocations", QJsonObject{{"x", "/tmp/x"}, {"y", ""}}}, {"downloadDirectory", "/d"}};
    }

    void keysLoadAndSaveBack()
    {
        QFETCH(QJsonObject, stored);
        QFETCH(QJsonObject, saved);
        TemporaryFolder folder;
        QJsonObject file = testsupport::sampleSettings(QStringLiteral("nick"));
        // Inserting replaces a key the sample already has, so the row's value is the one loaded.
        for (auto it = stored.begin(); it != stored.end(); ++it)
            file.insert(it.key(), it.value());
        QVERIFY(folder.writeFile("settings.json", json(file)));

        MainWindow window(nullptr, nullptr, false, folder.path());
        QVERIFY(window.settingsReady);
        QVERIFY(window.SaveSettings());
        const QJsonObject result = readJson(folder.filePath("settings.json"));
        // A key the client does not know would make this 47 if it were carried over, so the count
        // is what shows it gone.
        QCOMPARE(result.size(), 46);
        QCOMPARE(result.value("nickname").toString(), QStringLiteral("nick"));
        // Correcting one bad value must leave the rest of the profile alone, above all the secret,
        // which is compared with the one in the file.
        QCOMPARE(result.value("profileSecret"), file.value("profileSecret"));
        for (auto it = saved.begin(); it != saved.end(); ++it)
            QCOMPARE(result.value(it.key()), it.value());
    }

    // Every key at a value other than its default and inside its range comes back unchanged: a
    // key misspelt on either side, left out or mapped to the wrong member shows here.
    void everyKeyRoundTrips()
    {
        // The values must also agree with one another: noiseSuppression can be true only because
        // noiseMode is 1, as mode 0 would save it as false. Numbers must stay within the limits
        // the rows above show, such as -60 in -80..0, or loading would change them.
        const QJsonObject stored{
            {"nickname", "Вера"},
            {"micMuted", true},
            {"deafened", true},
            {"noiseSuppression", true},
            {"noiseMode", 1},
            {"noiseStrength", 70},
            {"transmissionMode", 1},
            {"autoSensitivity", false},
            {"voiceThreshold", -60},
            {"pttKey", "F8"},
            {"pttRelease", 350},
            {"agcEnabled", false},
            {"limiterEnabled", false},
            {"echoEnabled", true},
            {"micVolume", 130},
            {"outputVolume", 70},
            {"micro", "Микрофон"},
            {"headph", "Наушники"},
            {"inputDeviceId", "aW5wdXQ="},
            {"outputDeviceId", "b3V0cHV0"},
            {"startupSound", false},
            {"joinNotifications", false},
            {"leaveNotifications", false},
            {"streamNotifications", false},
            {"notificationVolume", 55},
            {"customSounds", QJsonObject{{"join", "/sounds/join.wav"}}},
            {"roomId", "den"},
            {"roomName", "Берлога"},
            {"profileId", "2f1c5d0a-93a4-4c8e-9d1b-7c35f0e3a111"},
            {"profileSecret", testsupport::sampleSecret()},
            {"profileAbout", "о себе"},
            {"profileAvatar", "iVBORw0KGgo="},
            {"streamQuality", 3},
            {"streamFps", 60},
            {"streamEncoder", "libx264"},
            {"streamScreen", "HDMI-1"},
            {"streamBitrate", 6000},
            {"streamAudio", true},
            {"mutedUsers", QJsonArray{"bob", "carol"}},
            {"userVolumes", QJsonObject{{"bob", 150}, {"dan", 0}}},
            {"userAliases", QJsonObject{{"bob", "Боб"}}},
            {"profilePreferences", QJsonObject{{"p1", QJsonObject{{"volume", 80}, {"muted", true}}}}},
            {"overlayProfiles", QJsonObject{{"game.exe", QJsonObject{{"corner", 2}}}}},
            {"musicPreferences", QJsonObject{{"volume", 40}}},
            {"downloadLocations", QJsonObject{{"a1", "/files/a1.png"}}},
            {"downloadDirectory", "/files"},
        };
        // Guards the table itself: a repeated key would collapse into one, and a setting added to
        // the client needs an entry here.
        QCOMPARE(stored.size(), 46);
        TemporaryFolder folder;
        QVERIFY(folder.writeFile("settings.json", json(stored)));

        QByteArray written;
        {
            MainWindow window(nullptr, nullptr, false, folder.path());
            QVERIFY(window.settingsReady);
            QVERIFY(window.SaveSettings());
            // Compared as objects, so the layout of the hand-made file does not matter yet.
            QCOMPARE(readJson(folder.filePath("settings.json")), stored);
            // The byte comparison starts from the client's own output, taken while the first
            // window still lives, and not from the file this test wrote.
            written = folder.readFile("settings.json");
        }
        // What the client wrote it reads back and writes again byte for byte.
        MainWindow again(nullptr, nullptr, false, folder.path());
        QVERIFY(again.SaveSettings());
        QCOMPARE(folder.readFile("settings.json"), written);
        QCOMPARE(folder.readFile("settings.json.bak"), written);
    }

    // Settings another copy of the client holds: said with the file, and no advice to move it.
    void settingsHeldElsewhereAreSaidSo()
    {
        TemporaryFolder folder;
        QVERIFY(folder.writeFile("settings.json", json(testsupport::sampleSettings())));
        // Stands in for the other copy. The lock must be taken before the window is made and held
        // while it loads, so it is declared first and lives to the end of the test.
        QLockFile other(folder.filePath("settings.json.lock"));
        // A timeout of 0 means no waiting: either the lock is free now or the test fails at once.
        QVERIFY(other.tryLock(0));
        MainWindow window(nullptr, nullptr, false, folder.path());
        QVERIFY(!window.settingsReady);
        const QStringList lines = window.settingsProblem.split(QLatin1Char('\n'));
        // The whole text is compared line by line, so any further line, such as the advice to move
        // the files, would fail.
        QCOMPARE(lines, (QStringList{QStringLiteral("Настройки используются другим экземпляром клиента"),
                                     QStringLiteral("Файл профиля: ") + QDir::toNativeSeparators(folder.filePath("settings.json")),
                                     QStringLiteral("До перезапуска Quorlane настройки не сохраняются и подключиться к серверу нельзя.")}));
    }

    // A save the store refuses shows the store's words in the status bar and keeps what the
    // user changed in memory; the file stays as it was.
    void saveFailureIsShown()
    {
        TemporaryFolder folder;
        QVERIFY(folder.writeFile("settings.json", json(testsupport::sampleSettings())));
        MainWindow window(nullptr, nullptr, false, folder.path());
        QVERIFY(window.settingsReady);
        QVERIFY(folder.writeFile("settings.json", "{")); // damaged behind the client's back
        // An edit that is only in the window so far; the save below tries to write it.
        testsupport::classicWidget<QLineEdit>(window, "nickNameEdit")->setText(QStringLiteral("changed"));
        window.statusBar()->clearMessage();
        QVERIFY(!window.SaveSettings());
        const QString error = QStringLiteral("Файл профиля повреждён. Перезапустите клиент для восстановления резервной копии");
        QCOMPARE(window.settingsError, error);
        QCOMPARE(window.statusBar()->currentMessage(), error);
        QCOMPARE(testsupport::classicWidget<QLineEdit>(window, "nickNameEdit")->text(), QStringLiteral("changed"));
        // A damaged file is not overwritten, even though the window holds good settings in memory.
        QCOMPARE(folder.readFile("settings.json"), QByteArray("{"));
    }

    // The chat panel's learnt download locations are saved at once; changed aliases show in it at
    // once; its audio is muted while the user is deafened.
    void chatPanelFollowsTheWindow()
    {
        // Drives the panel by its own signal, then the aliases, then the controller's signal, and
        // looks at the result straight after each without running the event loop.
        TemporaryFolder folder;
        QVERIFY(folder.writeFile("settings.json", json(testsupport::sampleSettings())));
        MainWindow window(nullptr, nullptr, false, folder.path());
        ChatView* view = window.chatView;
        view->downloadsDir = folder.filePath("downloads");
        view->downloadLocations.insert("b2", folder.filePath("downloads/b2-x.png"));
        // The file is read on the next line, so the save has to finish within this emit.
        emit view->downloadLocationsChanged();
        const QJsonObject saved = readJson(folder.filePath("settings.json"));
        QCOMPARE(saved.value("downloadLocations").toObject(), (QJsonObject{{"b2", folder.filePath("downloads/b2-x.png")}}));
        QCOMPARE(saved.value("downloadDirectory").toString(), folder.filePath("downloads"));

        view->receiveHistory(QJsonArray{QJsonObject{{"id", "1"}, {"nickname", "bob"}, {"body", "hi"}, {"created_at", 0}}}, false, true);
        // The alias arrives after the message is already on show, so syncAliases must redraw the
        // history and not only affect later messages.
        window.userAliases = QJsonObject{{"bob", "Боб"}};
        window.syncAliases();
        QVERIFY(view->messageView->document()->toPlainText().contains(QStringLiteral("bob (Боб)")));

        // The panel follows the second argument alone: (false, true) mutes it, and (true, false)
        // below unmutes it although the first argument is now true.
        emit window.controller->AudioStateChanged(false, true);
        QVERIFY(view->audioMuted);
        emit window.controller->AudioStateChanged(true, false);
        QVERIFY(!view->audioMuted);
    }

    // Loaded values must reach the controller, the network side, the chat panel and the screen
    // capturer during construction, with no action by the user.
    void controllerGetsTheLoadedState()
    {
        TemporaryFolder folder;
        QJsonObject file = testsupport::sampleSettings();
        file.insert("micMuted", true);
        file.insert("roomId", "den");
        file.insert("roomName", "Берлога");
        file.insert("streamBitrate", 4000);
        file.insert("micVolume", 150);
        QVERIFY(folder.writeFile("settings.json", json(file)));
        auto* controller = new Pellwick_Controller(nullptr, false);
        // The gain is sent while the window is being constructed, so a spy attached afterwards
        // would miss it.
        QSignalSpy micGain(controller, &Pellwick_Controller::SetMicGain);
        MainWindow window(nullptr, controller, false, folder.path());
        QCOMPARE(window.controller, controller);
        QVERIFY(controller->micMuted);
        QString room;
        // The wrapper's state is read on its own thread. The lambda writes to a local by reference
        // and the result is compared next, so this call must not return before the lambda has run.
        PellwickControllerTestAccess::onNetworkThread(*controller, [&room](Udp_Wrapper& wrapper) {
            room = UdpWrapperTestAccess::state(wrapper).room;
        });
        QCOMPARE(room, QStringLiteral("den"));
        // The title shows the room's name, while the chat client and the network side work with
        // its id, "den".
        QCOMPARE(window.chatView->titleLabel->text(), QStringLiteral("#  Берлога"));
        QCOMPARE(window.chatView->chatClient->room, QStringLiteral("den"));
        QCOMPARE(ScreenCapturerProbe(*PellwickControllerTestAccess::capturer(*controller)).bitrateKbps(), 4000);
        // Sent exactly once, as a factor and not a percentage: 150 / 100 gives 1.5.
        QCOMPARE(micGain.size(), 1);
        QCOMPARE(micGain.first().first().toFloat(), 1.5f);
    }

    void diagnosticsButton()
    {
        MainWindow window(nullptr, nullptr, true, QString());
        auto* button = window.statusBar()->findChild<QPushButton*>("diagnosticsButton");
        QVERIFY(button);
        QCOMPARE(button->text(), QStringLiteral("Диагностика"));
        QCOMPARE(button->toolTip(), QStringLiteral("Сохранить версию, устройства и настройки трансляции без сообщений и токенов"));
        // With diagnosticsFolder left unset, reports go beside the executable. The tests that
        // write one set it to a temporary folder first.
        QCOMPARE(window.reportFolder(), QCoreApplication::applicationDirPath() + "/diagnostics");
    }

    // Fills the window with recognisable values, presses the button and checks both what the
    // report contains and what it must leave out.
    void buttonWritesTheReportWithoutPrivateData()
    {
        TemporaryFolder folder;
        // Neither of the two levels exists yet, so writing the report has to create the whole
        // path.
        const QString reportFolder = folder.filePath("reports/diagnostics");
        MainWindow window(nullptr, nullptr, true, QString());
        window.diagnosticsFolder = reportFolder;
        testsupport::classicWidget<QLineEdit>(window, "nickNameEdit")->setText("secret-nick");
        window.profileId = QUuid::createUuid().toString(QUuid::WithoutBraces);
        window.profileSecret = testsupport::sampleSecret();
        window.streamFps = 60;
        window.streamQuality = 3;
        window.streamEncoder = "libx264";
        window.noiseSuppression = false;
        window.controller->setDeafened(true);

        window.statusBar()->findChild<QPushButton*>("diagnosticsButton")->click();
        // The click runs its handler before returning, so the report can be looked for without
        // waiting.
        const QStringList reports = QDir(reportFolder).entryList(QDir::Files);
        QCOMPARE(reports.size(), 1);
        QVERIFY2(QRegularExpression("^report-\\d{8}-\\d{6}-\\d{3}\\.json$").match(reports.first()).hasMatch(), qPrintable(reports.first()));
        const QString path = reportFolder + "/" + reports.first();
        QCOMPARE(window.statusBar()->currentMessage(), QStringLiteral("Диагностика сохранена: %1").arg(path));
        QCOMPARE(window.statusBar()->toolTip(), path);

        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        QVERIFY(bytes.startsWith("{\n    \""));
        const QJsonObject report = QJsonDocument::fromJson(bytes).object();
        // An exact count, so a field added to the report fails here and makes someone consider
        // whether it is private.
        QCOMPARE(report.size(), 20);
        QCOMPARE(report.value("stream_fps"), QJsonValue(60));
        QCOMPARE(report.value("stream_quality"), QJsonValue(3));
        QCOMPARE(report.value("encoder_preference"), QJsonValue("libx264"));
        QCOMPARE(report.value("noise_suppression"), QJsonValue(false));
        // Deafening is reported apart from the microphone: only deafened turns true.
        QCOMPARE(report.value("mic_muted"), QJsonValue(false));
        QCOMPARE(report.value("deafened"), QJsonValue(true));
        // The raw bytes are searched instead of known fields, so a private value is caught
        // wherever it turns up, even inside a longer string.
        for (const QString& secret : {QStringLiteral("secret-nick"), window.profileId, window.profileSecret})
            QVERIFY2(!bytes.contains(secret.toUtf8()), qPrintable(secret));
    }

    void buttonReportsAFailure()
    {
        TemporaryFolder folder;
        const QString reportFolder = folder.filePath("diagnostics");
        // A plain file takes the folder's name, so the folder cannot be created and the report has
        // nowhere to go.
        QVERIFY(folder.writeFile("diagnostics", "a file where the folder belongs"));
        MainWindow window(nullptr, nullptr, true, QString());
        window.diagnosticsFolder = reportFolder;
        // Puts in a leftover tool tip, as an earlier report's path would be, to show that a
        // failure clears it.
        window.statusBar()->setToolTip("old");
        window.statusBar()->findChild<QPushButton*>("diagnosticsButton")->click();
        QCOMPARE(window.statusBar()->currentMessage(), QStringLiteral("Не удалось сохранить диагностику"));
        QCOMPARE(window.statusBar()->toolTip(), QString());
        QVERIFY(QFileInfo(reportFolder).isFile());
    }

    // The first close saves and disconnects but is refused; the window goes away by itself later,
    // once it is ready to quit.
    void closeSavesAndDisconnects()
    {
        TemporaryFolder folder;
        auto* controller = new Pellwick_Controller(nullptr, false);
        // Attached before the window exists, so the count of one covers construction as well as
        // the close.
        QSignalSpy disconnects(controller, &Pellwick_Controller::Disconnect);
        MainWindow window(nullptr, controller, false, folder.path());
        testsupport::classicWidget<QLineEdit>(window, "nickNameEdit")->setText("closing");
        // Otherwise hiding the last window could end the application's event loop while the checks
        // below still wait on it.
        QGuiApplication::setQuitOnLastWindowClosed(false);
        window.show();
        QVERIFY(!window.close()); // the first close waits for the leave sound
        QCOMPARE(disconnects.size(), 1);
        // The edit is already on disk after the refused close, so the save does not depend on the
        // later one going through.
        QCOMPARE(readJson(folder.filePath("settings.json")).value("nickname").toString(), QStringLiteral("closing"));
        // These two wait with the event loop running, which the delayed second close needs in
        // order to happen.
        QTRY_VERIFY(window.readyToQuit);
        QTRY_VERIFY(!window.isVisible());
    }
};

QUORLANE_GUI_TEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
