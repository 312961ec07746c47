/*
 * Forwards each dialog request to Qt or the application's own editors and menu, and keeps the
 * single replaceable object through which callers reach them.
 */
#include "ui/native_dialogs.h"

#include "ui/avatar_crop.h"
#include "ui/mainwindow.h"

#include <QFileDialog>
#include <QMessageBox>

namespace {

// Created on first use, so it is ready however early it is called.
std::unique_ptr<NativeDialogs>& installed()
{
    static std::unique_ptr<NativeDialogs> dialogs = std::make_unique<NativeDialogs>();
    return dialogs;
}

} // namespace

QString NativeDialogs::chooseFolder(QWidget* parent, const QString& caption, const QString& start)
{
    return QFileDialog::getExistingDirectory(parent, caption, start, QFileDialog::ShowDirsOnly);
}

QString NativeDialogs::chooseFile(QWidget* parent, const QString& caption, const QString& start, const QString& filter)
{
    return QFileDialog::getOpenFileName(parent, caption, start, filter);
}

QByteArray NativeDialogs::cropAvatar(QWidget* parent, const QString& path)
{
    return editAvatarCrop(parent, path);
}

// Returns only after the menu closes, as showUserContextMenu runs it with exec.
void NativeDialogs::userMenu(MainWindow& window, const QString& nickname, bool streaming, const QPoint& at)
{
    window.showUserContextMenu(nickname, streaming, at);
}

void NativeDialogs::warning(QWidget* parent, const QString& title, const QString& text)
{
    QMessageBox::warning(parent, title, text, QMessageBox::Ok);
}

NativeDialogs& nativeDialogs()
{
    return *installed();
}

std::unique_ptr<NativeDialogs> installNativeDialogs(std::unique_ptr<NativeDialogs> dialogs)
{
    std::unique_ptr<NativeDialogs> previous = std::move(installed());
    // Null is replaced by a default object, so nativeDialogs can dereference without a check.
    // References obtained earlier stay valid only while the caller keeps the returned owner.
    installed() = dialogs ? std::move(dialogs) : std::make_unique<NativeDialogs>();
    return previous;
}
