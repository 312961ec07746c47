// Feeds arbitrary voice packets (any payload, any sequence, any sender) through the receive hub
// and checks that every per-sender store stays bounded.
#include "audio/audio_receiver_hub.h"
#include "audio/voice_pcm_format.h"
#include "tests/fuzz/fuzz_application.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Reads past the end give 0 and leave the position alone, so operations need no length checks:
// u32() with only 01 02 left returns 0x01020000.
struct Reader
{
    const uint8_t* data;
    size_t size;
    size_t pos = 0;
    bool more() const { return pos < size; }
    uint8_t byte() { return pos < size ? data[pos++] : 0; }
    uint32_t u32()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v = (v << 8) | byte();
        return v;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The hub's clocks hold references to these two, so both are declared before it and outlive
    // it.
    qint64 now = 0;
    qint64 wall = 1700000000000;
    Audio_Receiver_Hub hub(voicePcmFormat());
    hub.setClocks([&now] { return now; }, [&wall] { return wall; });
    const QString senders[] = {QStringLiteral("a"), QStringLiteral("b"), QString(), QString(10000, QLatin1Char('x'))};

    Reader in{data, size};
    while (in.more()) {
        const uint8_t op = in.byte();
        // The low two bits pick the operation and the next two the sender: 0x09 is a tick with
        // sender 2, the empty name.
        const QString& sender = senders[(op >> 2) % 4];
        switch (op % 4) {
        case 0: {
            const uint32_t sequence = in.u32();
            const size_t length = std::min<size_t>(in.byte() * 8u, in.size - in.pos);
            hub.Add_Packet(sender, QByteArray(reinterpret_cast<const char*>(in.data + in.pos), qsizetype(length)), sequence);
            in.pos += length;
            break;
        }
        case 1:
            now += 20;
            wall += 20;
            hub.Tick();
            break;
        case 2:
            hub.Remove_Sender(sender);
            break;
        case 3:
            // Moves the clocks by different amounts, at most 2550 and 25500, without a tick, so
            // they drift apart and time jumps.
            now += in.byte() * 10;
            wall += in.byte() * 100;
            break;
        }
        // Checked after each operation and for all four names, not only the one just used; abort()
        // makes the fuzzer report the input.
        if (hub.Sender_Count() > 3)
            std::abort();
        for (const QString& id : senders) {
            if (Audio_Jitter* jitter = hub.Jitter_Of(id); jitter && jitter->Buffered_Packets() > 30)
                std::abort();
            if (hub.Mixer()->Queued_Frames(id) > 10)
                std::abort();
        }
    }
    return 0;
}
