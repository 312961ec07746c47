/*
 * Redirects the log into a temporary folder and reads it back. allMessages() rereads the files on
 * each query, so lines written since the last one are seen. clear() deletes nothing: it stores the
 * line count, which messages() then skips.
 */
#include "tests/support/log_capture.h"

#include "app/logger.h"

#include <QDir>
#include <QFile>

namespace testsupport {

LogCapture::LogCapture()
{
    Logger::setDirectoryForTesting(m_dir.path());
}

LogCapture::~LogCapture()
{
    Logger::setDirectoryForTesting({});
}

QStringList LogCapture::allMessages() const
{
    QStringList out;
    const QDir dir(m_dir.path());
    for (const QString& name : dir.entryList({QStringLiteral("log_*.txt")}, QDir::Files, QDir::Name)) {
        QFile file(dir.filePath(name));
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
            continue;
        for (const QString& line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            // "<date> <time> | <level> | <message>"
            const qsizetype first = line.indexOf(QStringLiteral(" | "));
            // 3 is the length of the separator. In "t | info | a | b" the message is "a | b"; a
            // line without two separators is kept whole.
            const qsizetype second = first < 0 ? -1 : line.indexOf(QStringLiteral(" | "), first + 3);
            out << (second < 0 ? line : line.mid(second + 3));
        }
    }
    return out;
}

QStringList LogCapture::messages() const
{
    return allMessages().mid(m_skip);
}

qsizetype LogCapture::count(const QString& text) const
{
    qsizetype n = 0;
    for (const QString& m : messages())
        if (m.contains(text))
            ++n;
    return n;
}

void LogCapture::clear()
{
    m_skip = allMessages().size();
}

} // namespace testsupport
