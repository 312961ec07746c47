#pragma once

#include <QHash>
#include <QPoint>
#include <QScrollArea>
#include <QString>
#include <QWidget>

class QLabel;
class QTimer;
class QVBoxLayout;

// One member of the room: badge, name with status marks, a green frame while the member speaks.
class UserVolumeRow : public QWidget
{
    Q_OBJECT

public:
    // How long the speaking frame stays after the last report.
    static constexpr int speakingHoldMs = 350;

    UserVolumeRow(const QString& nickname, bool isSelf, QWidget* parent = nullptr);

    void Set_Volume_Percent(int percent);
    int Volume_Percent() const { return volumePercent; }
    void Set_Muted(bool muted);
    void Set_Streaming(bool streaming);
    void Speaking();
    void refresh_Name_Label();

    // The badge text: the first two characters in upper case, never half of one.
    static QString badgeText(const QString& nickname);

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

private:
    void setSpeaking(bool on);
};

// The scrolling list of member cards, in the order they were added.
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

    UserVolumeRow* row(const QString& nickname) const { return rows.value(nickname); }

    QWidget* container = nullptr;
    QVBoxLayout* layout = nullptr;
    QHash<QString, UserVolumeRow*> rows;

signals:
    void User_Volume_Changed(QString nickname, float gain);
    void User_Context_Menu(QString nickname, bool streaming, QPoint globalPos);
};
