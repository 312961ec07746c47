// Video fragments as they come off the network, fed into one assembler with the clock, expiry,
// repair requests and decoded-frame discards of its owner in between. The input is a sequence
// of records: one opcode byte, then that operation's fields. After every step the assembler
// must keep its memory bounds and bookkeeping, and every frame it hands out must be exactly
// the pieces it was given, in index order.

#include "tests/fuzz/fuzz_application.h"
#include "tests/support/video_assembler_checks.h"
#include "video/video_packets.h"

#include <QHash>
#include <QMap>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

class Reader
{
public:
    Reader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    bool atEnd() const { return m_pos >= m_size; }
    uint32_t take(int bytes)
    {
        uint32_t value = 0;
        for (int i = 0; i < bytes; ++i)
            value = (value << 8) | (m_pos < m_size ? m_data[m_pos++] : 0);
        return value;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

[[noreturn]] void fail(const QString& why)
{
    std::fprintf(stderr, "assembler broken: %s\n", qPrintable(why));
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Reader in(data, size);
    VideoAssembler assembler;
    // What was stored per frame id and index, to check a completed frame against.
    QHash<quint32, QMap<int, QByteArray>> accepted;
    qint64 now = 1000;

    while (!in.atEnd()) {
        switch (in.take(1) % 7) {
        case 0:
        case 1:
        case 2: {
            VideoFragment fragment;
            // Small id space so fragments meet; the high bit reaches the wrap.
            const uint32_t id = in.take(1);
            fragment.frameId = (id & 0x80) ? 0xFFFFFFF0u + (id & 0x1F) : (id & 0x1F);
            fragment.fragmentIndex = quint16(in.take(2) % 4100);
            fragment.totalFragments = quint16(in.take(2) % 4100);
            fragment.isKeyFragment = quint8(in.take(1) & 1);
            fragment.timestamp = in.take(1) & 3;
            const int length = int(in.take(2) % 1500);
            const char fill = char(in.take(1));
            fragment.data = QByteArray(length, fill);
            const quint64 receivedBefore = assembler.receivedFragments;
            const std::optional<EncodedVideoFrame> frame = assembler.add(fragment, now);
            if (assembler.receivedFragments != receivedBefore)
                accepted[fragment.frameId][fragment.fragmentIndex] = fragment.data;
            if (frame) {
                QByteArray expected;
                for (const QByteArray& piece : accepted.value(frame->frameId))
                    expected += piece;
                if (frame->data != expected || frame->frameId != fragment.frameId)
                    fail(QStringLiteral("frame %1 is not its pieces").arg(frame->frameId));
                accepted.remove(frame->frameId);
            }
            break;
        }
        case 3:
            now += in.take(2) % 2100;
            assembler.expire(now);
            break;
        case 4: {
            const VideoAssembler::RepairRequest request = assembler.takeRepairRequest(now);
            if (request.valid && (request.missing.isEmpty() || request.missing.size() > 24))
                fail(QStringLiteral("repair request of %1 indices").arg(request.missing.size()));
            break;
        }
        case 5:
            assembler.discardThrough(in.take(4));
            break;
        case 6:
            if (in.take(1) == 0xFF) {
                assembler.clear();
            } else {
                now += in.take(1);
            }
            break;
        }
        // A frame dropped for any reason leaves no stored pieces behind.
        for (auto it = accepted.begin(); it != accepted.end();) {
            if (!assembler.assemblies.contains(it.key())) {
                it = accepted.erase(it);
            } else {
                ++it;
            }
        }
        const QString violation = testsupport::assemblerInvariantViolation(assembler);
        if (!violation.isEmpty())
            fail(violation);
    }
    return 0;
}
