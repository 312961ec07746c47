#pragma once

#include <QString>

// Where the client keeps what it writes beside itself: logs, diagnostics reports and microphone
// recordings, downloads, pasted pictures. The program's folder comes first; an installed client
// whose folder the user cannot write uses the user's own folders instead, so none of these fails
// for want of a place.
namespace AppFolders {

enum class Kind
{
    Log,         // "<program>/log", else "<user data>/log"
    Diagnostics, // "<program>/diagnostics", else "<user data>/diagnostics"
    Downloads,   // "<program>/downloads", else "<user downloads>/Quorlane"
    Scratch,     // "<program>", else the temporary folder: parent of short-lived folders
};

// The folder for `kind`, without a trailing separator. It is not created here.
QString folder(Kind kind);

// True when a file can be created in `path`: it is a folder that takes a probe file, or it does
// not exist yet and its nearest existing ancestor is such a folder.
bool isWritableFolder(const QString& path);

// Tests stand in a program folder of their own; empty restores the executable's.
void setProgramFolderForTesting(const QString& path);

} // namespace AppFolders
