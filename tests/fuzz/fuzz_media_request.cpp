// Request heads as a page or any local program may send them to the loopback media server,
// through the head's end search and its parser. Besides crashes it checks what the server relies
// on: a valid head names the token exactly and a request method of "GET", and every range it
// takes is whole or marked as overflowing.

#include "chat/media_request.h"
#include "tests/fuzz/fuzz_application.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const QByteArray token = "5d3c5b1e-8a44-4f0e-9b8e-2f7f3c1d9a10";
    const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));
    const qsizetype end = mediaRequestHeadEnd(input);
    if (end >= 0 && (end < 4 || input.mid(end - 4, 4) != "\r\n\r\n" || input.left(end - 1).contains("\r\n\r\n")))
        std::abort();
    const QByteArrayView head = end >= 0 ? QByteArrayView(input).first(end) : QByteArrayView(input);
    const MediaRequestHead parsed = parseMediaRequestHead(head, token, 4242);
    if (!parsed.valid)
        return 0;
    if (!head.trimmed().startsWith(QByteArray("GET /" + token + "/")))
        std::abort();
    for (const MediaRange& range : parsed.ranges) {
        if (range.overflow)
            continue;
        if (range.start < 0 || range.end < -1)
            std::abort();
    }
    return 0;
}
