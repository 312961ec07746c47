// Page actions of the voice settings, the notification sounds and the overlay settings: what is
// stored in the window and the settings file, what reaches the controller and the real voice
// engine, which sound files are taken, and how overlay profiles are cleaned.
#include "tests/webui/shell_page.h"

#include "session/pellwick_controller.h"
#include "session/push_to_talk.h"
#include "ui/custom_sound.h"
#include "ui/game_overlay.h"
#include "webui/page_values.h"

#include "tests/support/gui_test_main.h"
#include "tests/support/pellwick_controller_test_access.h"
#include "tests/support/test_devices.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMediaDevices>
#include <QSignalSpy>
#include <QSoundEffect>
#include <QTemporaryDir>
#include <QtEndian>
#include <QSignalSpy>
#include <QTest>

#include <sys/stat.h>

using testsupport::ShellPage;

namespace {

// A file that cannot be opened or holds no JSON object gives an empty object. A key read from that
// is undefined and equals no expected value, so the comparisons fail instead of crashing.
QJsonObject fileJson(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

QJsonObject parse(const char* json)
{
    return QJsonDocument::fromJson(json).object();
}

// Builds a silent mono WAV in memory: a 44-byte header, then two zero bytes for each sample.
// wavBytes(4800) is a tenth of a second, 9600 bytes of data and 9644 in all. The same count gives
// the same bytes, which the sound tests rely on when they want equal or differing files.
QByteArray wavBytes(int samples)
{
    // The sixteen bytes of the format chunk: PCM, one channel, 48000 samples a second, 96000 bytes
    // a second (48000 * 2), 2 bytes a sample frame, 16 bits a sample. The numbers depend on each
    // other, so a change of rate or width has to be made in all of them.
    QByteArray fmt(16, 0);
    qToLittleEndian<quint16>(1, fmt.data());
    qToLittleEndian<quint16>(1, fmt.data() + 2);
    qToLittleEndian<quint32>(48000, fmt.data() + 4);
    qToLittleEndian<quint32>(96000, fmt.data() + 8);
    qToLittleEndian<quint16>(2, fmt.data() + 12);
    qToLittleEndian<quint16>(16, fmt.data() + 14);
    const QByteArray data(samples * 2, '\0');
    QByteArray size(4, 0);
    // The chunk length 16 is written as little-endian bytes with an explicit count of 4, since a
    // plain C string would end at its first zero. The four zero bytes after RIFF hold the place of
    // the total size, which is known once everything is joined.
    QByteArray bytes = "RIFF" + QByteArray(4, 0) + "WAVE" + "fmt " + QByteArray("\x10\0\0\0", 4) + fmt + "data";
    qToLittleEndian<quint32>(quint32(data.size()), size.data());
    bytes += size + data;
    // The RIFF size leaves out its own tag and size field, 8 bytes together: for 4800 samples it
    // is 9644 - 8 = 9636.
    qToLittleEndian<quint32>(quint32(bytes.size() - 8), bytes.data() + 4);
    return bytes;
}

} // namespace

// Each test opens a page of its own, sends it actions as the page would, and compares what the
// window's fields, the settings file and the controller's signals say afterwards.
class TestShellVoiceActions : public QObject
{
    Q_OBJECT

private:
    // Made by open() and dropped in cleanup(), so no test sees the settings another one left in
    // its window. The folder below lives as long as the class and is shared by the tests, so their
    // files need different names.
    std::unique_ptr<ShellPage> s;
    QTemporaryDir data;

    // Returns the full path, or an empty string when the file cannot be opened or is written
    // short. An existing file of that name is overwritten.
    QString write(const QString& name, const QByteArray& bytes)
    {
        QFile file(data.filePath(name));
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            return {};
        return file.fileName();
    }

    bool open(bool devices = false)
    {
        s = std::make_unique<ShellPage>();
        return s->open(devices);
    }

private slots:
    // The variable is set here, before a test opens a page, so the copies of chosen sounds land in
    // the temporary folder and not among the user's own data. soundFiles() looks for them there.
    void initTestCase()
    {
        QVERIFY(data.isValid());
        // The custom sound copies go under the generic data location.
        qputenv("XDG_DATA_HOME", QFile::encodeName(data.filePath("share")));
    }

    // Qt Test calls this after each test and each data row, also when a check failed and returned
    // early, so the page goes away in those cases too.
    void cleanup() { s.reset(); }

    // An empty options object stores every default; the devices stay.
    void saveVoiceDefaults()
    {
        QVERIFY(open());
        MainWindow* w = s->window;
        Pellwick_Controller* c = s->rig->controller;
        // Values unlike the defaults, so that the save visibly replaces them: mode 1 becomes 0, F9
        // becomes AltRight, -10 becomes -45 and volume 50 becomes 100. The startup sound is the
        // exception: it has to survive a save that does not mention it.
        w->transmissionMode = 1;
        w->pttKey = "F9";
        w->voiceThreshold = -10;
        w->agcEnabled = false;
        w->micVolume = 50;
        w->startupSound = true;
        const QByteArray input = w->inputDeviceId;
        // The spies start before beginVoice, so the single echo signal expected below covers both
        // opening the settings and saving them.
        QSignalSpy echo(c, &Pellwick_Controller::SetEchoEnabled);
        QSignalSpy limiter(c, &Pellwick_Controller::SetLimiterEnabled);
        QSignalSpy noise(c, &Pellwick_Controller::SetNoiseMode);
        QSignalSpy strength(c, &Pellwick_Controller::SetNoiseStrength);
        QSignalSpy agc(c, &Pellwick_Controller::SetAgcEnabled);
        QSignalSpy mic(c, &Pellwick_Controller::SetMicGain);
        QSignalSpy master(c, &Pellwick_Controller::SetMasterGain);
        // Opening the voice settings holds push-to-talk back; the save has to release it again,
        // which is checked after it.
        s->act({{"action", "beginVoice"}});
        QVERIFY(PellwickControllerTestAccess::pushToTalk(*c).pttSuppressed);

        s->act({{"action", "saveVoice"}, {"options", QJsonObject()}});
        const PushToTalk& ptt = PellwickControllerTestAccess::pushToTalk(*c);
        QCOMPARE(ptt.transmissionMode, 0);
        QCOMPARE(ptt.pttKey, QStringLiteral("AltRight"));
        QVERIFY(!ptt.pttSuppressed);
        QCOMPARE(echo.size(), 1);
        QCOMPARE(echo.last().first().toBool(), false);
        QCOMPARE(limiter.last().first().toBool(), true);
        QCOMPARE(noise.last().first().toInt(), 2);
        QCOMPARE(strength.last().first().toInt(), 50);
        QCOMPARE(agc.last().first().toBool(), true);
        // The gains are waited for, and both lists must be filled before last() is read, as it
        // needs a non-empty list. Volume 100 reaches the controller as the factor 1.0.
        QTRY_VERIFY_WITH_TIMEOUT(!mic.isEmpty() && !master.isEmpty(), 5000);
        QCOMPARE(mic.last().first().toFloat(), 1.0f);
        QCOMPARE(master.last().first().toFloat(), 1.0f);
        QCOMPARE(w->inputDeviceId, input);
        QVERIFY(w->startupSound); // as it was

        const QJsonObject saved = fileJson(w->settingsPath);
        const QJsonObject expected = parse(R"({"transmissionMode":0,"autoSensitivity":true,"voiceThreshold":-45,"pttKey":"AltRight",
            "pttRelease":200,"noiseMode":2,"noiseSuppression":true,"noiseStrength":50,"agcEnabled":true,"echoEnabled":false,
            "limiterEnabled":true,"leaveNotifications":true,"streamNotifications":true,"notificationVolume":20,"micVolume":100,
            "outputVolume":100,"joinNotifications":false,"startupSound":true})");
        // Goes through the expected keys, so other keys in the file do not matter, while a missing
        // one fails and is named.
        for (auto it = expected.begin(); it != expected.end(); ++it)
            QVERIFY2(saved.value(it.key()) == it.value(), qPrintable(it.key()));
    }

    // A full set with values out of range and of wrong types: each stored as its rule says.
    void saveVoiceFullSet_data()
    {
        // Each row runs the test once with a fresh page. The options use the page's names and the
        // second column those of the settings file: noise, for one, ends up as both noiseMode and
        // noiseSuppression, and micGain as micVolume.
        QTest::addColumn<QJsonObject>("options");
        QTest::addColumn<QJsonObject>("stored");
        QTest::newRow("in range") << parse(R"({"startupSound":false,"transmissionMode":1,"autoSensitivity":false,"voiceThreshold":-30,
            "pttKey":"F9","pttRelease":350,"noise":1,"noiseStrength":70,"agc":false,"echo":true,"limiter":false,"notifyLeave":false,
            "notifyStream":false,"notificationVolume":55,"micGain":150,"outputGain":80,"notifications":true,"input":"","output":""})")
                                  << parse(R"({"startupSound":false,"transmissionMode":1,"autoSensitivity":false,"voiceThreshold":-30,
            "pttKey":"F9","pttRelease":350,"noiseMode":1,"noiseSuppression":true,"noiseStrength":70,"agcEnabled":false,"echoEnabled":true,
            "limiterEnabled":false,"leaveNotifications":false,"streamNotifications":false,"notificationVolume":55,"micVolume":150,
            "outputVolume":80,"joinNotifications":true})");
        // Numbers are brought to the nearest end of their range: 7 becomes mode 1, -100 becomes
        // -80, 5000 becomes 1000 and 999 becomes 200. A key name that is not known has no nearest
        // value and gives AltRight.
        QTest::newRow("out of range") << parse(R"({"transmissionMode":7,"voiceThreshold":-100,"pttKey":"NoSuchKey","pttRelease":5000,
            "noise":7,"noiseStrength":101,"notificationVolume":150,"micGain":-4,"outputGain":999})")
                                      << parse(R"({"transmissionMode":1,"voiceThreshold":-80,"pttKey":"AltRight","pttRelease":1000,
            "noiseMode":2,"noiseStrength":100,"notificationVolume":100,"micVolume":0,"outputVolume":200})");
        // The opposite ends: a threshold of 5 becomes 0, and noise -1 becomes mode 0, which also
        // stores noise suppression as off.
        QTest::newRow("other ends") << parse(R"({"transmissionMode":-2,"voiceThreshold":5,"noise":-1,"pttRelease":-1})")
                                    << parse(R"({"transmissionMode":0,"voiceThreshold":0,"noiseMode":0,"noiseSuppression":false,"pttRelease":0})");
        // Values of another type are not converted but replaced by the default. The text "1" does
        // not select mode 1, -30.5 is not rounded but gives -45, and the number 1 does not count
        // as true for the echo.
        QTest::newRow("wrong types") << parse(R"({"transmissionMode":"1","voiceThreshold":-30.5,"pttKey":5,"agc":"false","echo":1,
            "micGain":"150","notifications":"true"})")
                                     << parse(R"({"transmissionMode":0,"voiceThreshold":-45,"pttKey":"AltRight","agcEnabled":true,
            "echoEnabled":false,"micVolume":100,"joinNotifications":false})");
    }

    void saveVoiceFullSet()
    {
        QFETCH(QJsonObject, options);
        QFETCH(QJsonObject, stored);
        QVERIFY(open());
        s->act({{"action", "saveVoice"}, {"options", options}});
        const QJsonObject saved = fileJson(s->window->settingsPath);
        // The message shows the value found, wrapped in an object because a JSON document can hold
        // an object or an array but no bare value.
        for (auto it = stored.begin(); it != stored.end(); ++it)
            QVERIFY2(saved.value(it.key()) == it.value(),
                     qPrintable(it.key() + ": " + QString::fromUtf8(QJsonDocument(QJsonObject{{"v", saved.value(it.key())}}).toJson())));
        const PushToTalk& ptt = PellwickControllerTestAccess::pushToTalk(*s->rig->controller);
        // A row that names no mode would be compared with the window's own. The key is always
        // compared with the window's, since the "other ends" row stores none.
        QCOMPARE(ptt.transmissionMode, stored.value("transmissionMode").toInt(s->window->transmissionMode));
        QCOMPARE(ptt.pttKey, s->window->pttKey);
    }

    // A device chosen by its Base64 id moves the real voice engine; an id of no device leaves it.
    void devicesMoveTheEngine()
    {
        const QAudioDevice micA = testsupport::findAudioDevice(QMediaDevices::audioInputs(), "amic");
        const QAudioDevice speakerB = testsupport::findAudioDevice(QMediaDevices::audioOutputs(), "bsink");
        QUORLANE_REQUIRE_DEVICE(!micA.isNull() && !speakerB.isNull(), QStringLiteral("amic and bsink"));
        QVERIFY(open(true));
        QSignalSpy inputMoved(s->rig->controller, &Pellwick_Controller::InputDeviceChanged);
        QSignalSpy outputMoved(s->rig->controller, &Pellwick_Controller::OutputDeviceChanged);
        // The window takes the ids at once, while the engine reports its move later by signal, so
        // that is waited for. The latest signal has to carry the chosen device.
        s->act({{"action", "saveVoice"}, {"options", QJsonObject{{"input", deviceIdText(micA.id())}, {"output", deviceIdText(speakerB.id())}}}});
        QCOMPARE(s->window->inputDeviceId, micA.id());
        QCOMPARE(s->window->outputDeviceId, speakerB.id());
        QTRY_VERIFY_WITH_TIMEOUT(!inputMoved.isEmpty() && inputMoved.last().first().value<QAudioDevice>().id() == micA.id(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!outputMoved.isEmpty() && outputMoved.last().first().value<QAudioDevice>().id() == speakerB.id(), 10000);
        // The settings file keeps the id as Base64 text, so it is decoded before the comparison.
        QCOMPARE(QByteArray::fromBase64(fileJson(s->window->settingsPath).value("inputDeviceId").toString().toLatin1()), micA.id());

        // One text is not Base64 at all, the other is well formed but names no device. Both leave
        // the choice made above in place.
        s->act({{"action", "saveVoice"}, {"options", QJsonObject{{"input", "!!not base64 of any device!!"}, {"output", deviceIdText("gone")}}}});
        QCOMPARE(s->window->inputDeviceId, micA.id());
        QCOMPARE(s->window->outputDeviceId, speakerB.id());
    }

    void trialGainsAreUndone()
    {
        QVERIFY(open());
        s->window->micVolume = 80;
        s->window->outputVolume = 120;
        QSignalSpy mic(s->rig->controller, &Pellwick_Controller::SetMicGain);
        QSignalSpy master(s->rig->controller, &Pellwick_Controller::SetMasterGain);
        // A trial goes to the controller with its values limited, 250 to 200 percent (2.0) and -1
        // to 0, and leaves the window's volumes alone. Cancelling can therefore send the stored
        // 120 and 80 again, as 1.2 and 0.8.
        s->act({{"action", "previewGains"}, {"output", 250}, {"input", -1}});
        QCOMPARE(master.last().first().toFloat(), 2.0f);
        QCOMPARE(mic.last().first().toFloat(), 0.0f);
        QCOMPARE(s->window->micVolume, 80);
        s->act({{"action", "cancelVoice"}});
        QCOMPARE(master.last().first().toFloat(), 1.2f);
        QCOMPARE(mic.last().first().toFloat(), 0.8f);

        // The trial sound: "ping" and a missing name play the join sound, at most at full volume.
        // The effects are emptied first, so nothing is heard on the shared test sink.
        for (QSoundEffect* effect : {s->window->joinEffect, s->window->leaveEffect, s->window->streamEffect})
            effect->setSource(QUrl());
        s->act({{"action", "previewSound"}, {"sound", "ping"}, {"volume", 150}});
        QCOMPARE(s->window->joinEffect->volume(), 1.0f);
        // With no volume given the sound is set to 20 percent.
        s->act({{"action", "previewSound"}, {"sound", "leave"}});
        QCOMPARE(s->window->leaveEffect->volume(), 0.2f);
    }

    // Sound files: too large, not WAV, a folder, a FIFO, then a WAV chosen for two sounds (one
    // copy), and the built-in sound back.
    void soundFiles()
    {
        QVERIFY(open());
        MainWindow* w = s->window;
        // Over 10 MB whether that is counted in thousands or in 1024s (10485760 bytes). It begins
        // like a real WAV, so its size is what gets it refused and not its content.
        QByteArray large(11000000, '\x01');
        large.replace(0, 12, QByteArray("RIFF\0\0\0\0WAVE", 12));
        const QString tooLarge = write("large.wav", large);
        const QString text = write("text.wav", "это не звук\n");
        QVERIFY(QDir(data.path()).mkdir("folder.wav"));
        const QString fifo = data.filePath("fifo.wav");
        // Opening a FIFO for reading blocks until something writes to it, and nothing here does.
        // Code that opened it to look at the content would hang the test.
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        // Two files with different names and the same bytes, to show that equal sounds share one
        // stored copy.
        const QString wav = write("sound.wav", wavBytes(4800));
        const QString twin = write("twin.wav", wavBytes(4800));
        for (const QString& path : {tooLarge, text, data.filePath("folder.wav"), fifo, wav, twin})
            s->dialogs->files.enqueue(path);

        // The dialog hands out the queued files in order, so these four actions meet the large
        // file, the text, the folder and the FIFO, and the next two the WAV files. The order of
        // the queue, the actions and the notices below must stay in step.
        for (int i = 0; i < 4; ++i)
            s->act({{"action", "chooseSound"}, {"sound", "join"}});
        s->act({{"action", "chooseSound"}, {"sound", "join"}});
        s->act({{"action", "chooseSound"}, {"sound", "leave"}});
        QCOMPARE(s->notices(), (QStringList{"Выберите WAV-файл размером до 10 МБ", "Этот файл не является WAV-аудио",
                                            "Выберите WAV-файл размером до 10 МБ", "Выберите WAV-файл размером до 10 МБ",
                                            "Свой звук сохранён", "Свой звук сохранён"}));
        QCOMPARE(s->dialogs->calls.first().caption, QStringLiteral("Звук уведомления"));
        QCOMPARE(s->dialogs->calls.first().filter, QStringLiteral("Звук WAV (*.wav)"));
        const QString copy = w->customSounds.value("join").toString();
        QCOMPARE(w->customSounds.value("leave").toString(), copy);
        QCOMPARE(QFileInfo(copy).dir().absolutePath(), QDir(data.filePath("share/Quorlane/sounds")).absolutePath());
        QCOMPARE(QDir(data.filePath("share/Quorlane/sounds")).entryList(QDir::Files).size(), 1);
        QCOMPARE(w->joinEffect->source(), QUrl::fromLocalFile(copy));
        QCOMPARE(fileJson(w->settingsPath).value("customSounds").toObject().value("leave").toString(), copy);

        // Unknown names and a cancelled dialog are silent.
        s->act({{"action", "chooseSound"}, {"sound", "startup"}});
        s->act({{"action", "resetSound"}, {"sound", "startup"}});
        s->act({{"action", "chooseSound"}, {"sound", "ping"}});
        // Still the six notices from before: none of the three actions added one.
        QCOMPARE(s->notices().size(), 6);

        // The leave sound still uses the same copy, so going back to the built-in sound drops the
        // entry for join and leaves the file where it is.
        s->act({{"action", "resetSound"}, {"sound", "join"}});
        QCOMPARE(s->notices().last(), QStringLiteral("Восстановлен стандартный звук"));
        QVERIFY(!w->customSounds.contains("join"));
        QCOMPARE(w->joinEffect->source(), QUrl("qrc:/sounds/join-soft.wav"));
        QVERIFY(!fileJson(w->settingsPath).value("customSounds").toObject().contains("join"));
        QVERIFY(QFile::exists(copy)); // copies are never deleted
    }

    // A sound dialog that turns the event loop while another sound is chosen: each ends with its
    // own file, and neither undoes the other.
    void soundDialogLetsOtherActionsThrough()
    {
        QVERIFY(open());
        // The lengths differ on purpose: equal bytes would share one copy, and the check that the
        // two stored paths differ would fail.
        const QString leave = write("leave.wav", wavBytes(480));
        const QString join = write("join.wav", wavBytes(960));
        s->dialogs->files.enqueue(leave);
        s->dialogs->files.enqueue(join);
        // Runs while the dialog of the join action below is open, so the leave action starts and
        // finishes inside it, followed by a refresh of the page.
        s->dialogs->during = [this] {
            s->act({{"action", "chooseSound"}, {"sound", "leave"}});
            s->shell->refresh();
        };
        s->act({{"action", "chooseSound"}, {"sound", "join"}});
        const QJsonObject saved = fileJson(s->window->settingsPath).value("customSounds").toObject();
        QVERIFY(saved.value("leave").toString() != saved.value("join").toString());
        // Window and file agree on both sounds, so the outer action, ending last, did not write
        // back a state from before the inner one.
        QCOMPARE(s->window->customSounds, saved);
        QCOMPARE(s->notices(), (QStringList{"Свой звук сохранён", "Свой звук сохранён"}));
    }

    void overlayProfiles()
    {
        QVERIFY(open());
        MainWindow* w = s->window;
        s->act({{"action", "overlayGames"}});
        QCOMPARE(s->posts("overlayGames").size(), 1);
        QCOMPARE(s->posts("overlayGames").last().value("games").toArray(), s->shell->overlay->games());

        // The names run from g0 to g100, which makes 101 separate profiles. That is too many, and
        // the set is refused whole instead of being cut short: the profile put in the window
        // beforehand stays.
        QJsonObject many;
        for (int i = 0; i < 101; ++i)
            many.insert(QStringLiteral("c:\\g%1.exe").arg(i), QJsonObject{{"enabled", true}});
        w->overlayProfiles = QJsonObject{{"kept.exe", QJsonObject{{"enabled", true}}}};
        s->act({{"action", "saveOverlay"}, {"profiles", many}});
        QCOMPARE(w->overlayProfiles.keys(), QStringList{"kept.exe"});

        // The accepted set replaces the old one, so kept.exe goes. The path is put in lower case,
        // scale 200 becomes 130, position -1 becomes 0, the unknown fields x and extra are
        // dropped, missing fields get their defaults, and an entry that is no object is left out.
        s->act({{"action", "saveOverlay"},
                {"profiles", parse(R"({"C:\\Games\\Game.EXE":{"scale":200,"position":-1,"x":2,"extra":"<i>"},"bad":5})")}});
        const QJsonObject expected = parse(R"({"c:\\games\\game.exe":{"enabled":false,"position":0,"scale":130,
            "backgroundTransparency":10,"participantsTransparency":0,"onlySpeaking":false,"hotkey":""}})");
        QCOMPARE(w->overlayProfiles, expected);
        QCOMPARE(fileJson(w->settingsPath).value("overlayProfiles").toObject(), expected);

        // An empty set is a valid one and clears the profiles, unlike the oversized set above,
        // which changes nothing.
        s->act({{"action", "saveOverlay"}, {"profiles", QJsonObject()}});
        QVERIFY(w->overlayProfiles.isEmpty());
    }
};

QUORLANE_GUI_TEST_MAIN(TestShellVoiceActions)
#include "tst_shell_voice_actions.moc"
