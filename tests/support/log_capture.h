#pragma once

#include <QStringList>
#include <QTemporaryDir>

namespace testsupport {

// Points the application log at a private folder for its lifetime so a test can read back
// the lines a unit wrote.
class LogCapture
{
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Message parts of every line so far (timestamp and level stripped), oldest first.
    QStringList messages() const;
    // Lines whose message contains `text`.
    qsizetype count(const QString& text) const;
    bool contains(const QString& text) const { return count(text) > 0; }
    // Forgets what was written so far.
    void clear();

private:
    QTemporaryDir m_dir;
    qsizetype m_skip = 0;
    QStringList allMessages() const;
};

} // namespace testsupport
