#pragma once

#include <QHash>
#include <QPoint>
#include <QScrollArea>
#include <QString>
#include <QWidget>

class QLabel;
class QTimer;
class QVBoxLayout;

// Stand-in for the participant list until its own part lands: one card per member with the
// status marks the windows read (streaming, muted), the speaking highlight and the context menu
// request.
class UserVolumeRow : public QWidget
{
    Q_OBJECT

public:
    UserVolumeRow(const QString& nickname, bool isSelf, QWidget* parent = nullptr);

    void Set_Volume_Percent(int percent);
    int Volume_Percent() const { return volumePercent; }
    void Set_Muted(bool muted);
    void Set_Streaming(bool streaming);
    void Speaking();
    void refresh_Name_Label();

    QString nickname;
    bool isSelf = false;
    bool streaming = false;
    QLabel* nameLabel = nullptr;
    int volumePercent = 100;
    bool muted = false;
    QTimer* speakingTimer = nullptr;

signals:
    void Volume_Changed(QString nickname, float gain);
    void Context_Menu_Requested(QString nickname, bool streaming, QPoint globalPos);
};

class UserListWidget : public QScrollArea
{
    Q_OBJECT

public:
    explicit UserListWidget(QWidget* parent = nullptr);

    void Add_User(const QString& nickname, bool isSelf);
    void Remove_User(const QString& nickname);
    void Clear();
    void Set_User_Volume_Percent(const QString& nickname, int percent);
    void Set_Muted(const QString& nickname, bool muted);
    void Set_Streaming(const QString& nickname, bool streaming);
    void Speaking(const QString& nickname);

    QWidget* container = nullptr;
    QVBoxLayout* layout = nullptr;
    QHash<QString, UserVolumeRow*> rows;

signals:
    void User_Volume_Changed(QString nickname, float gain);
    void User_Context_Menu(QString nickname, bool streaming, QPoint globalPos);
};
