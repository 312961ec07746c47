#include "chat/attachment_path.h"

#include <QDir>
#include <QTextBoundaryFinder>
#include <QUuid>

namespace {

qsizetype utf8Size(QStringView text)
{
    return text.toUtf8().size();
}

// The longest start of `text`, ending at a grapheme boundary, that takes at most `budget` bytes.
QString leadingCharacters(const QString& text, qsizetype budget)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype kept = 0;
    qsizetype bytes = 0;
    for (qsizetype next = finder.toNextBoundary(); next > 0; next = finder.toNextBoundary()) {
        bytes += utf8Size(QStringView(text).mid(kept, next - kept));
        if (bytes > budget)
            break;
        kept = next;
    }
    return text.left(kept);
}

// `name` as it fits behind `prefix` in one file name: unchanged when it fits, else its stem is
// cut and its suffix (from the last dot) kept; a suffix that leaves no room is cut with the rest.
QString fittingName(const QString& prefix, const QString& name)
{
    const qsizetype budget = MaxAttachmentFileNameBytes - utf8Size(prefix);
    if (utf8Size(name) <= budget)
        return name;
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot > 0) {
        const QString suffix = name.mid(dot);
        const qsizetype stemBudget = budget - utf8Size(suffix);
        if (stemBudget > 0) {
            const QString stem = leadingCharacters(name.left(dot), stemBudget);
            if (!stem.isEmpty())
                return stem + suffix;
        }
    }
    return leadingCharacters(name, budget);
}

} // namespace

bool isUuidText(const QString& text)
{
    if (text.size() != 36 && text.size() != 38)
        return false;
    const QUuid uuid = QUuid::fromString(text);
    if (uuid.isNull())
        return false;
    const QString canonical = uuid.toString(text.size() == 38 ? QUuid::WithBraces : QUuid::WithoutBraces);
    return canonical.compare(text, Qt::CaseInsensitive) == 0;
}

QString attachmentPath(const QJsonObject& attachment, const QString& downloadsDir, AttachmentPathProblem* problem)
{
    AttachmentPathProblem ignored;
    AttachmentPathProblem& why = problem ? *problem : ignored;
    why = AttachmentPathProblem::RefusedName;
    const QString id = attachment.value(QLatin1String("id")).toString();
    const QString fullName = attachment.value(QLatin1String("name")).toString();
    const QString name = fullName.mid(fullName.lastIndexOf(QLatin1Char('/')) + 1);
    // A NUL can be in no file name here: such a download could never be committed.
    if (!isUuidText(id) || name.isEmpty() || name.contains(QLatin1Char(':')) || name.contains(QLatin1Char('\\')) ||
        name.contains(QChar(u'\0')))
        return {};
    why = AttachmentPathProblem::FolderUnavailable;
    if (downloadsDir.isEmpty() || !QDir().mkpath(downloadsDir))
        return {};
    why = AttachmentPathProblem::None;
    const QString prefix = id + QLatin1Char('-');
    return QDir(downloadsDir).absoluteFilePath(prefix + fittingName(prefix, name));
}
