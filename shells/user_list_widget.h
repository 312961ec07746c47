/*
 * Declares a participant card and the list that creates, finds and deletes such cards by nickname.
 * Cards should be added and removed through the list, which keeps its hash and layout in step.
 */
#pragma once

#include <QHash>
#include <QPoint>
#include <QScrollArea>
#include <QString>
#include <QWidget>

class QLabel;
class QVBoxLayout;

// Stand-in for the participant list: one card per member with its name and streaming mark,
// the volume and mute the window gives it, and the context-menu request.
class UserVolumeRow : public QWidget
{
    Q_OBJECT

public:
    UserVolumeRow(const QString& nickname, bool isSelf, QWidget* parent = nullptr);

    void Set_Streaming(bool streaming);
    void Set_Volume_Percent(int percent);
    void Set_Muted(bool muted);

    QString nickname;
    bool isSelf = false;
    bool streaming = false;
    // The setter keeps this within 0..200; writing the field directly skips that clamp.
    int volumePercent = 100;
    bool muted = false;
    QLabel* nameLabel = nullptr;

signals:
    void contextRequested(QString nickname, bool streaming, QPoint globalPos);

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void redraw();
};

class UserListWidget : public QScrollArea
{
    Q_OBJECT

public:
    explicit UserListWidget(QWidget* parent = nullptr);

    void Add_User(const QString& nickname, bool isSelf);
    void Remove_User(const QString& nickname);
    void Clear();
    void Set_Streaming(const QString& nickname, bool streaming);
    void Set_User_Volume_Percent(const QString& nickname, int percent);
    void Set_Muted(const QString& nickname, bool muted);
    void Speaking(const QString& nickname);

    // Null for an unknown nickname. Do not keep the pointer past Remove_User or Clear, which
    // delete the card at once.
    UserVolumeRow* row(const QString& nickname) const { return rows.value(nickname); }

    QWidget* container = nullptr;
    // Its last item is the stretch, not a card. The name hides QWidget::layout() inside this
    // class.
    QVBoxLayout* layout = nullptr;
    QHash<QString, UserVolumeRow*> rows;

signals:
    void User_Context_Menu(QString nickname, bool streaming, QPoint globalPos);
    void User_Volume_Changed(QString nickname, float gain);
};
