#pragma once

#include <QJsonObject>
#include <QString>

// A UUID written out whole, with or without braces: QUuid::fromString alone also accepts a UUID
// followed by any text, which must never reach a path.
bool isUuidText(const QString& text);

// Why an attachment has no default local path.
enum class AttachmentPathProblem
{
    None,
    RefusedName,      // the id is not a UUID, or the name is empty or holds ":", "\" or a NUL
    FolderUnavailable // the downloads folder cannot be created
};

// Default local path of a chat attachment: "<id>-<file name>" inside `downloadsDir`, where the
// file name is the last path component of the attachment's "name". Empty when the id is not a
// UUID, the name is empty or holds ":", "\" or a NUL, or the folder cannot be created. A name
// too long for the file system is shortened at a character boundary, keeping its suffix.
// `problem`, when given, tells why the path is empty.
QString attachmentPath(const QJsonObject& attachment, const QString& downloadsDir,
                       AttachmentPathProblem* problem = nullptr);

// The longest file name, in bytes of UTF-8, that a download can always be saved under: the file
// system's 255 less the ".XXXXXX" of the save file's named temporary companion, which it needs
// to replace an existing file (and to write at all where unnamed temporary files are missing).
constexpr int MaxAttachmentFileNameBytes = 255 - 7;
