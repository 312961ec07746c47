// Volumes, the stored device matching, the classic settings dialog and the exit sound's
// completion rules (driven by a fake effect).
#include "session/pellwick_controller.h"
#include "ui/audio_settings_page.h"
#include "ui/mainwindow.h"
#include "ui/notification_sound.h"

#include "tests/support/classic_form.h"
#include "tests/support/fake_web_host.h"
#include "tests/support/gui_test_main.h"
#include "tests/support/pellwick_controller_test_access.h"
#include "tests/support/temp_folders.h"

#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QSoundEffect>

#include <cmath>
#include <limits>
#include <memory>

using testsupport::TemporaryFolder;

namespace {

// Tests MainWindow by calling its slots, clicking its widgets and reading its fields, and tests
// playUntilDone by feeding it an effect whose state changes only when told to. FakeEffect never
// loads, fails or stops by itself: a scenario sets its status or playing flag, and the emitted
// signal carries control into the completion logic. Every test but twoClicksOneDialog takes its
// rows from the matching _data function. The volume test needs two windows, one after the other on
// the same folder, as the second reads what the first saved.
class FakeEffect : public SoundEffectControl
{
public:
    using SoundEffectControl::SoundEffectControl;
    Status status() const override { return current; }
    bool isPlaying() const override { return playing; }
    void play() override
    {
        ++plays;
        setPlaying(true);
    }
    void setStatus(Status s)
    {
        // The field changes before the signal, so a slot that calls status() from the signal reads
        // the new value. The signal goes out even when the value is unchanged, which lets scenario
        // 2 report Ready twice.
        current = s;
        emit statusChanged();
    }
    void setPlaying(bool on)
    {
        playing = on;
        emit playingChanged();
    }

    Status current = Status::Loading;
    bool playing = false;
    int plays = 0;
};

using Devices = QList<std::pair<QByteArray, QString>>;

} // namespace

// QFETCH and addColumn need the type registered. The alias is required because the comma inside
// std::pair would split the macro's argument, and the macro has to stand outside the anonymous
// namespace.
Q_DECLARE_METATYPE(Devices)

class TestMainWindowAudio : public QObject
{
    Q_OBJECT

    // These windows keep the widget shell as their face: no browser is on offer while they live.
    testsupport::NoBrowserHost noBrowser;

private slots:
    void volumes_data()
    {
        QTest::addColumn<float>("gain");
        QTest::addColumn<int>("percent");
        // 1.006 is 100.6 percent: rounding gives 101 where cutting off would give 100.
        QTest::newRow("1.006") << 1.006f << 101;
        // 0.125 is exact in binary, so this is a true tie: 12.5 becomes 13, where rounding half to
        // even would give 12.
        QTest::newRow("0.125 rounds half away") << 0.125f << 13;
        QTest::newRow("-0.125") << -0.125f << 0;
        QTest::newRow("2.5") << 2.5f << 200;
        // NaN fails every ordered comparison, so a clamp alone need not catch it; the stored
        // percent must still be 0.
        QTest::newRow("NaN") << std::numeric_limits<float>::quiet_NaN() << 0;
        QTest::newRow("+inf") << std::numeric_limits<float>::infinity() << 200;
    }

    // The stored percent is rounded and clamped; the engine gets the gain as it came.
    void volumes()
    {
        QFETCH(float, gain);
        QFETCH(int, percent);
        TemporaryFolder folder;
        auto* controller = PellwickControllerTestAccess::create(false, {});
        // -1 lies outside the 0 to 200 that the rows expect, so a value never read back cannot
        // pass.
        int storedMic = -1;
        int storedOutput = -1;
        {
            MainWindow window(nullptr, controller, false, folder.path());
            QSignalSpy mic(&window, &MainWindow::sendMicVolume);
            QSignalSpy master(&window, &MainWindow::sendMasterVolume);
            window.onMicVolumeChanged(gain);
            window.onOutputVolumeChanged(gain);
            QCOMPARE(window.micVolume, percent);
            QCOMPARE(window.outputVolume, percent);
            QCOMPARE(mic.size(), 1);
            const float sent = mic.first().first().toFloat();
            // NaN is not equal to itself, so that row needs the isnan pair. For 2.5 the signal
            // must carry 2.5 although 200 is stored.
            QVERIFY(sent == gain || (std::isnan(sent) && std::isnan(gain)));
            QCOMPARE(master.size(), 1);
            QVERIFY(window.SaveSettings());
        }
        {
            // The first window is destroyed by now; this one gets the same folder and must come up
            // with the saved percents.
            MainWindow window(nullptr, PellwickControllerTestAccess::create(false, {}), false, folder.path());
            storedMic = window.micVolume;
            storedOutput = window.outputVolume;
        }
        QCOMPARE(storedMic, percent);
        QCOMPARE(storedOutput, percent);
    }

    void storedDeviceMatching_data()
    {
        QTest::addColumn<Devices>("devices");
        QTest::addColumn<QByteArray>("id");
        QTest::addColumn<QString>("description");
        QTest::addColumn<int>("expected");
        // Two entries share a description, so a match by id (index 2) can be told from a match by
        // description, which stops at index 1.
        const Devices list{{"alsa.a", QStringLiteral("Headset")}, {"alsa.b", QStringLiteral("Speakers")},
                           {"alsa.c", QStringLiteral("Speakers")}};
        QTest::newRow("id matches") << list << QByteArray("alsa.c") << QStringLiteral("Speakers") << 2;
        QTest::newRow("id decides over the description") << list << QByteArray("alsa.b") << QStringLiteral("Headset") << 1;
        // Headset is at index 0, but a stored id that is not in the list rules out falling back to
        // the description.
        QTest::newRow("unknown id, known description: nothing") << list << QByteArray("usb.x") << QStringLiteral("Headset")
                                                                << -1;
        QTest::newRow("no id: first with the description") << list << QByteArray() << QStringLiteral("Speakers") << 1;
        QTest::newRow("no id, description case differs") << list << QByteArray() << QStringLiteral("speakers") << -1;
        QTest::newRow("empty list") << Devices() << QByteArray("alsa.a") << QStringLiteral("Headset") << -1;
    }

    void storedDeviceMatching()
    {
        QFETCH(Devices, devices);
        QFETCH(QByteArray, id);
        QFETCH(QString, description);
        QTEST(MainWindow::matchStoredDevice(devices, id, description), "expected");
    }

    void twoClicksOneDialog()
    {
        MainWindow window(nullptr, PellwickControllerTestAccess::create(false, {}), true, QString());
        auto* button = testsupport::classicWidget<QPushButton>(window, QStringLiteral("configurationButton"));
        button->click();
        button->click();
        // Searches the whole child tree, so a second page would be counted even if it were hidden.
        const QList<AudioSettingsPage*> pages = window.findChildren<AudioSettingsPage*>();
        QCOMPARE(pages.size(), 1);
        QCOMPARE(pages.first()->windowTitle(), QStringLiteral("Настройки"));
        QVERIFY(pages.first()->findChild<QPushButton*>(QStringLiteral("streamSettingsButton")));
        // The slider acts on the window at once; nothing is confirmed or closed before the check.
        pages.first()->micSlider->setValue(150);
        QCOMPARE(window.micVolume, 150);
        pages.first()->close();
    }

    void exitCompletion_data()
    {
        QTest::addColumn<int>("scenario");
        QTest::addColumn<int>("plays");
        QTest::newRow("ready at wiring, then the end of playback") << 0 << 1;
        QTest::newRow("error while loading") << 1 << 0;
        QTest::newRow("loads, plays, ends") << 2 << 1;
        QTest::newRow("never reports: the time-out") << 3 << 0;
        QTest::newRow("time-out and end in one turn") << 4 << 1;
        QTest::newRow("failed already at wiring") << 5 << 0;
    }

    void exitCompletion()
    {
        QFETCH(int, scenario);
        QFETCH(int, plays);
        QObject owner;
        auto* effect = new FakeEffect(&owner);
        int done = 0;
        // Set on the field without a signal: the state is reached before wiring, so playUntilDone
        // must read status() itself rather than wait for statusChanged.
        if (scenario == 0)
            effect->current = SoundEffectControl::Status::Ready;
        if (scenario == 5)
            effect->current = SoundEffectControl::Status::Error;
        // The time-out is the real rule's; a short one keeps the test fast.
        const int timeout = scenario == 3 || scenario == 4 ? 50 : 60000;
        playUntilDone(&owner, effect, [&done] { ++done; }, timeout);
        switch (scenario) {
        case 0:
            QCOMPARE(effect->plays, 1);
            QCOMPARE(done, 0);
            effect->setPlaying(false);
            break;
        case 1:
            effect->setStatus(SoundEffectControl::Status::Error);
            break;
        case 2:
            effect->setStatus(SoundEffectControl::Status::Ready);
            QCOMPARE(effect->plays, 1);
            effect->setStatus(SoundEffectControl::Status::Ready); // a second Ready plays nothing more
            effect->setPlaying(false);
            break;
        case 3:
            QTRY_COMPARE_WITH_TIMEOUT(done, 1, 5000);
            break;
        case 4:
            effect->setStatus(SoundEffectControl::Status::Ready);
            // The 50 ms time-out runs out while the effect still plays; the end and the error that
            // follow must not count a second completion.
            QTest::qWait(100); // the time-out has fired by now
            effect->setPlaying(false);
            effect->setStatus(SoundEffectControl::Status::Error);
            break;
        default:
            break;
        }
        QCoreApplication::processEvents();
        QCOMPARE(done, 1);
        QCOMPARE(effect->plays, plays);
        // Everything the run made goes with it; the effect's signals reach nothing any more.
        QTRY_COMPARE_WITH_TIMEOUT(owner.findChildren<QTimer*>().size(), 0, 2000);
        effect->setPlaying(false);
        effect->setStatus(SoundEffectControl::Status::Error);
        QCOMPARE(done, 1);
    }

    void silentExitFinishesOnTheNextTurn_data()
    {
        QTest::addColumn<int>("volume");
        QTest::addColumn<bool>("leave");
        QTest::addColumn<bool>("deafened");
        // Each row has a single cause for silence; the other two settings would let the sound
        // play.
        QTest::newRow("volume 0") << 0 << true << false;
        QTest::newRow("leave sound off") << 50 << false << false;
        QTest::newRow("deafened") << 50 << true << true;
    }

    void silentExitFinishesOnTheNextTurn()
    {
        QFETCH(int, volume);
        QFETCH(bool, leave);
        QFETCH(bool, deafened);
        MainWindow window(nullptr, PellwickControllerTestAccess::create(false, {}), true, QString());
        window.createSoundEffects();
        window.notificationVolume = volume;
        window.leaveNotifications = leave;
        window.controller->setDeafened(deafened);
        bool done = false;
        window.playExitSound([&done] { done = true; });
        // The callback must not run inside playExitSound, so the caller gets control back first;
        // one pass of the event loop then has to deliver it.
        QVERIFY(!done);
        QCoreApplication::processEvents();
        QVERIFY(done);
        QVERIFY(!window.leaveEffect->isPlaying());
    }
};

QUORLANE_GUI_TEST_MAIN(TestMainWindowAudio)
#include "tst_mainwindow_audio.moc"
