/*
 * Puts packets back in sequence order and plays out at most one per timer tick. Add_Packet refuses
 * late and duplicate ones, sorts the rest into packets and starts the timer once enough are
 * buffered; a tick trims stale audio, adjusts currentDelay and emits Packet_Ready with audio,
 * recovery data or an empty payload. expectedSequence ties both sides together: it is the next
 * frame due. The mutex stays held while the signals are emitted, so other threads wait until
 * directly connected slots return.
 */
#include "audio/audio_jitter.h"

#include "audio/audio_log.h"

#include <QTimer>

#include <cstdlib>

Audio_Jitter::Audio_Jitter(JitterConfig const& config_, QObject* parent)
    : QObject(parent), clock(monotonicNowMs), config(config_), currentDelay(config_.targetDelay)
{
    logMethodLine(QStringLiteral("Audio_Jitter::Audio_Jitter(const Audio_Jitter::JitterConfig&, QObject*)"),
                  QStringLiteral("Jitter buffer inited: targetDelay = %1ms, minDelay = %2ms, maxDelay = %3ms")
                      .arg(config.targetDelay)
                      .arg(config.minDelay)
                      .arg(config.maxDelay),
                  LogInfo, LogDash::Hyphen);
}

Audio_Jitter::~Audio_Jitter()
{
    Stop_Jitter();
}

// Buffered packets keep arrival times from the old clock, so a change belongs before the first
// packet; otherwise ages would mix two time bases.
void Audio_Jitter::setClock(MonotonicClock clock_)
{
    QMutexLocker lock(&mutex);
    clock = clock_ ? std::move(clock_) : MonotonicClock(monotonicNowMs);
}

int Audio_Jitter::Buffered_Packets() const
{
    QMutexLocker lock(&mutex);
    return int(packets.size());
}

bool Audio_Jitter::Is_Playing() const
{
    QMutexLocker lock(&mutex);
    return playing;
}

int Audio_Jitter::Current_Delay() const
{
    QMutexLocker lock(&mutex);
    return currentDelay;
}

quint32 Audio_Jitter::Received_Count() const
{
    QMutexLocker lock(&mutex);
    return receivedCount;
}

quint32 Audio_Jitter::Lost_Count() const
{
    QMutexLocker lock(&mutex);
    return lostCount;
}

// The caller holds the mutex. A packet before expectedSequence has been played or given up, so its
// turn is past.
bool Audio_Jitter::is_Packet_Valid(uint sequenceNumber) const
{
    if (sequenceStarted && isAfter(expectedSequence, sequenceNumber))
        return false;
    for (const AudioPacket& p : packets)
        if (p.sequence == sequenceNumber)
            return false;
    return true;
}

void Audio_Jitter::insert_Packet_Sorted(AudioPacket const& packet)
{
    qsizetype at = packets.size();
    for (qsizetype i = 0; i < packets.size(); ++i) {
        if (isAfter(packets.at(i).sequence, packet.sequence)) {
            at = i;
            break;
        }
    }
    packets.insert(at, packet);
}

void Audio_Jitter::Add_Packet(const QByteArray& audioData, uint sequenceNumber)
{
    if (audioData.isEmpty())
        return;

    QMutexLocker lock(&mutex);
    if (!is_Packet_Valid(sequenceNumber))
        return;
    if (!sequenceStarted) {
        sequenceStarted = true;
        expectedSequence = sequenceNumber;
    }
    ++receivedCount;
    insert_Packet_Sorted(AudioPacket{sequenceNumber, audioData, clock()});

    const qsizetype limit = qMax(1, config.maxBufferedPackets);
    if (packets.size() > limit) {
        // Keep the newest audio, cut back to the target delay; never keep more than the limit,
        // whatever the configuration says, so a flooding sender cannot grow the buffer.
        const qsizetype keep = qMin(limit, qsizetype(qMax(1, config.targetDelay / frameMsForMath())));
        // With a target of 60 ms, 20 ms frames and a limit of 50, the 51st packet leaves the
        // newest 3. expectedSequence moves along, so the 48 dropped ones are not treated as a gap.
        packets.remove(0, packets.size() - keep);
        expectedSequence = packets.first().sequence;
    }

    // A target beyond the packet limit could never be reached: start once the limit is.
    const qsizetype startPackets = qMin(limit, qsizetype(config.targetDelay / frameMsForMath()));
    if (!playing && !packets.isEmpty() && (startPackets <= 1 || packets.size() >= startPackets)) {
        playing = true;
        // The timer lives on this object's thread, so the packet that starts playout has to be
        // added there.
        playoutTimer = new QTimer(this);
        playoutTimer->setTimerType(Qt::PreciseTimer);
        connect(playoutTimer, &QTimer::timeout, this, &Audio_Jitter::on_Timer_Timeout);
        playoutTimer->start(frameMsForMath());
    }
}

void Audio_Jitter::on_Timer_Timeout()
{
    QMutexLocker lock(&mutex);
    // An empty buffer emits nothing and leaves expectedSequence alone, so a packet that is merely
    // late still plays when it arrives.
    if (!playing || packets.isEmpty())
        return;

    const qint64 now = clock();
    if (now - packets.first().arrivalMs > config.maxDelay) {
        // Trimming goes down to targetDelay: with limits of 200 and 60 ms, a front packet aged 210
        // ms goes together with those behind it that are older than 60.
        while (!packets.isEmpty() && now - packets.first().arrivalMs > config.targetDelay)
            packets.removeFirst();
        if (packets.isEmpty())
            return;
        expectedSequence = packets.first().sequence;
    }

    adjust_Delay();
    process_Next_Packet();
}

void Audio_Jitter::process_Next_Packet()
{
    if (packets.isEmpty())
        return;

    const AudioPacket& front = packets.first();
    // The unsigned subtraction survives wraparound: front 2 against expected 4294967295 gives 3.
    const qint32 d = qint32(front.sequence - expectedSequence);
    const qint32 maxGap = qMax(1, config.maxGapPackets);

    if (d <= 0) {
        const AudioPacket packet = packets.takeFirst();
        expectedSequence = packet.sequence + 1;
        const qint64 age = clock() - packet.arrivalMs;
        if (age > config.maxDelay) {
            logMethodLine(QStringLiteral("void Audio_Jitter::process_Next_Packet()"),
                          QStringLiteral("Packet too old! seq=%1, age=%2ms").arg(packet.sequence).arg(age), LogDebug,
                          LogDash::Hyphen);
            use_PLC();
            return;
        }
        emit Packet_Ready(packet.payload, false);
        emit Jitter_Statistics(currentDelay, int(packets.size()), calculate_Packet_Loss_Rate());
        return;
    }

    ++lostCount;
    if (d > maxGap) {
        // With maxGap 5, expected 100 and front 110, expectedSequence jumps to 106. This tick
        // conceals, the next three (d of 4, 3 and 2) conceal too and d of 1 recovers, so five
        // ticks bridge the gap instead of ten, and lostCount grows by five.
        expectedSequence = front.sequence + 1 - quint32(maxGap);
        use_PLC();
        return;
    }
    ++expectedSequence;
    // The packet after the gap stays queued: its in-band FEC can carry a copy of the missing
    // frame, and the next tick plays the packet itself.
    if (d == 1)
        emit Packet_Ready(front.payload, true);
    else
        use_PLC();
}

void Audio_Jitter::use_PLC()
{
    // An empty payload cannot be mistaken for audio, since Add_Packet refuses empty data.
    emit Packet_Ready(QByteArray(), false);
}

float Audio_Jitter::calculate_Packet_Loss_Rate() const
{
    const quint64 total = quint64(lostCount) + receivedCount;
    if (total == 0)
        return 0.0f;
    // The product is formed in 64 bits so it cannot overflow. The integer division drops
    // fractions: 3 lost of 200 gives 1 percent.
    return float(quint64(lostCount) * 100 / total);
}

void Audio_Jitter::adjust_Delay()
{
    const qsizetype n = packets.size();
    if (n < 2)
        return;

    const int frameMs = frameMsForMath();
    const qsizetype k = n - currentDelay / frameMs;
    const char* direction = nullptr;
    if (k > 2) {
        currentDelay = qMax(config.minDelay, currentDelay - frameMs);
        direction = "Reducing";
    } else if (k < -1) {
        currentDelay = qMin(config.maxDelay, currentDelay + frameMs);
        direction = "Increasing";
    } else {
        return;
    }

    // Counts passes that reach this point, not ticks: after a reset to 1 the next line comes 1500
    // such passes later.
    if (delayLogCounter == 1500) {
        // The arrival jitter is only reported, so it is measured only for the line that shows it.
        double sum = 0.0;
        for (qsizetype i = 1; i < n; ++i)
            sum += std::llabs(packets.at(i).arrivalMs - packets.at(i - 1).arrivalMs - frameMs);
        const float jitter = float(sum / double(n - 1) / frameMs);
        logMethodLine(QStringLiteral("void Audio_Jitter::adjust_Delay()"),
                      QStringLiteral("%1 delay: %2ms (buffer: %3 packets, jitter: %4)")
                          .arg(QLatin1String(direction))
                          .arg(currentDelay)
                          .arg(n)
                          .arg(double(jitter)),
                      LogDebug, LogDash::Hyphen);
        delayLogCounter = 1;
    } else {
        ++delayLogCounter;
    }
}

void Audio_Jitter::Stop_Jitter()
{
    QMutexLocker lock(&mutex);
    if (playoutTimer) {
        playoutTimer->stop();
        delete playoutTimer;
        playoutTimer = nullptr;
    }
    // Clearing sequenceStarted lets the next packet set a new base, whatever its number. The
    // received and lost counts carry on across a restart.
    expectedSequence = 0;
    playing = false;
    sequenceStarted = false;
    packets.clear();
    logMethodLine(QStringLiteral("void Audio_Jitter::Stop_Jitter()"), QStringLiteral("Jitter buffer stopped"), LogInfo,
                  LogDash::Hyphen);
}
