// A stand-in for a game: one titled window, and its sound played by a child process.
//   stream_audio_helper <title> <wav file>
#include <QApplication>
#include <QProcess>
#include <QWidget>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    if (argc < 3)
        return 2;
    QWidget window;
    window.setWindowTitle(QString::fromLocal8Bit(argv[1]));
    window.resize(400, 300);
    window.show();
    QProcess player;
    player.start(QStringLiteral("paplay"), {QString::fromLocal8Bit(argv[2])});
    const int result = app.exec();
    player.kill();
    player.waitForFinished(2000);
    return result;
}
