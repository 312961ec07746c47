// The voice receive path allocates nothing per frame once it runs: packets arriving, jitter
// release, decode, mix. Heap allocations are counted at malloc, which operator new reaches as
// well; Qt's byte arrays and lists allocate with malloc directly, so counting operator new alone
// would miss the very allocations this test is about.
#include "audio/audio_encoder.h"
#include "audio/audio_receiver_hub.h"
#include "audio/voice_pcm_format.h"

#include "tests/support/test_main.h"
#include "tests/support/test_signals.h"

#include <QTest>

#include <atomic>
#include <cstddef>

// Under a sanitizer, which owns malloc, allocations are reported through its hook instead.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SANITIZER_OWNS_MALLOC 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SANITIZER_OWNS_MALLOC 1
#endif
#endif

#ifdef SANITIZER_OWNS_MALLOC
// From the sanitizers' allocator interface, whose header GCC does not ship.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void*, size_t),
                                                         void (*freeHook)(const volatile void*));
#endif

namespace {

// Only the thread that sets this counts, so a logger or a Qt helper thread cannot disturb it.
thread_local bool countingThread = false;
std::atomic<qint64> allocationCount{0};

void noteAllocation()
{
    if (countingThread)
        allocationCount.fetch_add(1, std::memory_order_relaxed);
}

#ifdef SANITIZER_OWNS_MALLOC
void sanitizerMallocHook(const volatile void*, size_t)
{
    noteAllocation();
}
void sanitizerFreeHook(const volatile void*) {}
#endif

} // namespace

#ifndef SANITIZER_OWNS_MALLOC
// The executable's own malloc family comes first in symbol lookup, so Qt and libstdc++ (operator
// new included) allocate through these; each forwards to glibc's allocator, whose free and
// memalign family stay as they are.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);

void* malloc(size_t size)
{
    noteAllocation();
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size)
{
    noteAllocation();
    return __libc_calloc(count, size);
}

void* realloc(void* pointer, size_t size)
{
    noteAllocation();
    return __libc_realloc(pointer, size);
}
}
#endif

namespace {

// Counts the heap allocations the current thread makes while it is alive.
class AllocationScope
{
public:
    AllocationScope()
    {
        allocationCount.store(0);
        countingThread = true;
    }
    ~AllocationScope() { countingThread = false; }
    qint64 count() const { return allocationCount.load(); }
};

// Speech for `frames` 20 ms frames, encoded as the senders' clients would.
QList<QByteArray> speechPackets(int frames)
{
    QList<QByteArray> packets;
    Audio_Encoder encoder(voicePcmFormat());
    QObject::connect(&encoder, &Audio_Encoder::Encoded_Ready, [&packets](const QByteArray& p) { packets << p; });
    for (int i = 0; i < frames; ++i)
        encoder.Encode(testsupport::voicePcm(960, qint64(i) * 960));
    return packets;
}

// A hub on fake clocks with `senders` senders, each four packets ahead of playout, whose mixed
// frames are consumed at once (as the resampler and the player do).
struct ReceiveRig
{
    qint64 now = 5000000;
    qint64 wall = 1700000000000;
    Audio_Receiver_Hub hub{voicePcmFormat()};
    QStringList ids;
    QList<QByteArray> packets;
    quint32 nextSequence = 0;
    qint64 mixedFrames = 0;
    qint64 loudFrames = 0;
    qint64 speakingReports = 0;

    ReceiveRig(int senders, QList<QByteArray> stream) : packets(std::move(stream))
    {
        hub.setClocks([this] { return now; }, [this] { return wall; });
        QObject::connect(&hub, &Audio_Receiver_Hub::Mixed_Pcm_Ready, &hub, [this](const QByteArray& pcm) {
            ++mixedFrames;
            // Read in place: the consumer must not allocate either.
            const auto* samples = reinterpret_cast<const qint16*>(pcm.constData());
            for (qsizetype i = 0; i < pcm.size() / 2; ++i) {
                if (samples[i] != 0) {
                    ++loudFrames;
                    break;
                }
            }
        });
        QObject::connect(&hub, &Audio_Receiver_Hub::Speaking, &hub, [this](const QString&) { ++speakingReports; });
        for (int i = 0; i < senders; ++i)
            ids << QStringLiteral("member-%1").arg(i);
        for (int k = 0; k < 4; ++k)
            arrive();
    }
    void arrive()
    {
        const QByteArray& packet = packets.at(int(nextSequence % quint32(packets.size())));
        for (const QString& id : std::as_const(ids))
            hub.Add_Packet(id, packet, nextSequence);
        ++nextSequence;
    }
    void tick()
    {
        now += 20;
        wall += 20;
        hub.Tick();
    }
};

} // namespace

class TestVoiceReceiveAllocations : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
#ifdef SANITIZER_OWNS_MALLOC
        __sanitizer_install_malloc_and_free_hooks(&sanitizerMallocHook, &sanitizerFreeHook);
#endif
        // The counter must see what it is meant to see, or a zero below would prove nothing.
        AllocationScope scope;
        QByteArray probe(1920, Qt::Uninitialized);
        auto* object = new QObject;
        delete object;
        QVERIFY2(scope.count() >= 2, "allocations are not being counted");
    }

    // Eight senders talking, 500 frames after a warm-up: the playback thread's tick (jitter
    // release, decode, mix, hand-off of the mixed frame) and the arrival of every packet make no
    // heap allocation at all.
    void steadyReceiveMakesNoAllocation()
    {
        ReceiveRig rig(8, speechPackets(250));
        for (int i = 0; i < 100; ++i) {
            rig.tick();
            rig.arrive();
        }
        const qint64 mixedBefore = rig.mixedFrames;

        qint64 tickAllocations = 0;
        qint64 arrivalAllocations = 0;
        for (int i = 0; i < 500; ++i) {
            {
                AllocationScope scope;
                rig.tick();
                tickAllocations += scope.count();
            }
            {
                AllocationScope scope;
                rig.arrive();
                arrivalAllocations += scope.count();
            }
        }
        qInfo("heap allocations over 500 ticks of 8 senders: %lld in the ticks, %lld in the arrivals",
              tickAllocations, arrivalAllocations);

        QCOMPARE(rig.mixedFrames - mixedBefore, 500);
        QVERIFY(rig.loudFrames > 400); // real speech went through, not silence
        QVERIFY(rig.speakingReports > 0);
        QCOMPARE(tickAllocations, 0);
        QCOMPARE(arrivalAllocations, 0);
    }
};

QUORLANE_GUILESS_TEST_MAIN(TestVoiceReceiveAllocations)
#include "tst_voice_receive_allocations.moc"
