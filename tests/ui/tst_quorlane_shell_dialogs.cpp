// The shell's stream dialog (stores, applies and saves only on OK) and voice dialog (each change
// applied and saved at once), on a window outside test mode with a settings folder of its own.
#include "tests/ui/shell_rig.h"

#include "audio/voice_test_dialog.h"
#include "tests/support/gui_test_main.h"
#include "tests/support/test_devices.h"
#include "tests/video/fake_encoder_backend.h"
#include "tests/video/screen_capturer_probe.h"
#include "ui/encoder_choices.h"
#include "video/encoder_diagnostics.h"
#include "video/encoder_probe.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFile>
#include <QJsonDocument>
#include <QMediaDevices>
#include <QSlider>
#include <QSignalSpy>
#include <QSpinBox>
#include <QStatusBar>
#include <QTimer>

using namespace testsupport;
using Access = PellwickControllerTestAccess;

namespace {

// A file that can't be opened gives an empty array, just like an empty file. Tests that compare
// bytes before and after an action therefore call SaveSettings() first, so there is real content
// to compare.
QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A missing or malformed file ends as an empty object, where toInt() gives 0 and toBool(true)
// gives true. Keep those defaults in mind when choosing the value a test expects.
QJsonObject fileJson(const QString& path)
{
    return QJsonDocument::fromJson(fileBytes(path)).object();
}

// Opens the stream dialog, lets `act` work on it while it runs modally, then presses OK or Cancel.
bool runStreamDialog(ShellRig& rig, const std::function<void(QDialog&)>& act, bool accept)
{
    // Set inside the timer callback and read after configureStream() returns, to tell a cancelled
    // dialog from one that never appeared.
    bool acted = false;
    QObject scope; // a dialog that never opens leaves the timer to a later event loop
    // Must be queued before configureStream(), which blocks in the dialog's own event loop; the
    // timer fires inside that loop. The captures by reference hold because `scope` removes the
    // timer when this function returns.
    QTimer::singleShot(0, &scope, [&] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        acted = true;
        // A failing QVERIFY or QCOMPARE inside `act` returns from `act` alone, so the button below
        // is still pressed and the modal loop ends instead of hanging the test.
        act(*dialog);
        auto* box = dialog->findChild<QDialogButtonBox*>();
        box->button(accept ? QDialogButtonBox::Ok : QDialogButtonBox::Cancel)->click();
    });
    const bool result = rig.shell->configureStream();
    if (!acted)
        qWarning("the stream dialog did not open");
    return result;
}

// Preset buttons of one kind share an object name, so the visible text picks the button. It must
// match exactly, unit and spacing included.
QPushButton* preset(QDialog& dialog, const char* name, const QString& text)
{
    for (QPushButton* each : dialog.findChildren<QPushButton*>(QLatin1String(name)))
        if (each->text() == text)
            return each;
    return nullptr;
}

// Keeps the list order, so comparisons with the result check the order of the entries as well as
// their presence.
QStringList itemData(const QComboBox& combo)
{
    QStringList out;
    for (int i = 0; i < combo.count(); ++i)
        out << combo.itemData(i).toString();
    return out;
}

// Dialogs from earlier calls may still be children of the window. New children are appended to the
// parent's list, so the last match is the one just opened.
QDialog* voiceDialog(ShellRig& rig)
{
    rig.shell->openVoiceSettings();
    const QList<QDialog*> open = rig.window->findChildren<QDialog*>(QStringLiteral("orvVoiceSettings"));
    return open.isEmpty() ? nullptr : open.last();
}

} // namespace

// Each private slot is a test, and a slot ending in _data supplies its rows. Tests that need a
// window build their own ShellRig, so settings don't carry over between them; the encoder probe
// from EncoderProbe::shared() does span the tests that use it.
class TestQuorlaneShellDialogs : public QObject
{
    Q_OBJECT

private slots:
    // The stored values are put in the window before the dialog opens; fps and bitrate are what OK
    // must leave behind. Bitrates here are in kbit/s, while the dialog's box works in Mbit/s.
    void streamDialog_data()
    {
        QTest::addColumn<int>("storedFps");
        QTest::addColumn<int>("storedBitrate");
        QTest::addColumn<QString>("action");
        QTest::addColumn<int>("fps");
        QTest::addColumn<int>("bitrate");
        // A stored frame rate of 0 means automatic and OK turns it into 60, whereas a bitrate of 0
        // stays 0.
        QTest::newRow("automatic frame rate") << 0 << 0 << QString() << 60 << 0;
        // The slider moves in steps of 0.1 Mbit/s, so 2550 becomes position 25, shown as 2.5, and
        // OK stores 2500 although nothing was edited.
        QTest::newRow("2550 kbit/s opens as 2.5") << 30 << 2550 << QString() << 30 << 2500;
        QTest::newRow("3.1 typed") << 30 << 0 << QStringLiteral("type 3.1") << 30 << 3100;
        QTest::newRow("presets") << 30 << 0 << QStringLiteral("presets") << 120 << 10000;
    }

    void streamDialog()
    {
        QFETCH(int, storedFps);
        QFETCH(int, storedBitrate);
        QFETCH(QString, action);
        QFETCH(int, fps);
        QFETCH(int, bitrate);
        ShellRig rig;
        QVERIFY(rig.start());
        // Written straight to the window's fields after start() and before the dialog opens, since
        // the dialog takes its initial values from them.
        rig.window->streamFps = storedFps;
        rig.window->streamBitrate = storedBitrate;
        const bool accepted = runStreamDialog(rig, [&](QDialog& dialog) {
            QCOMPARE(dialog.windowTitle(), QStringLiteral("Показать экран"));
            auto* fpsBox = dialog.findChild<QSpinBox*>(QStringLiteral("orvStreamFps"));
            auto* rate = dialog.findChild<QDoubleSpinBox*>(QStringLiteral("orvStreamBitrate"));
            auto* rateSlider = dialog.findChild<QSlider*>(QStringLiteral("orvStreamBitrateSlider"));
            // Zero is shown as a special text naming the rate that automatic stands for, not as a
            // number.
            if (storedFps == 0)
                QCOMPARE(fpsBox->text(), QStringLiteral("Авто · 60 FPS"));
            if (storedBitrate == 2550) {
                QCOMPARE(rateSlider->value(), 25);
                QCOMPARE(rate->value(), 2.5);
            }
            if (action == QStringLiteral("type 3.1")) {
                // Changing the box must carry the slider along: 3.1 Mbit/s becomes position 31,
                // and OK stores 3100.
                rate->setValue(3.1);
                QCOMPARE(rateSlider->value(), 31);
            }
            if (action == QStringLiteral("presets")) {
                // The button's text has no decimals but the box shows one, so "10 Мбит/с" reads
                // back as "10.0 Мбит/с" and is stored as 10000.
                preset(dialog, "bitratePreset", QStringLiteral("10 Мбит/с"))->click();
                QCOMPARE(rate->text(), QStringLiteral("10.0 Мбит/с"));
                preset(dialog, "fpsPreset", QStringLiteral("120 FPS"))->click();
                QCOMPARE(fpsBox->value(), 120);
            }
        }, true);
        QVERIFY(accepted);
        QCOMPARE(rig.window->streamFps, fps);
        QCOMPARE(rig.window->streamBitrate, bitrate);
        // The same pair of values is checked in three places, because OK has to update the
        // window's fields, the settings file and the controller's capturer.
        const QJsonObject saved = fileJson(rig.window->settingsPath);
        QCOMPARE(saved.value(QStringLiteral("streamFps")).toInt(), fps);
        QCOMPARE(saved.value(QStringLiteral("streamBitrate")).toInt(), bitrate);
        ScreenCapturerProbe capturer(*Access::capturer(*rig.controller));
        QCOMPARE(capturer.fps(), fps);
        QCOMPARE(capturer.bitrateKbps(), bitrate);
    }

    // During a stream the screen and encoder are locked, while quality and bitrate can still be
    // edited and the new bitrate reaches the capturer.
    void whileStreamingScreenAndEncoderStay()
    {
        ShellRig rig;
        QVERIFY(rig.start());
        rig.window->streamEncoder = QStringLiteral("libx264");
        rig.window->streamScreen = QString();
        // The controller gets the same screen and encoder as the window, so both start from one
        // known state before the candidates are recorded.
        rig.controller->setStreamSource(QString(), QStringLiteral("libx264"));
        // Setting the flag is enough to make the dialog treat a stream as running; the test starts
        // no capture itself.
        rig.controller->localStreaming = true;
        ScreenCapturerProbe capturer(*Access::capturer(*rig.controller));
        const QStringList candidates = capturer.encoderCandidates();
        QVERIFY(runStreamDialog(rig, [&](QDialog& dialog) {
            auto* screen = dialog.findChild<QComboBox*>(QStringLiteral("orvStreamScreen"));
            auto* encoder = dialog.findChild<QComboBox*>(QStringLiteral("orvStreamEncoder"));
            QVERIFY(!screen->isEnabled());
            QVERIFY(!encoder->isEnabled());
            QVERIFY(dialog.findChild<QComboBox*>(QStringLiteral("orvStreamQuality"))->isEnabled());
            // A disabled combo box still accepts setCurrentIndex() from code. This moves the
            // locked list from libx264 to its first entry, "auto", and the unchanged candidates
            // below show that OK ignored it.
            encoder->setCurrentIndex(0);
            dialog.findChild<QDoubleSpinBox*>(QStringLiteral("orvStreamBitrate"))->setValue(4.0);
        }, true));
        QCOMPARE(capturer.bitrateKbps(), 4000);
        QCOMPARE(capturer.encoderCandidates(), candidates);
        QCOMPARE(Access::streamScreenName(*rig.controller), QString());
        // Cleared so that the rig is torn down in a state without a stream.
        rig.controller->localStreaming = false;
    }

    // Cancel changes nothing, in memory or on disk; OK saves, and a new window on the same
    // folder reads the same values back.
    void cancelLeavesEverythingAndOkPersists()
    {
        ShellRig rig;
        QVERIFY(rig.start());
        // Creates the file with its full content, so the byte comparison after Cancel has
        // something to compare with.
        QVERIFY(rig.window->SaveSettings());
        const QByteArray before = fileBytes(rig.window->settingsPath);
        // The same edits serve both runs, so the pressed button is the only difference between
        // them. Encoder entry 1 is libx264, and 7.5 Mbit/s is stored as 7500.
        const auto change = [](QDialog& dialog) {
            dialog.findChild<QComboBox*>(QStringLiteral("orvStreamQuality"))->setCurrentIndex(3);
            dialog.findChild<QComboBox*>(QStringLiteral("orvStreamEncoder"))->setCurrentIndex(1);
            dialog.findChild<QSlider*>(QStringLiteral("orvStreamFpsSlider"))->setValue(50);
            dialog.findChild<QDoubleSpinBox*>(QStringLiteral("orvStreamBitrate"))->setValue(7.5);
            dialog.findChild<QCheckBox*>(QStringLiteral("orvStreamAudio"))->setChecked(true);
        };
        // Quality is compared with whatever the window started with; the checks below expect a
        // fresh folder to give 30 FPS, "auto" and no stream audio.
        const int quality = rig.window->streamQuality;
        QVERIFY(!runStreamDialog(rig, change, false));
        QCOMPARE(rig.window->streamQuality, quality);
        QCOMPARE(rig.window->streamFps, 30);
        QCOMPARE(rig.window->streamEncoder, QStringLiteral("auto"));
        QVERIFY(!rig.window->streamAudio);
        // Comparing whole files catches a change to any key, not just to the five settings edited
        // here.
        QCOMPARE(fileBytes(rig.window->settingsPath), before);

        QVERIFY(runStreamDialog(rig, change, true));
        const QString folder = rig.settings.path();
        // Copied now because the next line destroys the window. The folder belongs to the rig and
        // outlives it.
        const QString screen = rig.window->streamScreen;
        rig.window.reset();
        // With the first window gone, the second can take these values only from the folder on
        // disk.
        MainWindow again(nullptr, nullptr, false, folder);
        QCOMPARE(again.streamQuality, 3);
        QCOMPARE(again.streamEncoder, QStringLiteral("libx264"));
        QCOMPARE(again.streamFps, 50);
        QCOMPARE(again.streamBitrate, 7500);
        QVERIFY(again.streamAudio);
        QCOMPARE(again.streamScreen, screen);
    }

    void voiceVolumesNoiseAgcAndJoinSound()
    {
        ShellRig rig;
        QVERIFY(rig.start());
        // The spies are in place before the dialog opens, so they also record anything that
        // opening it emits.
        QSignalSpy micGain(rig.controller, &Pellwick_Controller::SetMicGain);
        QSignalSpy noiseMode(rig.controller, &Pellwick_Controller::SetNoiseMode);
        QSignalSpy agc(rig.controller, &Pellwick_Controller::SetAgcEnabled);
        QDialog* dialog = voiceDialog(rig);
        QVERIFY(dialog);
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Quorlane · Голос"));

        dialog->findChild<QSlider*>(QStringLiteral("orvMicGain"))->setValue(137);
        QVERIFY(dialog->findChildren<QLabel*>().end() !=
                std::find_if(dialog->findChildren<QLabel*>().begin(), dialog->findChildren<QLabel*>().end(),
                             [](QLabel* l) { return l->text() == QStringLiteral("137%"); }));
        // The slider, the window and the file hold whole percent, while the signal carries a
        // factor: 137 becomes 1.37.
        QCOMPARE(micGain.last().first().toFloat(), 1.37f);
        QCOMPARE(rig.window->micVolume, 137);
        QCOMPARE(fileJson(rig.window->settingsPath).value(QStringLiteral("micVolume")).toInt(), 137);

        auto* noise = dialog->findChild<QComboBox*>(QStringLiteral("orvNoiseMode"));
        // Entry 0 switches suppression off and entry 1 switches it on. The noiseSuppression flag
        // and noiseMode are separate fields, and both must follow the list.
        noise->setCurrentIndex(0);
        QVERIFY(!rig.window->noiseSuppression);
        QCOMPARE(rig.window->noiseMode, 0);
        noise->setCurrentIndex(1);
        QVERIFY(rig.window->noiseSuppression);
        QCOMPARE(noiseMode.last().first().toInt(), 1);
        QCOMPARE(fileJson(rig.window->settingsPath).value(QStringLiteral("noiseMode")).toInt(), 1);

        auto* agcBox = dialog->findChild<QCheckBox*>(QStringLiteral("orvAgc"));
        // Toggled from its current state, because setting a check box to the state it already has
        // emits nothing.
        agcBox->setChecked(!agcBox->isChecked());
        // A count of exactly one also shows that opening the dialog and the earlier edits sent no
        // AGC signal.
        QCOMPARE(agc.size(), 1);
        QCOMPARE(rig.window->agcEnabled, agcBox->isChecked());

        // Remembered to show that the join sound and the stream sound are independent settings.
        const bool streamSound = rig.window->streamNotifications;
        dialog->findChild<QCheckBox*>(QStringLiteral("orvJoinSound"))->setChecked(false);
        QVERIFY(!rig.window->joinNotifications);
        QCOMPARE(rig.window->streamNotifications, streamSound);
        // The default of true makes a missing key fail the check, so false must really have been
        // written.
        QVERIFY(!fileJson(rig.window->settingsPath).value(QStringLiteral("joinNotifications")).toBool(true));

        // The QPointer turns null once the dialog is deleted. Deletion may wait for the event
        // loop, hence the retrying check.
        QPointer<QDialog> closing = dialog;
        dialog->findChild<QPushButton*>(QStringLiteral("primary"))->click();
        QTRY_VERIFY(!closing);
    }

    void downloadsFolderChooser()
    {
        ShellRig rig;
        QVERIFY(rig.start());
        QVERIFY(rig.window->SaveSettings());
        // Still empty on the first click, which is how the chooser reports that the user
        // cancelled.
        QString answer;
        QString askedTitle;
        // Replaces the folder prompt, so no real one opens. `answer` is captured by reference, so
        // assigning it later changes what the second click receives.
        rig.shell->chooseFolder = [&](QWidget*, const QString& title, const QString&) {
            askedTitle = title;
            return answer;
        };
        QDialog* dialog = voiceDialog(rig);
        auto* path = dialog->findChild<QLabel*>(QStringLiteral("orvDownloadPath"));
        const QString folder = rig.window->chatView->downloadsDir;
        const QByteArray before = fileBytes(rig.window->settingsPath);
        dialog->findChild<QPushButton*>(QStringLiteral("orvDownloadDirectory"))->click();
        QCOMPARE(askedTitle, QStringLiteral("Папка загрузок"));
        // An empty answer must leave the folder, the label and the file as they were, not clear
        // the path.
        QCOMPARE(rig.window->chatView->downloadsDir, folder);
        QCOMPARE(path->text(), folder);
        QCOMPARE(fileBytes(rig.window->settingsPath), before);

        answer = rig.settings.filePath(QStringLiteral("downloads"));
        dialog->findChild<QPushButton*>(QStringLiteral("orvDownloadDirectory"))->click();
        QCOMPARE(rig.window->chatView->downloadsDir, answer);
        QCOMPARE(path->text(), answer);
        QCOMPARE(fileJson(rig.window->settingsPath).value(QStringLiteral("downloadDirectory")).toString(), answer);
    }

    void microphoneTestOnlyWhileDisconnected()
    {
        ShellRig rig;
        QVERIFY(rig.start());
        QDialog* dialog = voiceDialog(rig);
        auto* test = dialog->findChild<QPushButton*>(QStringLiteral("orvVoiceTest"));
        QVERIFY(test->isEnabled());
        test->click();
        // The microphone test opens as a child of the voice dialog, so counting children of that
        // type shows how many were started.
        QCOMPARE(dialog->findChildren<VoiceTestDialog*>().size(), 1);

        QVERIFY(rig.connectAs(QStringLiteral("ann")));
        QDialog* connectedDialog = voiceDialog(rig);
        // A dialog opened while connected has the button disabled from the start.
        QVERIFY(!connectedDialog->findChild<QPushButton*>(QStringLiteral("orvVoiceTest"))->isEnabled());
        // The button of a dialog opened before connecting does nothing now.
        test->click();
        // Still the one from the first click, so no second test was created.
        QCOMPARE(dialog->findChildren<VoiceTestDialog*>().size(), 1);
    }

    // The device lists over the audio server's null sinks and remap sources: activating one
    // moves the real voice engine to it.
    void deviceRowsMoveTheEngine()
    {
        const QList<QAudioDevice> inputs = QMediaDevices::audioInputs();
        const QList<QAudioDevice> outputs = QMediaDevices::audioOutputs();
        // Returns a null device when no description matches, which the requirement below relies
        // on.
        auto find = [](const QList<QAudioDevice>& list, const QString& description) {
            for (const QAudioDevice& device : list)
                if (device.description() == description)
                    return device;
            return QAudioDevice();
        };
        const QAudioDevice micA = find(inputs, QStringLiteral("MicA"));
        const QAudioDevice speakerB = find(outputs, QStringLiteral("SpeakerB"));
        QUORLANE_REQUIRE_DEVICE(!micA.isNull() && !speakerB.isNull(), QStringLiteral("MicA and SpeakerB"));

        ShellRig rig;
        QVERIFY(rig.start(true));
        QSignalSpy inputMoved(rig.controller, &Pellwick_Controller::InputDeviceChanged);
        QSignalSpy outputMoved(rig.controller, &Pellwick_Controller::OutputDeviceChanged);
        QDialog* dialog = voiceDialog(rig);
        auto* input = dialog->findChild<QComboBox*>(QStringLiteral("orvInputDevice"));
        auto* output = dialog->findChild<QComboBox*>(QStringLiteral("orvOutputDevice"));
        // One row for each device and no extra entry, such as one for a system default.
        QCOMPARE(input->count(), inputs.size());
        QCOMPARE(output->count(), outputs.size());

        // Rows carry the device id as item data, so the lookup doesn't depend on the text or order
        // of the list.
        const int micIndex = input->findData(micA.id());
        QVERIFY(micIndex >= 0);
        input->setCurrentIndex(micIndex);
        // Qt emits activated() for a user's choice but not for setCurrentIndex(), so the test has
        // to emit it itself.
        emit input->activated(micIndex);
        QCOMPARE(rig.window->inputDeviceId, micA.id());
        // The window's id changes at once, but the controller reports the move later, so this
        // waits up to ten seconds for the last report to name the chosen device.
        QTRY_VERIFY_WITH_TIMEOUT(!inputMoved.isEmpty() && inputMoved.last().first().value<QAudioDevice>().id() == micA.id(),
                                 10000);
        const int speakerIndex = output->findData(speakerB.id());
        output->setCurrentIndex(speakerIndex);
        emit output->activated(speakerIndex);
        QCOMPARE(rig.window->outputDeviceId, speakerB.id());
        QTRY_VERIFY_WITH_TIMEOUT(
            !outputMoved.isEmpty() && outputMoved.last().first().value<QAudioDevice>().id() == speakerB.id(), 10000);
        const QJsonObject saved = fileJson(rig.window->settingsPath);
        // Checks that an id was saved without assuming how it is written as text.
        QCOMPARE(saved.value(QStringLiteral("inputDeviceId")).toString().isEmpty(), false);
    }

    // A list opened while the probe runs keeps every entry until the answer, then loses the
    // hardware encoders that did not open; a list opened afterwards never shows them.
    void encoderListLosesWhatCannotOpen()
    {
        auto script = std::make_shared<FakeEncoderScript>();
        // Two ways to be unusable: h264_nvenc is known but fails to open, and h264_amf is not
        // known at all. h264_qsv has neither entry and opens.
        script->openErrors.insert(QStringLiteral("h264_nvenc"), QStringLiteral("Operation not permitted"));
        script->unknownNames = QStringList{QStringLiteral("h264_amf")};
        EncoderProbe probe(FakeEncoderScript::factory(script));
        const QStringList all{"auto", "libx264", "h264_nvenc", "h264_qsv", "h264_amf"};
        auto list = [&all] {
            auto combo = std::make_unique<QComboBox>();
            for (const QString& name : all)
                combo->addItem(name, name);
            return combo;
        };
        auto early = list();
        // Registered before the probe has an answer, so nothing may be removed yet; this same list
        // is checked again once the probe finishes.
        dropUnusableEncoders(early.get(), &probe);
        QCOMPARE(itemData(*early), all);
        // Created before start(), so the signal can't be missed.
        QSignalSpy finished(&probe, &EncoderProbe::finished);
        probe.start();
        QVERIFY(finished.wait(10000));
        const QStringList usable{"auto", "libx264", "h264_qsv"};
        QCOMPARE(itemData(*early), usable);
        auto late = list();
        // The answer is already there, so the list is filtered within this call and no waiting
        // follows.
        dropUnusableEncoders(late.get(), &probe);
        QCOMPARE(itemData(*late), usable);
    }

    // The shell's stream dialog on this machine, after the process's probe: only what opens here.
    void streamDialogOffersTheEncodersThatOpenHere()
    {
        EncoderProbe* probe = EncoderProbe::shared();
        QSignalSpy finished(probe, &EncoderProbe::finished);
        probe->start();
        // An earlier test in this process may have finished the shared probe already, so
        // isFinished() is asked before waiting. The long timeout allows for trying this machine's
        // real encoders.
        QVERIFY(probe->isFinished() || finished.wait(60000));
        ShellRig rig;
        QVERIFY(rig.start());
        QStringList offered;
        // The dialog is opened just to read its list, so it is cancelled and the expected result
        // is false.
        QVERIFY(runStreamDialog(rig, [&](QDialog& dialog) {
            offered = itemData(*dialog.findChild<QComboBox*>(QStringLiteral("orvStreamEncoder")));
        }, false) == false);
        // "auto" and libx264 come first on every machine, followed by the usable hardware encoders
        // in the probe's order.
        QCOMPARE(offered, QStringList({"auto", "libx264"}) + probe->usableHardware());
    }

    // Landing on the software encoder is news only when it was not the plan: under "auto" on a
    // machine where no hardware encoder opens it is simply the encoder in use; a chosen hardware
    // encoder that fails is always explained.
    void softwareFallbackIsAnnouncedOnlyWhenItIsNews_data()
    {
        QTest::addColumn<QString>("preference");
        QTest::newRow("automatic") << "auto";
        QTest::newRow("NVENC chosen") << "h264_nvenc";
        QTest::newRow("Quick Sync chosen") << "h264_qsv";
    }

    void softwareFallbackIsAnnouncedOnlyWhenItIsNews()
    {
        QFETCH(QString, preference);
        EncoderProbe* probe = EncoderProbe::shared();
        QSignalSpy finished(probe, &EncoderProbe::finished);
        probe->start();
        // usableHardware() decides the expected message below, so the probe must be finished
        // first.
        QVERIFY(probe->isFinished() || finished.wait(60000));
        ShellRig rig;
        QVERIFY(rig.start());
        rig.window->streamEncoder = preference;
        // Emitted by hand, so no stream is needed; the second argument says whether this encoder
        // is a fall-back.
        emit rig.controller->StreamEncoderChanged(QStringLiteral("libx264"), true);
        // With "auto" and no usable hardware this is false and the plain message is expected. With
        // "auto" and a usable h264_nvenc it is true, and with h264_qsv chosen it is true whatever
        // the probe found.
        const bool news = preference != QLatin1String("auto") || !probe->usableHardware().isEmpty();
        QCOMPARE(rig.window->statusBar()->currentMessage(),
                 news ? EncoderDiagnostics::fallbackHint() : QStringLiteral("Кодирование трансляции: программный H.264"));
        // Without a fall-back the encoder in use is only named.
        emit rig.controller->StreamEncoderChanged(QStringLiteral("libx264"), false);
        QCOMPARE(rig.window->statusBar()->currentMessage(), QStringLiteral("Кодирование трансляции: программный H.264"));
    }
};

#ifdef QUORLANE_LEAK_CHECK
// The voice dialog's device rows reach the audio server through Qt Multimedia's one PulseAudio
// backend, which leaves one small block of the server library behind (its stack ends inside that
// library, so no narrower rule can name it). The device watcher's own tests keep the full check.
extern "C" const char* __lsan_default_suppressions()
{
    // LeakSanitizer calls this function at run time and drops leaks whose stack matches the
    // pattern. Leaks with no libpulse.so frame are still reported.
    return "leak:libpulse.so\n";
}
#endif

// The class is defined in a .cpp file, so the moc output for its Q_OBJECT has to be included
// below, after the full definition.
QUORLANE_GUI_TEST_MAIN(TestQuorlaneShellDialogs)
#include "tst_quorlane_shell_dialogs.moc"
