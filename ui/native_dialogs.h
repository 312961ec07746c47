#pragma once

#include <QByteArray>
#include <QPoint>
#include <QString>

#include <memory>

class MainWindow;
class QWidget;

// Every modal choice that the page's actions open (the downloads folder, a sound file, an avatar
// picture and its crop, a chat attachment, the user menu, a warning box) goes through here: the system's dialogs
// by default, a stand-in installed by tests and the fuzzer. Each call may run a nested event
// loop, so callers look their state up again after it returns. GUI thread only.
class NativeDialogs
{
public:
    virtual ~NativeDialogs() = default;

    // Empty: cancelled.
    virtual QString chooseFolder(QWidget* parent, const QString& caption, const QString& start);
    virtual QString chooseFile(QWidget* parent, const QString& caption, const QString& start, const QString& filter);
    // The avatar image bytes, or empty when cancelled or failed.
    virtual QByteArray cropAvatar(QWidget* parent, const QString& path);
    virtual void userMenu(MainWindow& window, const QString& nickname, bool streaming, const QPoint& at);
    // A modal warning box with an OK button.
    virtual void warning(QWidget* parent, const QString& title, const QString& text);
};

// The dialogs in use.
NativeDialogs& nativeDialogs();
// Replaces them; null restores the system's. Returns the ones replaced.
std::unique_ptr<NativeDialogs> installNativeDialogs(std::unique_ptr<NativeDialogs> dialogs);
