/*
 * Turns the bytes of a loopback HTTP request into a `MediaRequestHead`, or into a default one that
 * is not valid. A caller first finds the end of the head, then passes the head to the parser,
 * which walks it line by line. The request line must match the token and yields the key; later
 * lines add ranges and origins or are checked against the port. One bad line discards everything
 * gathered so far.
 */
#include "chat/media_request.h"

#include <limits>

namespace {

bool startsWithNoCase(QByteArrayView line, QByteArrayView prefix)
{
    return line.size() >= prefix.size() && line.first(prefix.size()).compare(prefix, Qt::CaseInsensitive) == 0;
}

// Equal bytes, in time that depends on the lengths only.
bool sameBytes(QByteArrayView a, QByteArrayView b)
{
    if (a.size() != b.size())
        return false;
    unsigned char difference = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

// Decimal digits as a 64-bit number; `overflow` when they do not fit. False when empty or a
// non-digit is met.
bool parseDigits(QByteArrayView digits, qint64& value, bool& overflow)
{
    // An empty number fails here, so a suffix range such as "bytes=-500" is refused, while
    // "bytes=500-" never reaches this for its end.
    if (digits.isEmpty())
        return false;
    value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9')
            return false;
        const int digit = c - '0';
        // Tests before multiplying, since signed overflow is undefined. With 922337203685477580
        // read, a 7 still fits and an 8 does not. The loop goes on after an overflow so that a
        // later non-digit still fails; `value` then means nothing.
        if (value > (std::numeric_limits<qint64>::max() - digit) / 10)
            overflow = true;
        else
            value = value * 10 + digit;
    }
    return true;
}

bool parseRange(QByteArrayView line, MediaRange& range)
{
    static constexpr QByteArrayView prefix("range: bytes=");
    if (!startsWithNoCase(line, prefix))
        return false;
    const QByteArrayView spec = line.sliced(prefix.size());
    const qsizetype dash = spec.indexOf('-');
    if (dash < 0)
        return false;
    if (!parseDigits(spec.first(dash), range.start, range.overflow))
        return false;
    const QByteArrayView last = spec.sliced(dash + 1);
    // Leaves `range.end` at -1, the open end.
    if (last.isEmpty())
        return true;
    return parseDigits(last, range.end, range.overflow);
}

bool hostAllowed(QByteArrayView value, quint16 port)
{
    const QByteArray number = QByteArray::number(port);
    return value.compare(QByteArray("127.0.0.1:") + number, Qt::CaseInsensitive) == 0 ||
           value.compare(QByteArray("localhost:") + number, Qt::CaseInsensitive) == 0;
}

} // namespace

qsizetype mediaRequestHeadEnd(QByteArrayView buffer)
{
    const qsizetype at = buffer.indexOf(QByteArrayView("\r\n\r\n"));
    return at < 0 ? -1 : at + 4;
}

MediaRequestHead parseMediaRequestHead(QByteArrayView head, QByteArrayView token, quint16 port)
{
    MediaRequestHead out;
    qsizetype lineStart = 0;
    bool first = true;
    while (lineStart < head.size()) {
        qsizetype feed = head.indexOf('\n', lineStart);
        if (feed < 0)
            feed = head.size();
        const QByteArrayView raw = head.sliced(lineStart, feed - lineStart);
        // Trimming drops the CR before the line feed. `raw` keeps leading white space, which the
        // header tests below rely on.
        const QByteArrayView line = raw.trimmed();
        lineStart = feed + 1;

        if (first) {
            first = false;
            const qsizetype space1 = line.indexOf(' ');
            const qsizetype space2 = space1 < 0 ? -1 : line.indexOf(' ', space1 + 1);
            // Exactly two spaces are accepted; a third makes the split ambiguous.
            if (space2 < 0 || line.indexOf(' ', space2 + 1) >= 0)
                return {};
            const QByteArrayView method = line.first(space1);
            const QByteArrayView path = line.sliced(space1 + 1, space2 - space1 - 1);
            const QByteArrayView version = line.sliced(space2 + 1);
            // The method is matched in exact case.
            if (method != "GET" || version.isEmpty())
                return {};
            // "/" token "/": the token's bytes are compared as a whole, not up to the first difference.
            if (token.isEmpty() || path.size() < token.size() + 2 || path[0] != '/' || path[token.size() + 1] != '/' ||
                !sameBytes(path.sliced(1, token.size()), token))
                return {};
            out.key = QString::fromUtf8(path.sliced(token.size() + 2));
            continue;
        }

        // A header is recognised at the very start of its line; a line that starts with white
        // space continues the previous one and is ignored like any other header.
        if (startsWithNoCase(raw, "range:")) {
            MediaRange range;
            // A list such as "0-1,5-9" fails at the comma and refuses the whole request.
            if (!parseRange(line, range))
                return {};
            out.ranges.append(range);
        } else if (startsWithNoCase(raw, "host:")) {
            if (!hostAllowed(line.sliced(5).trimmed(), port))
                return {};
        } else if (startsWithNoCase(raw, "origin:")) {
            // Copied, so the result does not depend on the caller's buffer. Judging the origins is
            // left to the caller.
            out.origins.append(line.sliced(7).trimmed().toByteArray());
        }
    }
    // An empty head has no request line and stays invalid.
    out.valid = !first;
    return out;
}
