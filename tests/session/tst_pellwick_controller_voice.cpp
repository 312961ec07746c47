// Two clients in one room, each with a microphone and a speaker of its own, talking through the
// fake server on loopback. Speech played into one microphone must come out of the other client's
// speaker only, and each way of ending the flow must end it at once: nothing stamped before the
// change is sent afterwards, and nothing received before it is played afterwards.
#include "audio/audio_manager.h"
#include "audio/audio_receiver_hub.h"
#include "session/pellwick_controller.h"
#include "session/udp_wrapper.h"

#include "tests/support/device_test_main.h"
#include "tests/support/fake_udp_server.h"
#include "tests/support/pellwick_controller_test_access.h"
#include "tests/support/test_devices.h"
#include "tests/support/voice_rig.h"

#include <QSignalSpy>
#include <QTest>

#include <QMutex>
#include <QScopeGuard>

#include <memory>

using namespace testsupport;
using Access = PellwickControllerTestAccess;

namespace {

constexpr double Heard = 0.01;     // RMS of speech that arrived (about -40 dBFS)
constexpr double Silent = 0.002;   // RMS of nothing at all (about -54 dBFS)
constexpr qint64 DeviceGraceMs = 300; // what the output device had already taken may still play

// One client: a controller with real devices and a tap on what its voice mixer produces.
struct Client
{
    QString name;
    mutable QMutex mutex;
    QList<QPair<qint64, double>> mixes; // time on the test clock, RMS
    // Declared last, so it goes first: its voice mixer writes the members above until then.
    std::unique_ptr<Pellwick_Controller> controller;

    Pellwick_Controller& c() { return *controller; }
    Audio_Manager* engine() { return Access::audioManager(*controller); }

    void create(const QElapsedTimer& clock, const FakeUdpServer& server, const QByteArray& mic,
                const QByteArray& speaker)
    {
        controller = std::make_unique<Pellwick_Controller>(nullptr, true);
        controller->setServer(server.address(), server.port());
        emit controller->ChangeMicRequest(audioInputById(mic));
        emit controller->ChangeHeadphRequest(audioOutputById(speaker));
        QObject::connect(engine()->voiceHub, &Audio_Receiver_Hub::Mixed_Pcm_Ready, engine()->voiceHub,
                         [this, &clock](const QByteArray& pcm) {
                             QMutexLocker lock(&mutex);
                             mixes.append({clock.elapsed(), rmsOf(pcm)});
                         },
                         Qt::DirectConnection);
    }

    // Loudest mixed frame after `fromMs`, and how many frames were mixed.
    QPair<double, int> mixedSince(qint64 fromMs) const
    {
        QMutexLocker lock(&mutex);
        double loudest = 0;
        int frames = 0;
        for (const auto& [at, rms] : mixes)
            if (at > fromMs) {
                loudest = qMax(loudest, rms);
                ++frames;
            }
        return {loudest, frames};
    }

    // When the mixer last produced anything audible (-1: never).
    qint64 lastSoundMs() const
    {
        QMutexLocker lock(&mutex);
        for (auto it = mixes.crbegin(); it != mixes.crend(); ++it)
            if (it->second >= Silent)
                return it->first;
        return -1;
    }

    // Every change sent so far has reached the engine's threads.
    void settle()
    {
        Audio_Manager* manager = engine();
        QMetaObject::invokeMethod(manager, [] {}, Qt::BlockingQueuedConnection);
        QMetaObject::invokeMethod(manager->voiceHub, [] {}, Qt::BlockingQueuedConnection);
        Access::onNetworkThread(*controller, [](Udp_Wrapper&) {});
    }
};

} // namespace

class TestPellwickControllerVoice : public QObject
{
    Q_OBJECT

    QElapsedTimer clock;
    FakeUdpServer server;
    Client a;
    Client b;
    TwoVoices voices{clock};
    std::unique_ptr<SourceRecorder> mouthsHeard; // what the two microphones are fed, for failures
    bool ready = false;

    bool connectClient(Client& client)
    {
        QSignalSpy approved(client.controller.get(), &Pellwick_Controller::ConnectionApproved);
        client.c().onConnectionRequest(client.name);
        return approved.wait(10000);
    }

    // The listener's mixer and its speaker both carry speech within a few seconds.
    bool hears(Client& listener, SourceRecorder& ear)
    {
        const bool heard = QTest::qWaitFor([&] {
            const qint64 now = clock.elapsed();
            // The newest 300 ms recorded: PipeWire drops samples of a monitor under load, which
            // would move a window on the clock past what was recorded.
            return listener.mixedSince(now - 200).first > Heard && rmsOf(ear.latest(0, 300), 2) > Heard;
        }, 10000);
        if (!heard)
            qWarning("connects %d, sessions ann %s, bob %s", server.countOf(QStringLiteral("connect")),
                     qPrintable(server.members.value(a.name).session), qPrintable(server.members.value(b.name).session));
        if (!heard)
            qWarning("%s hears nothing: mixer %.4f over %d frames, speaker %.4f, %lld samples recorded; voice "
                     "sent by ann %d, by bob %d; mouths %.4f %.4f; senders mixed %d, datagrams to it %d",
                     qPrintable(listener.name), listener.mixedSince(clock.elapsed() - 200).first,
                     listener.mixedSince(clock.elapsed() - 200).second, rmsOf(ear.latest(0, 300), 2),
                     ear.framesRecorded(), voiceFrom(a.name), voiceFrom(b.name),
                     rmsOf(mouthsHeard->latest(0, 300), 2, 0), rmsOf(mouthsHeard->latest(0, 300), 2, 1),
                     listener.engine()->voiceHub->Sender_Count(), server.sentTo(server.members.value(listener.name).port));
        return heard;
    }

    int voiceFrom(const QString& name) const
    {
        int count = 0;
        for (const FakeUdpServer::Received& r : server.receivedOfType(QStringLiteral("voice")))
            count += r.message.value(QStringLiteral("nickname")).toString() == name ? 1 : 0;
        return count;
    }

    // After a change and its settle(): what the speaker had sent before is in the server's socket
    // by now; once that is read, the speaker sends no more voice.
    void verifySendsNothingMore(const QString& name)
    {
        QVERIFY(QTest::qWaitFor([&] { return !server.hasPendingDatagrams(); }, 10000));
        const int before = voiceFrom(name);
        QTest::qWait(600);
        QCOMPARE(voiceFrom(name), before);
    }

    // After a change that ends what a speaker sends: what was sent before it may still play out of
    // the listener's jitter buffer and mixer queue (longer on a busy machine), then the mixer falls
    // silent and stays so, and once what the output device had taken is played, so does its speaker.
    void verifyFallsSilent(Client& listener, SourceRecorder& ear, qint64 changed)
    {
        QVERIFY(QTest::qWaitFor([&] { return listener.mixedSince(clock.elapsed() - 300).first < Silent; }, 10000));
        const qint64 quiet = qMax(changed, listener.lastSoundMs());
        QVERIFY(QTest::qWaitFor([&] { return clock.elapsed() > quiet + DeviceGraceMs + 500; }, 5000));
        QVERIFY2(listener.mixedSince(quiet).first < Silent, qPrintable(QString::number(listener.mixedSince(quiet).first)));
        const double heard = ear.rmsBetween(quiet + DeviceGraceMs, clock.elapsed());
        QVERIFY2(heard < Silent, qPrintable(QString::number(heard)));
    }

private slots:
    void initTestCase()
    {
        QUORLANE_REQUIRE_DEVICE(TwoVoices::devicesPresent(), QStringLiteral("the A and B microphones and speakers"));
        clock.start();
        QVERIFY(server.start());
        a.name = QStringLiteral("ann");
        b.name = QStringLiteral("bob");
        a.create(clock, server, "amic", "asink");
        b.create(clock, server, "bmic", "bsink");

        QVERIFY(voices.start());
        mouthsHeard = std::make_unique<SourceRecorder>(QStringLiteral("msink.monitor"), 2, clock);
        QVERIFY(mouthsHeard->start());

        QVERIFY(connectClient(a));
        QVERIFY(connectClient(b));
        ready = true;
    }

    void init()
    {
        if (!ready)
            QSKIP("no devices");
        voices.aSpeaks = false;
        voices.bSpeaks = false;
    }

    void speechReachesTheOtherSpeakerOnly()
    {
        voices.aSpeaks = true;
        QVERIFY(hears(b, voices.bEar()));
        const qint64 now = clock.elapsed();
        QTest::qWait(500);
        // A hears nothing of itself: neither its mixer nor its speaker.
        QVERIFY2(a.mixedSince(now).first < Silent, qPrintable(QString::number(a.mixedSince(now).first)));
        QVERIFY2(voices.aEar().rmsBetween(now, clock.elapsed()) < Silent,
                 qPrintable(QString::number(voices.aEar().rmsBetween(now, clock.elapsed()))));
    }

    // The listener's mute of the speaker, done the way the windows do it: the protocol object drops
    // the member's voice and the member's gain becomes 0 in the mixer.
    void listenersMuteOfTheSpeakerSilencesItAtOnce()
    {
        voices.aSpeaks = true;
        QVERIFY(hears(b, voices.bEar()));
        emit b.c().MuteUserRequest(a.name);
        b.c().onSetUserVolume(a.name, 0.0f);
        // Unmuted however this ends: the tests after this one listen to A as well.
        auto unmute = qScopeGuard([&] {
            emit b.c().MuteUserRequest(a.name);
            b.c().onSetUserVolume(a.name, 1.0f);
        });
        b.settle();
        const qint64 changed = clock.elapsed();
        // The mixer goes on (silence of A, not no mixing) for 800 ms and 20 frames at least; a
        // busy machine may take longer for the frames.
        QVERIFY(QTest::qWaitFor([&] { return clock.elapsed() >= changed + 800 && b.mixedSince(changed).second > 20; },
                                10000));
        const QPair<double, int> mixed = b.mixedSince(changed);
        QVERIFY2(mixed.first < Silent, qPrintable(QString::number(mixed.first)));
        QVERIFY(voices.bEar().rmsBetween(changed + DeviceGraceMs, clock.elapsed()) < Silent);

        unmute.dismiss();
        emit b.c().MuteUserRequest(a.name);
        b.c().onSetUserVolume(a.name, 1.0f);
        QVERIFY(hears(b, voices.bEar()));
    }

    void speakersMuteStopsSending()
    {
        voices.aSpeaks = true;
        QVERIFY(hears(b, voices.bEar()));
        a.c().setMicMuted(true);
        a.settle();
        const qint64 changed = clock.elapsed();
        verifySendsNothingMore(a.name);
        verifyFallsSilent(b, voices.bEar(), changed);
        a.c().setMicMuted(false);
        QVERIFY(hears(b, voices.bEar()));
    }

    // Deafened, the client plays nothing it had received and sends nothing either.
    void speakersDeafenStopsPlayingAndSending()
    {
        voices.bSpeaks = true;
        QVERIFY(hears(a, voices.aEar()));
        a.c().setDeafened(true);
        a.settle();
        const qint64 changed = clock.elapsed();
        verifySendsNothingMore(a.name);
        QCOMPARE(a.mixedSince(changed).second, 0); // the mixer no longer runs
        QVERIFY(voices.aEar().rmsBetween(changed + DeviceGraceMs, clock.elapsed()) < Silent);
        a.c().setDeafened(false);
        QVERIFY(hears(a, voices.aEar()));
    }

    void disconnectStopsTheFlow()
    {
        voices.aSpeaks = true;
        QVERIFY(hears(b, voices.bEar()));
        a.c().onDisconnectRequest();
        a.settle();
        const qint64 changed = clock.elapsed();
        verifySendsNothingMore(a.name);
        verifyFallsSilent(b, voices.bEar(), changed);
        QVERIFY(connectClient(a));
        QVERIFY(hears(b, voices.bEar()));
    }

    // A room switch as the main window makes it: the next room named in the goodbye, a disconnect,
    // the new room, a new connection. The other room hears nothing more.
    void roomSwitchStopsTheFlow()
    {
        voices.aSpeaks = true;
        QVERIFY(hears(b, voices.bEar()));
        a.c().prepareRoomSwitch(QStringLiteral("attic"));
        a.c().onDisconnectRequest();
        a.settle();
        const qint64 changed = clock.elapsed();
        a.c().setRoom(QStringLiteral("attic"));
        QVERIFY(connectClient(a));
        QCOMPARE(server.members.value(a.name).room, QStringLiteral("attic"));
        const int sentInTheNewRoom = voiceFrom(a.name);
        verifyFallsSilent(b, voices.bEar(), changed);
        // Still talking, elsewhere (the new capture may take a moment on a busy server).
        QVERIFY2(QTest::qWaitFor([&] { return voiceFrom(a.name) > sentInTheNewRoom; }, 10000),
                 qPrintable(QStringLiteral("mouths %1 (%2 samples recorded, at %3 ms), feeder: %4")
                                .arg(rmsOf(mouthsHeard->latest(0, 300), 2, 0))
                                .arg(mouthsHeard->framesRecorded())
                                .arg(clock.elapsed())
                                .arg(voices.describe())));
    }

    void cleanupTestCase()
    {
        voices.aSpeaks = false;
        voices.bSpeaks = false;
        a.controller.reset();
        b.controller.reset();
        voices.stop();
    }
};

QUORLANE_DEVICE_TEST_MAIN(TestPellwickControllerVoice)
#include "tst_pellwick_controller_voice.moc"
