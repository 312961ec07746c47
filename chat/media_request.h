#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

// One "Range: bytes=<start>-<end>" line of a media request.
struct MediaRange
{
    qint64 start = 0;
    qint64 end = -1;       // -1: open to the end of the file
    bool overflow = false; // a number did not fit 64 bits: the range cannot be satisfied
};

// What the loopback media server takes from a request head.
struct MediaRequestHead
{
    bool valid = false;    // false: the connection is aborted without a response
    QString key;           // the path after "/<token>/", as UTF-8 text, not percent-decoded
    QList<MediaRange> ranges;   // every Range line, in order
    QList<QByteArray> origins;  // every Origin value
};

// Position just past the first CR LF CR LF of `buffer`, or -1 while the head is incomplete.
qsizetype mediaRequestHeadEnd(QByteArrayView buffer);

// Parses a request head (up to and including its empty line; later bytes are never looked at).
// Valid only for "GET <path> <version>" split at single spaces, a path that starts with "/" +
// `token` + "/" (compared in constant time), Range lines of exactly "Range: bytes=<digits>-[digits]"
// (name and unit in any case) and, when Host lines are present, each naming 127.0.0.1 or
// localhost with `port`. Other header lines are ignored.
MediaRequestHead parseMediaRequestHead(QByteArrayView head, QByteArrayView token, quint16 port);
