/*
 * Feeds real Opus packets, encoded by the helpers below, into an Audio_Player and checks what
 * comes out: statistics, jitter buffer contents, signals, converted PCM and exact log lines. Most
 * player tests run without an output device, so packets pile up in the buffer where they can be
 * counted and compared. Time comes from the member `now`, which the player reads through a
 * callback; a test moves the player's clock by changing it. The playback test at the end needs a
 * virtual sink and a running event loop, because there the buffer has to drain.
 */
#include "audio/audio_player.h"

#include "tests/support/device_test_main.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_devices.h"
#include "tests/support/test_signals.h"

#include <QSignalSpy>
#include <QTest>

#include <QMediaDevices>

#include <opus/opus.h>

#include <cmath>

using namespace testsupport;

namespace {

// `count` Opus packets of 20 ms of a 300 Hz tone at `rate` with `channels`.
QList<QByteArray> opusPackets(int count, int rate = 48000, int channels = 1)
{
    int error = OPUS_OK;
    OpusEncoder* encoder = opus_encoder_create(rate, channels, OPUS_APPLICATION_AUDIO, &error);
    // A fiftieth of a second, counted per channel: 960 samples at 48000 Hz, 160 at 8000 Hz. The
    // PCM buffer holds this many for each channel, interleaved.
    const int frame = rate / 50;
    QList<QByteArray> packets;
    QVector<qint16> pcm(frame * channels);
    for (int p = 0; p < count; ++p) {
        // The phase runs on from p * frame + i, so the tone continues across packet borders
        // instead of restarting in each one. Both channels of a stereo packet carry the same
        // sample.
        for (int i = 0; i < frame; ++i)
            for (int c = 0; c < channels; ++c)
                pcm[i * channels + c] = qint16(8000 * std::sin(2 * M_PI * 300 * double(p * frame + i) / rate));
        unsigned char out[1500];
        // Opus wants the frame size in samples per channel, not the length of the interleaved
        // buffer. It returns the encoded length in bytes, and only that much of `out` goes into
        // the packet.
        const int bytes = opus_encode(encoder, pcm.constData(), frame, out, sizeof out);
        packets.append(QByteArray(reinterpret_cast<const char*>(out), bytes));
    }
    opus_encoder_destroy(encoder);
    return packets;
}

QAudioFormat formatOf(int rate, int channels, QAudioFormat::SampleFormat sampleFormat)
{
    QAudioFormat format;
    format.setSampleRate(rate);
    format.setChannelCount(channels);
    format.setSampleFormat(sampleFormat);
    return format;
}

// Appends each value's raw memory, so the result has the machine's byte order. Callers name T
// explicitly because plain integer literals would otherwise be deduced as int and take four bytes
// each.
template <typename T>
QByteArray bytesOf(std::initializer_list<T> values)
{
    QByteArray bytes;
    for (T value : values)
        bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
    return bytes;
}

} // namespace

// Qt Test runs the private slots as tests, with a slot ending in _data supplying the rows for its
// namesake. One object serves them all, so a member changed by one test keeps its value in the
// next.
class TestAudioPlayer : public QObject
{
    Q_OBJECT

    std::unique_ptr<LogCapture> log;
    // Milliseconds. Nothing resets it between tests or rows, so expectations have to be relative
    // to its current value, never to this starting number.
    qint64 now = 1700000000000;

    // A player on a fake wall clock and without an output device: it buffers and never plays.
    void makeQuiet(Audio_Player& player)
    {
        // The callback reads the member at each call, so a later change to `now` takes effect
        // without setting the clock again. It captures the test object, which outlives the players
        // local to each test.
        player.setClock([this] { return now; });
        player.SetOutputDevice(QAudioDevice());
    }

    // Lists the sender timestamps from the front of the buffer to its back, so a comparison checks
    // the order as well as the content.
    static QList<qint64> bufferedTimestamps(const Audio_Player& player)
    {
        QList<qint64> stamps;
        for (const DecodedPacket& packet : player.jitterBuffer)
            stamps.append(packet.info.timestamp);
        return stamps;
    }

private slots:
    // Runs before every test and every data row, so log counts start from zero each time. The
    // matching cleanup ends the capture before the next one is made.
    void init() { log = std::make_unique<LogCapture>(); }
    void cleanup() { log.reset(); }

    void sequenceGapsAndLatePackets_data()
    {
        QTest::addColumn<uint>("first");
        QTest::addColumn<uint>("second");
        QTest::addColumn<int>("lost");
        QTest::addColumn<QString>("line");
        // After 5 the next number due is 6, so 6, 7 and 8 are missing: three packets.
        QTest::newRow("three missing") << 5u << 9u << 3 << "Lost 3 packets";
        QTest::newRow("late packet") << 9u << 7u << 0 << "Out of order packet: expected 10, got 7";
        // 4294967295 + 1 wraps to 0 in 32 bits, so 0 is exactly the number due. The empty line
        // means that neither message may appear.
        QTest::newRow("counter wraps") << 4294967295u << 0u << 0 << "";
        // Compared in serial order: not four billion lost packets.
        QTest::newRow("late across the wrap") << 2u << 4294967290u << 0 << "Out of order packet: expected 3, got 4294967290";
        // The number due is 4294967295, so 4294967295, 0 and 1 are missing.
        QTest::newRow("gap across the wrap") << 4294967294u << 2u << 3 << "Lost 3 packets";
    }

    void sequenceGapsAndLatePackets()
    {
        QFETCH(uint, first);
        QFETCH(uint, second);
        QFETCH(int, lost);
        QFETCH(QString, line);
        Audio_Player player;
        makeQuiet(player);
        const QList<QByteArray> packets = opusPackets(2);
        player.onAudioPacketReceived(packets[0], 48000, 1, 64000, first, now);
        // Forgets what the first packet logged, so the counts below belong to the second packet
        // alone.
        log->clear();
        player.onAudioPacketReceived(packets[1], 48000, 1, 64000, second, now + 20);
        QCOMPARE(player.GetStats().packetsLost, lost);
        // A late packet still counts as received, and it does not count as lost.
        QCOMPARE(player.GetStats().packetsReceived, 2);
        const QString signature = QStringLiteral("[void Audio_Player::onAudioPacketReceived(QByteArray, int, int, int, uint, qlonglong)] — ");
        if (line.isEmpty()) {
            QCOMPARE(log->count(QStringLiteral("Lost")) + log->count(QStringLiteral("Out of order")), 0);
        } else {
            QCOMPARE(log->count(signature + line), 1);
        }
    }

    // Steady arrivals start playback once four packets wait; a burst of jitter deepens the
    // target, and steady arrivals afterwards bring it back instead of keeping it forever.
    void targetFollowsTheArrivalJitter()
    {
        Audio_Player player;
        makeQuiet(player);
        const QList<QByteArray> packets = opusPackets(1);
        uint sequence = 0;
        // Moves the clock one packet length on and stamps the packet `delay` ms in the past. A
        // constant delay therefore means perfectly steady arrivals, whatever its size, and the
        // rising sequence number keeps losses out of the picture.
        auto arrive = [&](qint64 delay) {
            now += 20;
            player.onAudioPacketReceived(packets[0], 48000, 1, 64000, sequence++, now - delay);
        };
        const QString receive = QStringLiteral("[void Audio_Player::onAudioPacketReceived(QByteArray, int, int, int, uint, qlonglong)] — ");

        // Three packets are one short of the target of four, so playback must not be attempted
        // yet.
        for (int i = 0; i < 3; ++i)
            arrive(40);
        QCOMPARE(player.GetStats().targetBufferSize, 4);
        QCOMPARE(log->count(QStringLiteral("Starting playback")), 0);
        arrive(40);
        QCOMPARE(log->count(receive + QStringLiteral("Starting playback: buffer at 4/4")), 1);
        // The fourth packet triggers the start, which then fails for want of a device. The attempt
        // itself is what shows that the threshold was reached.
        QCOMPARE(log->count(QStringLiteral("[void Audio_Player::StartPlayback()] — ERROR: No audio output device available")), 1);
        QCOMPARE(player.GetStats().smoothedDelayMs, 40);
        QCOMPARE(player.GetStats().jitterMs, 0);

        // One packet 400 ms late: deviation 360, jitter 108, target 108 / 20 + 4.
        arrive(440);
        QCOMPARE(player.GetStats().jitterMs, 108);
        // The division is an integer one: 108 / 20 gives 5, and 5 + 4 makes 9.
        QCOMPARE(player.GetStats().targetBufferSize, 9);
        // Swinging between 40 and 440 ms keeps the deviation high, so the target has to climb
        // further. Only the direction is checked, not an exact depth.
        for (int i = 0; i < 10; ++i)
            arrive(i % 2 ? 440 : 40);
        QVERIFY(player.GetStats().targetBufferSize > 9);

        // Four seconds of steady arrivals on the fake clock. A target back at 4 means jitter / 20
        // has come down to 0, which is the same as the jitter below 20 checked last.
        for (int i = 0; i < 200; ++i)
            arrive(40);
        QCOMPARE(player.GetStats().targetBufferSize, 4);
        QVERIFY(player.GetStats().jitterMs < 20);
    }

    // Ordered by the sender's timestamps, equal ones newest first; the 51st pushes out the
    // oldest and counts it lost.
    void bufferOrdersByTimestampAndKeepsFifty()
    {
        Audio_Player player;
        makeQuiet(player);
        const QList<QByteArray> packets = opusPackets(1);
        const qint64 base = now;
        // Arrival order is +40, 0, +20, +20 while the sequence numbers run on without a gap, so
        // sorting depends on the timestamps alone and no loss is counted for a gap.
        player.onAudioPacketReceived(packets[0], 48000, 1, 64000, 0, base + 40);
        player.onAudioPacketReceived(packets[0], 48000, 1, 64000, 1, base);
        player.onAudioPacketReceived(packets[0], 48000, 1, 64000, 2, base + 20);
        player.onAudioPacketReceived(packets[0], 48000, 1, 64000, 3, base + 20);
        QCOMPARE(bufferedTimestamps(player), (QList<qint64>{base, base + 20, base + 20, base + 40}));
        // Of the two packets stamped base + 20, the one that came later, number 3, stands in front
        // of number 2.
        QCOMPARE(player.jitterBuffer[1].info.sequenceNumber, quint64(3));

        // Adds 47 packets to the 4 already there, 51 in all, stamped base + 44 to base + 90. The
        // one stamped `base` is the oldest and goes, which leaves base + 20 at the front.
        for (uint i = 4; i < 51; ++i)
            player.onAudioPacketReceived(packets[0], 48000, 1, 64000, i, base + 40 + i);
        QCOMPARE(player.GetStats().bufferedPackets, 50);
        QCOMPARE(player.GetStats().packetsLost, 1);
        const QList<qint64> stamps = bufferedTimestamps(player);
        QCOMPARE(stamps.first(), base + 20);
        QVERIFY(std::is_sorted(stamps.begin(), stamps.end()));
        QCOMPARE(log->count(QStringLiteral("] — Jitter buffer overflow, dropping oldest packet")), 1);
    }

    void mutedPacketsAreCountedButNotDecoded()
    {
        Audio_Player player;
        makeQuiet(player);
        player.SetMuted(true);
        // Repeating the same state must not log a second time; the count below stays at 1.
        player.SetMuted(true);
        QCOMPARE(log->count(QStringLiteral("[void Audio_Player::SetMuted(bool)] — Sound muted")), 1);
        const QList<QByteArray> packets = opusPackets(5);
        for (uint i = 0; i < 5; ++i)
            player.onAudioPacketReceived(packets[int(i)], 48000, 1, 64000, i, now);
        QCOMPARE(player.GetStats().packetsReceived, 5);
        QCOMPARE(player.GetStats().packetsDecoded, 0);
        QCOMPARE(player.GetStats().bufferedPackets, 0);
        QVERIFY(player.GetStats().muted);
        player.SetMuted(false);
        QCOMPARE(log->count(QStringLiteral("[void Audio_Player::SetMuted(bool)] — Sound unmuted")), 1);
    }

    void badPacketsCountAsDecodeErrors_data()
    {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("channels");
        QTest::addColumn<QString>("error");
        const QByteArray good = opusPackets(1).first();
        // Counted as a decode error, but without an errorOccurred signal: an empty `error` column
        // stands for no signal at all.
        QTest::newRow("empty payload") << QByteArray() << 48000 << 1 << "";
        QTest::newRow("not opus") << QByteArray("\xff", 1) << 48000 << 1 << "Opus decode failed: corrupted stream";
        // Opus decoders exist for 8, 12, 16, 24 and 48 kHz and for one or two channels. The
        // payload here and in the next two rows is valid, so the failure comes from creating the
        // decoder, not from decoding.
        QTest::newRow("rate opus cannot decode") << good << 44100 << 1 << "Failed to create Opus decoder: invalid argument";
        QTest::newRow("three channels") << good << 48000 << 3 << "Failed to create Opus decoder: invalid argument";
        QTest::newRow("no channels") << good << 48000 << 0 << "Failed to create Opus decoder: invalid argument";
    }

    void badPacketsCountAsDecodeErrors()
    {
        QFETCH(QByteArray, payload);
        QFETCH(int, rate);
        QFETCH(int, channels);
        QFETCH(QString, error);
        Audio_Player player;
        makeQuiet(player);
        QSignalSpy errors(&player, &Audio_Player::errorOccurred);
        player.onAudioPacketReceived(payload, rate, channels, 64000, 0, now);
        QCOMPARE(player.GetStats().decodeErrors, 1);
        QCOMPARE(player.GetStats().packetsDecoded, 0);
        QCOMPARE(player.GetStats().bufferedPackets, 0);
        QCOMPARE(errors.size(), error.isEmpty() ? 0 : 1);
        if (!error.isEmpty())
            QCOMPARE(errors.first().first().toString(), error);

        // The player goes on with the next good packet.
        player.onAudioPacketReceived(opusPackets(1).first(), 48000, 1, 64000, 1, now);
        QCOMPARE(player.GetStats().packetsDecoded, 1);
        QCOMPARE(player.GetStats().bufferedPackets, 1);
    }

    // Decoded audio reaches the sink's format: channels, rate and sample format. A stream decoded
    // at another rate keeps its length in time instead of playing faster or slower.
    void convertsToThePlaybackFormat_data()
    {
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("channels");
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QAudioFormat>("target");
        QTest::addColumn<QByteArray>("expected");
        const QAudioFormat stereo = formatOf(48000, 2, QAudioFormat::Int16);
        const QAudioFormat mono = formatOf(48000, 1, QAudioFormat::Int16);
        QTest::newRow("same format") << 48000 << 2 << bytesOf<qint16>({1, 2}) << stereo << bytesOf<qint16>({1, 2});
        QTest::newRow("mono to stereo") << 48000 << 1 << bytesOf<qint16>({1, -2, 3}) << stereo << bytesOf<qint16>({1, 1, -2, -2, 3, 3});
        // (3 + 4) / 2 is 3.5 and becomes 3; (-3 - 4) / 2 is -3.5 and becomes -3. An arithmetic
        // shift would round the second one down to -4.
        QTest::newRow("stereo to mono, truncated toward zero")
            << 48000 << 2 << bytesOf<qint16>({3, 4, -3, -4}) << mono << bytesOf<qint16>({3, -3});
        // 320 interleaved samples are 160 stereo frames, 20 ms at 8 kHz. The same 20 ms at 48 kHz
        // take 960 frames, or 1920 samples.
        QTest::newRow("8 kHz stereo to 48 kHz") << 8000 << 2 << constantPcm(1000, 320) << stereo << constantPcm(1000, 1920);
        // Output samples fall at input positions 0, 0.5, 1, 1.5, 2 and 2.5. The halves are
        // interpolated, and the last position has no right neighbour, so the final value 200 is
        // repeated.
        QTest::newRow("24 kHz ramp to 48 kHz") << 24000 << 1 << bytesOf<qint16>({0, 100, 200}) << mono
                                              << bytesOf<qint16>({0, 50, 100, 150, 200, 200});
        // Every third input sample is taken as it is, 0 and 3; averaging each group of three would
        // give 1 and 4.
        QTest::newRow("48 kHz to 16 kHz") << 48000 << 1 << bytesOf<qint16>({0, 1, 2, 3, 4, 5}) << formatOf(16000, 1, QAudioFormat::Int16)
                                          << bytesOf<qint16>({0, 3});
        // Full scale is 32768: 16384 / 32768 is 0.5 and -32768 gives exactly -1.
        QTest::newRow("float sink") << 48000 << 1 << bytesOf<qint16>({16384, -32768}) << formatOf(48000, 1, QAudioFormat::Float)
                                    << bytesOf<float>({0.5f, -1.0f});
        QTest::newRow("32-bit sink") << 48000 << 1 << bytesOf<qint16>({1, -1}) << formatOf(48000, 1, QAudioFormat::Int32)
                                     << bytesOf<qint32>({65536, -65536});
        // Unsigned 8-bit audio has its zero at 128, so silence becomes 128 and the two extremes
        // reach 255 and 0.
        QTest::newRow("8-bit sink") << 48000 << 1 << bytesOf<qint16>({0, 32767, -32768}) << formatOf(48000, 1, QAudioFormat::UInt8)
                                    << bytesOf<quint8>({128, 255, 0});
        // A default-constructed format is invalid, and the input comes back unchanged.
        QTest::newRow("unknown target") << 48000 << 1 << bytesOf<qint16>({7}) << QAudioFormat() << bytesOf<qint16>({7});
    }

    void convertsToThePlaybackFormat()
    {
        QFETCH(int, rate);
        QFETCH(int, channels);
        QFETCH(QByteArray, input);
        QFETCH(QAudioFormat, target);
        QFETCH(QByteArray, expected);
        Audio_Player player;
        QCOMPARE(player.convertAudioFormat(input, rate, channels, target), expected);
    }

    void lowRatePacketKeepsItsDuration()
    {
        Audio_Player player;
        makeQuiet(player);
        player.onAudioPacketReceived(opusPackets(1, 8000, 2).first(), 8000, 2, 32000, 0, now);
        // The statistics report the stream's own format, while the buffered PCM checked below is
        // already converted: 960 frames of 2 channels at 2 bytes make 3840 bytes.
        QCOMPARE(player.GetStats().decoderSampleRate, 8000);
        QCOMPARE(player.GetStats().decoderChannels, 2);
        QCOMPARE(player.jitterBuffer.size(), 1);
        QCOMPARE(player.jitterBuffer.first().pcm.size(), 3840); // 20 ms of 48 kHz stereo
    }

    void helpers()
    {
        // A single byte of value 100, less than one whole 16-bit sample, counts as silence.
        QVERIFY(Audio_Player::isSilence(QByteArray(1, 100)));
        QVERIFY(Audio_Player::isSilence(constantPcm(100, 100) + constantPcm(20000, 10))); // only the first 100 count
        // The hundredth sample is the last one looked at. Its magnitude, 101, is just over the
        // limit that the line above still accepts, and the negative sign shows that the absolute
        // value counts.
        QVERIFY(!Audio_Player::isSilence(constantPcm(0, 99) + constantPcm(-101, 1)));
        QCOMPARE(Audio_Player::formatToString(formatOf(48000, 1, QAudioFormat::UInt8)), QStringLiteral("UInt8"));
        QCOMPARE(Audio_Player::formatToString(formatOf(48000, 1, QAudioFormat::Float)), QStringLiteral("Float"));
        QCOMPARE(Audio_Player::formatToString(QAudioFormat()), QStringLiteral("Unknown"));
    }

    // Packets age by their local arrival: a sender whose clock is far behind is still heard, and
    // what waited more than two seconds here is dropped unplayed whatever the sender's clock says.
    void playsThroughTheSinkAndAgesByArrival_data()
    {
        QTest::addColumn<qint64>("senderClockOffset");
        QTest::addColumn<qint64>("waitBeforePlaying");
        QTest::addColumn<int>("played");
        QTest::newRow("sender clock 10 s behind") << qint64(-10000) << qint64(0) << 40;
        // By the sender's stamps these packets still lie in the future after the wait; by local
        // arrival they are 2500 ms old, past the two-second limit, so none may be played.
        QTest::newRow("sender clock 10 s ahead, waited 2.5 s") << qint64(10000) << qint64(2500) << 0;
    }

    void playsThroughTheSinkAndAgesByArrival()
    {
        QFETCH(qint64, senderClockOffset);
        QFETCH(qint64, waitBeforePlaying);
        QFETCH(int, played);
        const QAudioDevice vsink = findAudioDevice(QMediaDevices::audioOutputs(), "vsink");
        QUORLANE_REQUIRE_DEVICE(!vsink.isNull(), QStringLiteral("PulseAudio vsink"));

        // Local time stands still unless the row moves it: the sink may stall for a while when a
        // stream starts, which must not age the packets here.
        Audio_Player player;
        player.setClock([this] { return now; });
        player.SetOutputDevice(vsink);
        const QList<QByteArray> packets = opusPackets(40);
        // Feeds 800 ms of audio at one instant of local time, so all packets have the same arrival
        // time and only their sender stamps differ.
        for (int i = 0; i < 40; ++i)
            player.onAudioPacketReceived(packets[i], 48000, 1, 64000, uint(i), now + senderClockOffset + 20 * i);
        QVERIFY(player.GetStats().playing);
        QCOMPARE(log->count(QStringLiteral("[void Audio_Player::StartPlayback()] — Output device: VirtualSink")), 1);
        QCOMPARE(log->count(QStringLiteral("[void Audio_Player::StartPlayback()] — Starting playback with format: 48000 Hz, 2 channels, Int16")), 1);
        QCOMPARE(log->count(QStringLiteral("[void Audio_Player::StartPlayback()] — Output device started playback successfully")), 1);

        // Has to come before the event loop runs below: the row that waits expects 0 played, so no
        // packet may reach the sink while its age is still zero.
        now += waitBeforePlaying;
        // The buffer empties whether packets are played or dropped as too old, so this only marks
        // the end; the two counts after it tell the cases apart.
        QVERIFY(QTest::qWaitFor([&] { return player.GetStats().bufferedPackets == 0; }, 15000));
        QCOMPARE(player.GetStats().packetsPlayed, played);
        QCOMPARE(log->count(QStringLiteral("[bool Audio_Player::writeDataToDevice(const QByteArray&)] - [Playing audio]")), played);
    }
};

// The class with Q_OBJECT is defined in this .cpp, so the moc output has to be included after it,
// or its meta-object code would be missing at link time.
QUORLANE_DEVICE_TEST_MAIN(TestAudioPlayer)
#include "tst_audio_player.moc"
