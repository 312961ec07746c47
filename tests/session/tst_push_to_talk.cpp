/*
 * Drives push-to-talk through key presses on a clock the tests turn by hand and checks what gets
 * through the capture gate. A Fixture ties PushToTalk, AudioTransmission and AudioGate together:
 * poll() turns the key state into the held and transmitting flags, frameSent() then asks for the
 * decision on one frame of speech, and closing capture raises the gate's generation so that
 * earlier tickets stop passing. A key change takes effect at the next poll, so the order is key or
 * clock first, poll second, check last. Further cases cover key names, the limits of the options
 * and the forced release.
 */
#include "audio/audio_transmission.h"
#include "platform/key_state.h"
#include "session/push_to_talk.h"

#include "tests/support/fake_key_state.h"
#include "tests/support/private_servers.h"
#include "tests/support/test_devices.h"
#include "tests/support/test_main.h"
#include "tests/support/test_signals.h"
#include "tests/support/xtest_keys.h"

#include <QTest>

#include <X11/keysym.h>

#include <functional>
#include <memory>

namespace {

// Who holds the key: a fake table, or XTest on a display of the test's own.
struct KeyDriver
{
    // Called with true to press the key and false to let it go. PushToTalk sees the change at its
    // next poll through keys, so both members must belong to the same keyboard.
    std::function<void(bool down)> set;
    // Not owned: the key state has to outlive the Fixture built on it.
    platform::KeyState* keys = nullptr;
};

// One push-to-talk setup without threads: the test makes both the polls and the capture thread's
// calls. The clock handed to PushToTalk captures this, so a Fixture must stay at the address where
// it was built.
struct Fixture
{
    std::shared_ptr<AudioGate> gate = std::make_shared<AudioGate>();
    AudioTransmission tx;
    // Milliseconds on the test's own clock. Starting above zero keeps a real time apart from the 0
    // that a cleared deadline holds.
    qint64 now = 1000;
    // Declared last so that it is destroyed first, while the tx it points to still exists.
    std::unique_ptr<PushToTalk> ptt;

    explicit Fixture(platform::KeyState* keys)
    {
        // Opened up front, so that a ticket refused later points to a new generation and not to a
        // gate that was never open.
        gate->captureOpen = true;
        tx.gate = gate;
        ptt = std::make_unique<PushToTalk>(&tx, keys, [this] { return now; });
    }
    // Tests compare this before and after a step: one more means that the voice queued until then
    // was voided once.
    quint64 generation()
    {
        std::lock_guard lock(gate->mutex);
        return gate->captureGeneration;
    }
    // What the capture thread does with one frame of speech: whether it is sent, and the ticket
    // it would carry.
    bool frameSent(quint64* ticket = nullptr)
    {
        // The lock order is tx first, then the gate. The tx lock is kept while the ticket is
        // taken, so the decision and the ticket belong to the same moment.
        std::lock_guard lock(tx.mutex);
        // A level of 8000 out of 32768 is about -12 dB, well above the -40 threshold used in the
        // key tests, so a refused frame there is due to the key and not to a quiet signal.
        const AudioTransmission::Decision d = tx.gateFrameLocked(testsupport::constantPcm(8000, 960), now);
        if (ticket) {
            std::lock_guard gateLock(gate->mutex);
            *ticket = gate->ticketLocked(AudioGate::Side::Capture);
        }
        return d.transmit && d.audible;
    }
    // Judges the ticket against the gate as it is now, so the same ticket can pass before a
    // release ends and fail after it.
    bool ticketPasses(quint64 ticket)
    {
        std::lock_guard lock(gate->mutex);
        return gate->passesLocked(AudioGate::Side::Capture, ticket);
    }
    bool held()
    {
        std::lock_guard lock(tx.mutex);
        return tx.pttHeld;
    }
    bool transmitting()
    {
        std::lock_guard lock(tx.mutex);
        return tx.transmitting;
    }
};

} // namespace

class TestPushToTalk : public QObject
{
    Q_OBJECT

    // The whole key cycle against the engine's gate, for either way of holding the key.
    void runKeyCycle(KeyDriver driver)
    {
        // A failed check returns from this helper only and not from the slot that called it, so
        // the slots call it as their last step.
        Fixture f(driver.keys);
        driver.set(true); // already held when push-to-talk becomes possible
        f.ptt->setTransmissionOptions(1, false, -40, QStringLiteral("AltRight"), 200);
        // Five polls, with the clock going from 1000 to 1100, see the key down all along. Without
        // an up state in between nothing arms, however long the key is held.
        for (int i = 0; i < 5; ++i) {
            f.ptt->poll(false);
            f.now += 20;
            QVERIFY2(!f.frameSent(), "a key held before push-to-talk was possible must not open capture");
        }
        // One poll with the key up arms push-to-talk; the press after it is then a fresh one and
        // opens capture at its first poll.
        driver.set(false);
        f.ptt->poll(false);
        QVERIFY(!f.frameSent());
        driver.set(true);
        f.ptt->poll(false);
        QVERIFY(f.held());
        quint64 ticket = 0;
        QVERIFY(f.frameSent(&ticket));
        QVERIFY(f.ticketPasses(ticket));

        // Released: capture stays open for the release time, and the first poll at its end
        // closes it and voids what is still queued.
        driver.set(false);
        f.ptt->poll(false);
        // The clock stands at 1100 here, so a release time of 200 runs to 1300. The poll at 1280
        // still leaves capture open and the one at exactly 1300 closes it: the end itself already
        // counts as over.
        const qint64 releasedAt = f.now;
        f.now = releasedAt + 180;
        f.ptt->poll(false);
        // Takes a new ticket, that of the newest frame that could still be queued when capture
        // closes.
        QVERIFY(f.frameSent(&ticket));
        QVERIFY(f.transmitting());
        f.now = releasedAt + 200;
        const quint64 before = f.generation();
        f.ptt->poll(false);
        QVERIFY(!f.transmitting());
        QCOMPARE(f.generation(), before + 1);
        QVERIFY(!f.ticketPasses(ticket));
        QVERIFY(!f.frameSent());
    }

private slots:
    // A name that is not recognised gives 0. Case matters, and the ranges have no gaps: Digit9 is
    // 48 + 9 = 57, KeyZ is 65 + 25 = 90 and F24 is 111 + 24 = 135, with F0 and F25 just outside.
    void virtualKeyCodes_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("code");
        QTest::newRow("KeyA") << "KeyA" << 65;
        QTest::newRow("KeyZ") << "KeyZ" << 90;
        QTest::newRow("small letter") << "Keya" << 0;
        QTest::newRow("two capitals") << "KeyAB" << 0;
        QTest::newRow("Digit0") << "Digit0" << 48;
        QTest::newRow("Digit9") << "Digit9" << 57;
        QTest::newRow("F1") << "F1" << 112;
        QTest::newRow("F12") << "F12" << 123;
        QTest::newRow("F24") << "F24" << 135;
        QTest::newRow("F0") << "F0" << 0;
        QTest::newRow("F25") << "F25" << 0;
        QTest::newRow("F letter") << "FA" << 0;
        QTest::newRow("F alone") << "F" << 0;
        QTest::newRow("AltRight") << "AltRight" << 165;
        QTest::newRow("altright") << "altright" << 0;
        QTest::newRow("AltLeft") << "AltLeft" << 164;
        QTest::newRow("ControlRight") << "ControlRight" << 163;
        QTest::newRow("ControlLeft") << "ControlLeft" << 162;
        QTest::newRow("ShiftRight") << "ShiftRight" << 161;
        QTest::newRow("ShiftLeft") << "ShiftLeft" << 160;
        QTest::newRow("Space") << "Space" << 32;
        QTest::newRow("CapsLock") << "CapsLock" << 20;
        QTest::newRow("Insert") << "Insert" << 45;
        QTest::newRow("Home") << "Home" << 36;
        QTest::newRow("End") << "End" << 35;
        QTest::newRow("PageUp") << "PageUp" << 33;
        QTest::newRow("PageDown") << "PageDown" << 34;
        QTest::newRow("ArrowLeft") << "ArrowLeft" << 37;
        QTest::newRow("ArrowUp") << "ArrowUp" << 38;
        QTest::newRow("ArrowRight") << "ArrowRight" << 39;
        QTest::newRow("ArrowDown") << "ArrowDown" << 40;
        QTest::newRow("empty") << "" << 0;
        QTest::newRow("unknown") << "Escape" << 0;
        QTest::newRow("suffix") << "SpaceBar" << 0;
    }

    void virtualKeyCodes()
    {
        QFETCH(QString, name);
        QFETCH(int, code);
        QCOMPARE(PushToTalk::pushToTalkVirtualKey(name), code);
    }

    // Every code the names give reaches an X key; the sides of a modifier stay apart.
    void everyKnownKeyHasKeysymsAndSidesStayApart()
    {
        for (int code = 0; code < 256; ++code) {
            // Has to list the same codes as virtualKeyCodes_data. The comparison works both ways:
            // it catches a named key without a keysym and also a keysym for a code that no name
            // gives.
            const bool named = (code >= 'A' && code <= 'Z') || (code >= '0' && code <= '9')
                               || (code >= 112 && code <= 135)
                               || QList<int>{165, 164, 163, 162, 161, 160, 32, 20, 45, 36, 35, 33, 34, 37, 38, 39, 40}
                                      .contains(code);
            QCOMPARE(!platform::keysymsForVirtualKey(code).isEmpty(), named);
        }
        // If one side answered for the other, capture would open on a key the user did not choose.
        QVERIFY(!platform::keysymsForVirtualKey(164).contains(XK_Alt_R));
        QVERIFY(!platform::keysymsForVirtualKey(165).contains(XK_Alt_L));
        QVERIFY(!platform::keysymsForVirtualKey(162).contains(XK_Control_R));
        QVERIFY(!platform::keysymsForVirtualKey(160).contains(XK_Shift_R));
        QVERIFY(platform::keysymsForVirtualKey(112).contains(XK_F1));
        QVERIFY(platform::keysymsForVirtualKey(135).contains(XK_F24));
    }

    // The rows go past both ends of the ranges: a threshold of -100 becomes -80 and 10 becomes 0,
    // a release time of 5000 becomes 1000 and -5 becomes 0. Mode 7 is taken as 1, and an unknown
    // key name falls back to AltRight.
    void transmitOptions_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("autoSensitivity");
        QTest::addColumn<int>("threshold");
        QTest::addColumn<QString>("key");
        QTest::addColumn<int>("release");
        QTest::addColumn<int>("wantMode");
        QTest::addColumn<int>("wantThreshold");
        QTest::addColumn<QString>("wantKey");
        QTest::addColumn<int>("wantRelease");
        QTest::newRow("limits and unknown key") << 1 << true << -100 << "Nope" << 5000 << 1 << -80 << "AltRight" << 1000;
        QTest::newRow("voice activation") << 0 << false << 10 << "KeyB" << -5 << 0 << 0 << "KeyB" << 0;
        QTest::newRow("mode above one") << 7 << false << -30 << "F5" << 300 << 1 << -30 << "F5" << 300;
    }

    void transmitOptions()
    {
        QFETCH(int, mode);
        QFETCH(bool, autoSensitivity);
        QFETCH(int, threshold);
        QFETCH(QString, key);
        QFETCH(int, release);
        testsupport::FakeKeyState keys;
        Fixture f(&keys);
        // The running state is set to values a reset would not leave, so the checks below prove
        // that the call itself cleared it, in voice activation as well.
        f.tx.noiseFloorDb = -20.0;
        f.tx.pttHeld = true;
        f.tx.transmitting = true;
        f.tx.pttReleaseDeadlineMs = 99;
        f.tx.hangoverDeadlineMs = 99;
        f.ptt->pttArmed = true;
        const quint64 before = f.generation();
        f.ptt->setTransmissionOptions(mode, autoSensitivity, threshold, key, release);

        QTEST(f.ptt->transmissionMode, "wantMode");
        QTEST(f.ptt->pttKey, "wantKey");
        QVERIFY(!f.ptt->pttArmed);
        // The mode is held in both objects, and the two must agree.
        QCOMPARE(f.tx.transmissionMode, f.ptt->transmissionMode);
        QTEST(f.tx.voiceThreshold, "wantThreshold");
        QTEST(f.tx.pttRelease, "wantRelease");
        QCOMPARE(f.tx.autoSensitivity, autoSensitivity);
        QVERIFY(f.tx.gatingEnabled);
        QVERIFY(f.tx.resetEncoderPending);
        QCOMPARE(f.tx.noiseFloorDb, -60.0);
        QVERIFY(!f.tx.pttHeld);
        QVERIFY(!f.tx.transmitting);
        QCOMPARE(f.tx.pttReleaseDeadlineMs, 0);
        QCOMPARE(f.tx.hangoverDeadlineMs, 0);
        // New options void what was queued under the old ones, and they do so exactly once.
        QCOMPARE(f.generation(), before + 1);
    }

    void keyCycleWithFakeKeys()
    {
        testsupport::FakeKeyState keys;
        // 165 is the code of the AltRight that runKeyCycle sets as its key; with another code the
        // cycle would never see a press.
        runKeyCycle({[&keys](bool down) {
                         if (down)
                             keys.down.insert(165);
                         else
                             keys.down.remove(165);
                     },
                     &keys});
    }

    // The same cycle with the real key-state backend: the key is injected into an X server.
    void keyCycleWithInjectedKeys()
    {
        testsupport::PrivateDisplay display;
        QUORLANE_REQUIRE_DEVICE(display.start(false), QStringLiteral("Xvfb"));
        const QByteArray saved = qgetenv("DISPLAY");
        // The key state is created while DISPLAY names the private server, and the variable is put
        // back right away so that the rest of the process keeps its own display.
        qputenv("DISPLAY", display.name().toLatin1());
        const std::unique_ptr<platform::KeyState> keys = platform::createKeyState();
        qputenv("DISPLAY", saved);
        testsupport::XTestKey xtest(display.name(), XK_Alt_R);
        QVERIFY(xtest.usable());

        // The left key is another key.
        xtest.set(true);
        // Checked ahead of the cycle, so that an injection that does not arrive shows up here and
        // not as a push-to-talk failure.
        QVERIFY(keys->isKeyDown(165));
        QVERIFY(!keys->isKeyDown(164));
        xtest.set(false);
        QVERIFY(!keys->isKeyDown(165));

        runKeyCycle({[&xtest](bool down) { xtest.set(down); }, keys.get()});
    }

    // Muted, deafened, disconnected, the voice monitor (all "blocked" to the poll) and the
    // page's voice settings: each poll forces the key up and voids queued voice; afterwards a
    // key still held does nothing until it is pressed again.
    void forcedRelease_data()
    {
        QTest::addColumn<bool>("suppress");
        QTest::newRow("blocked") << false;
        QTest::newRow("suppressed") << true;
    }

    void forcedRelease()
    {
        QFETCH(bool, suppress);
        testsupport::FakeKeyState keys;
        Fixture f(&keys);
        f.ptt->setTransmissionOptions(1, false, -40, QStringLiteral("ControlLeft"), 200);
        // A poll with the key up has to come first, since a key that is already down does not arm.
        f.ptt->poll(false);
        keys.down.insert(162);
        f.ptt->poll(false);
        quint64 ticket = 0;
        QVERIFY(f.frameSent(&ticket));

        if (suppress)
            f.ptt->suppressPushToTalk(true);
        for (int i = 0; i < 3; ++i) {
            // Read anew in each round, because a forced poll raises the generation every time and
            // not just the first, which voids voice queued between two polls too. The blocked row
            // passes true to the poll; the suppressed row passes false and relies on the flag.
            const quint64 before = f.generation();
            f.ptt->poll(!suppress);
            QCOMPARE(f.generation(), before + 1);
            QVERIFY(!f.held());
            QVERIFY(!f.ptt->pttArmed);
            f.now += 20;
        }
        QVERIFY(!f.ticketPasses(ticket));
        QVERIFY(!f.frameSent());

        if (suppress)
            f.ptt->suppressPushToTalk(false);
        f.ptt->poll(false);
        // 300 is beyond the release time of 200, so the refusal below does not depend on a release
        // still running.
        f.now += 300;
        f.ptt->poll(false);
        QVERIFY2(!f.frameSent(), "the key held through the forced release must be pressed again");
        keys.down.clear();
        f.ptt->poll(false);
        keys.down.insert(162);
        f.ptt->poll(false);
        QVERIFY(f.frameSent());
    }

    void suppressionInVoiceActivationTouchesOnlyTheFlags()
    {
        testsupport::FakeKeyState keys;
        Fixture f(&keys);
        f.ptt->setTransmissionOptions(0, true, -40, QStringLiteral("AltRight"), 200);
        f.ptt->pttArmed = true;
        // Plays speech under way in voice activation: suppression must neither stop it nor void
        // its queued frames.
        f.tx.transmitting = true;
        const quint64 before = f.generation();
        f.ptt->suppressPushToTalk(true);
        QVERIFY(f.ptt->pttSuppressed);
        QVERIFY(!f.ptt->pttArmed);
        QVERIFY(f.tx.transmitting);
        QCOMPARE(f.generation(), before);
        // The poll does nothing at all outside push-to-talk, also when blocked.
        f.ptt->poll(true);
        QCOMPARE(f.generation(), before);
    }

    void unknownKeyNeverHolds()
    {
        testsupport::FakeKeyState keys;
        // 0 is what an unknown name gives. The fake reports it as down, so the test fails if the
        // poll looks that code up and trusts the answer.
        keys.down.insert(0);
        Fixture f(&keys);
        f.ptt->setTransmissionOptions(1, false, -40, QStringLiteral("AltRight"), 0);
        // Written straight to the field, because setTransmissionOptions would replace the unknown
        // name with AltRight.
        f.ptt->pttKey = QStringLiteral("Mystery");
        f.ptt->poll(false);
        // Polled twice, because arming and holding take a poll each.
        f.ptt->poll(false);
        QVERIFY(!f.held());
    }
};

QUORLANE_GUILESS_TEST_MAIN(TestPushToTalk)
#include "tst_push_to_talk.moc"
