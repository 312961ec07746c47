#include "audio/audio_pcm_mixer.h"
#include "audio/audio_player_v2.h"
#include "audio/audio_resampler.h"
#include "audio/voice_pcm_format.h"

#include "tests/support/device_test_main.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_devices.h"
#include "tests/support/test_signals.h"

#include <QSignalSpy>
#include <QTest>

#include <QAudioSink>
#include <QAudioSource>
#include <QMediaDevices>
#include <QPointer>
#include <QTimer>

using namespace testsupport;

namespace {

const QString StartPrefix = QStringLiteral("[void Audio_Player_V2::startSink()] — ");

QAudioDevice findInput(const QString& id)
{
    for (const QAudioDevice& d : QMediaDevices::audioInputs())
        if (QString::fromUtf8(d.id()) == id || d.description() == QStringLiteral("VirtualMic"))
            return d;
    return {};
}

} // namespace

class TestAudioPlayerV2 : public QObject
{
    Q_OBJECT

    bool haveOutput() const { return !QMediaDevices::defaultAudioOutput().isNull(); }

private slots:
    void noDeviceOpensNothing()
    {
        LogCapture log;
        Audio_Player_V2 player;
        QSignalSpy changed(&player, &Audio_Player_V2::Output_Device_Changed);
        QSignalSpy format(&player, &Audio_Player_V2::Audio_Format_Changed);
        player.Set_Output_Device(QAudioDevice());
        QCOMPARE(changed.size(), 1);
        player.Start_Playback();
        QVERIFY(!player.Is_Sink_Active());
        QCOMPARE(format.size(), 0);
        QVERIFY(log.contains(StartPrefix + QStringLiteral("ERROR: No audio output device available")));
        player.onAudioPacketReceived(QByteArray(1920, '\1')); // no sink: dropped silently
    }

    void opensAnnouncesAndFollowsRequests()
    {
        QUORLANE_REQUIRE_DEVICE(haveOutput(), QStringLiteral("default audio output"));
        LogCapture log;
        Audio_Player_V2 player;
        QSignalSpy format(&player, &Audio_Player_V2::Audio_Format_Changed);

        // Frames before Start_Playback are dropped without a trace.
        player.onAudioPacketReceived(QByteArray());
        player.onAudioPacketReceived(QByteArray(1920, '\1'));
        QVERIFY(log.messages().isEmpty());

        // Muted: the request is remembered, nothing opens until unmuted.
        player.Set_Muted(true);
        player.Start_Playback();
        QVERIFY(!player.Is_Sink_Active());
        QCOMPARE(format.size(), 0);
        player.Set_Muted(false);
        QVERIFY(player.Is_Sink_Active());
        QCOMPARE(format.size(), 1);

        // The announced format is the sink's own: the null sink runs at 48 kHz stereo.
        const QAudioFormat announced = format.first().first().value<QAudioFormat>();
        QCOMPARE(announced, player.Playback_Format());
        QCOMPARE(announced.sampleRate(), 48000);
        QCOMPARE(announced.channelCount(), 2);
        QVERIFY(log.contains(StartPrefix + QStringLiteral("Output device: ") + player.Output_Device().description()));
        QVERIFY(log.contains(StartPrefix + QStringLiteral("Output device started playback successfully")));
        QVERIFY(log.contains(StartPrefix + QStringLiteral("audio fromat: %1, rate -- 48000, channels-- 2, bytePerSample -- ")
                                               .arg(int(announced.sampleFormat()))));

        player.Start_Playback(); // already open
        QCOMPARE(format.size(), 1);

        log.clear();
        player.onAudioPacketReceived(QByteArray());
        QVERIFY(log.contains(QStringLiteral("[void Audio_Player_V2::onAudioPacketReceived(const QByteArray&)] - data.isEmpty()")));

        // Write traces: one pair at the 1501st write, then every 1500 writes (what the full sink
        // buffer does not take is lost, so these writes return at once).
        const QString writePrefix = QStringLiteral("[void Audio_Player_V2::onAudioPacketReceived(const QByteArray&)] - ");
        const QByteArray silence(1920, '\0');
        for (int i = 0; i < 1500; ++i)
            player.onAudioPacketReceived(silence);
        QCOMPARE(log.count(QStringLiteral("try write")) + log.count(QStringLiteral("bytesWritten")), 0);
        player.onAudioPacketReceived(silence);
        QCOMPARE(log.count(writePrefix + QStringLiteral("try write data size 1920, buffer free: ")), 1);
        QCOMPARE(log.count(writePrefix + QStringLiteral("bytesWritten ")), 1);
        for (int i = 0; i < 1500; ++i)
            player.onAudioPacketReceived(silence);
        QCOMPARE(log.count(QStringLiteral("try write")), 2);

        // A device switch passes through closed: the change is announced before the new format.
        QList<QString> order;
        connect(&player, &Audio_Player_V2::Output_Device_Changed, this, [&order] { order << QStringLiteral("device"); });
        connect(&player, &Audio_Player_V2::Audio_Format_Changed, this, [&order] { order << QStringLiteral("format"); });
        player.Set_Output_Device(QMediaDevices::defaultAudioOutput());
        QCOMPARE(order, (QList<QString>{QStringLiteral("device"), QStringLiteral("format")}));
        QVERIFY(player.Is_Sink_Active());

        player.Stop_Playback();
        QVERIFY(!player.Is_Sink_Active());
        order.clear();
        player.Set_Output_Device(QMediaDevices::defaultAudioOutput());
        QCOMPARE(order, QList<QString>{QStringLiteral("device")}); // switched silently, nothing opened
        QVERIFY(!player.Is_Sink_Active());
    }

    // Stopped from the event loop, as the room's music stops when a state message arrives, and
    // destroyed before the event loop turns again: the retired sink's deleteLater is still due
    // when the player deletes it, and Qt 6.4's sink runs the event loop in its destructor, which
    // must not deliver that deleteLater to the sink it is destroying.
    void destroyedWithARetiredSinkStillDue()
    {
        QUORLANE_REQUIRE_DEVICE(haveOutput(), QStringLiteral("default audio output"));
        auto* player = new Audio_Player_V2;
        player->Start_Playback();
        QVERIFY(player->Is_Sink_Active());
        QPointer<QAudioSink> sink = player->findChild<QAudioSink*>();
        QVERIFY(sink);
        QMetaObject::invokeMethod(player, &Audio_Player_V2::Stop_Playback, Qt::QueuedConnection);
        QCoreApplication::sendPostedEvents(player, QEvent::MetaCall);
        QVERIFY(!player->Is_Sink_Active());
        QVERIFY(sink);
        delete player;
        QVERIFY(!sink);
    }

    // A 440 Hz tone mixed and converted like the voice chain does it, played on the null sink and
    // recorded back from its monitor.
    void mixedToneIsHeardOnTheSinkMonitor()
    {
        QUORLANE_REQUIRE_DEVICE(haveOutput(), QStringLiteral("default audio output"));
        const QAudioDevice mic = findInput(QStringLiteral("vmic"));
        QUORLANE_REQUIRE_DEVICE(!mic.isNull(), QStringLiteral("vmic monitor source"));

        const QAudioFormat voice = voicePcmFormat();

        QAudioSource source(mic, voice);
        QIODevice* recorder = source.start();
        QVERIFY(recorder);
        QByteArray recorded;
        QObject scope; // the source stops after `recorded` is gone and may signal while it does
        connect(recorder, &QIODevice::readyRead, &scope, [&] { recorded += recorder->readAll(); });

        Audio_Pcm_Mixer mixer;
        Audio_Player_V2 player;
        Audio_Resampler converter(voice, player.Playback_Format());
        connect(&mixer, &Audio_Pcm_Mixer::Mixed_Ready, &converter, &Audio_Resampler::Resample);
        connect(&converter, &Audio_Resampler::Resampled_Ready, &player, &Audio_Player_V2::onAudioPacketReceived);
        connect(&player, &Audio_Player_V2::Audio_Format_Changed, &converter, &Audio_Resampler::onAudioFormatChanged);
        player.Start_Playback();
        QVERIFY(player.Is_Sink_Active());
        QVERIFY(converter.isInitialized());

        // Two senders whose halves add up to the tone.
        qint64 sample = 0;
        QTimer feeder;
        feeder.setTimerType(Qt::PreciseTimer);
        connect(&feeder, &QTimer::timeout, this, [&] {
            const QByteArray half = sinePcm(440, 5000, 960, sample);
            mixer.Push_Frame(QStringLiteral("a"), half);
            mixer.Push_Frame(QStringLiteral("b"), half);
            sample += 960;
        });
        feeder.start(20);
        mixer.Start();

        // Wait until about a second of the tone came back.
        auto toneSamples = [&recorded] {
            const QVector<qint16> all = samplesOf(recorded);
            QVector<qint16> loud;
            for (qsizetype i = 0; i + 480 <= all.size(); i += 480) {
                double e = 0;
                for (qsizetype k = i; k < i + 480; ++k)
                    e += double(all[k]) * all[k];
                if (e / 480 > 1000.0 * 1000.0)
                    loud += all.mid(i, 480);
            }
            return loud;
        };
        QTRY_VERIFY_WITH_TIMEOUT(toneSamples().size() >= 48000, 15000);
        feeder.stop();
        mixer.Stop();
        player.Stop_Playback();
        source.stop();

        // Measured block by block: on a busy machine the sink underruns now and then, and the
        // tone resumes with another phase after each gap.
        const QVector<qint16> tone = toneSamples();
        const double dominant = steadyDominantFrequency(tone, 200, 2000);
        QVERIFY2(qAbs(dominant - 440) <= 2, qPrintable(QString::number(dominant)));
        const double amplitude = steadyToneAmplitude(tone, dominant);
        QVERIFY2(amplitude > 5000 && amplitude < 14000, qPrintable(QString::number(amplitude)));
    }
};

QUORLANE_DEVICE_TEST_MAIN(TestAudioPlayerV2)
#include "tst_audio_player_v2.moc"
