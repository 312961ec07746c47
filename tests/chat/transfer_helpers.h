#pragma once

#include "chat_fixture.h"

#include "tests/support/temp_folders.h"

#include <QCryptographicHash>
#include <QRandomGenerator>

// Deterministic file contents that differ at every offset a chunk could start at.
inline QByteArray fileBytes(qsizetype size, quint32 seed = 7)
{
    QByteArray out(size, Qt::Uninitialized);
    QRandomGenerator random(seed);
    random.fillRange(reinterpret_cast<quint32*>(out.data()), size / 4);
    for (qsizetype i = size / 4 * 4; i < size; ++i)
        out[i] = char(random.generate());
    return out;
}

inline QString sha256Hex(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// What a transfer reported: every progress value, the finish count and the events in order.
struct TransferWatch
{
    QList<qlonglong> progress;
    qlonglong total = -1;
    int finishedTrue = 0;
    int finishedFalse = 0;
    QStringList downloaded;
    QObject context; // the connections end with the watch

    explicit TransferWatch(ChatClient* c)
    {
        QObject::connect(c, &ChatClient::transferProgress, &context, [this](qlonglong done, qlonglong t) {
            progress << done;
            total = t;
        });
        QObject::connect(c, &ChatClient::transferFinished, &context, [this](bool ok) { ++(ok ? finishedTrue : finishedFalse); });
        QObject::connect(c, &ChatClient::fileDownloaded, &context, [this](const QString& path) { downloaded << path; });
    }

    bool done() const { return finishedTrue + finishedFalse > 0; }

    // Progress never falls and ends at the total.
    bool rose() const
    {
        for (qsizetype i = 1; i < progress.size(); ++i)
            if (progress.at(i) < progress.at(i - 1))
                return false;
        return !progress.isEmpty() && progress.last() == total;
    }
};
