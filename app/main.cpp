#include "build_config.h"

#include <QApplication>
#include <QMainWindow>

int qMain(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quorlane"));
    QApplication::setApplicationVersion(QStringLiteral(QUORLANE_VERSION));
    QMainWindow window;
    window.show();
    return app.exec();
}

int main(int argc, char** argv)
{
    return qMain(argc, argv);
}
