// A window of its own process showing the test pattern (video_pattern.h), frame n after n ticks.
//   quorlane_pattern_window [--size WxH] [--pos X,Y] [--fps N]
// Prints "window <id>" once the first frame is on the screen. Reads commands from stdin, one per
// line, and answers each with "done <command>" once it took effect: "hide", "show", "freeze"
// (the frame number stops), "go" (it runs again), "quit". Tests end it by its pid.

#include "tests/support/video_pattern.h"

#include <QGuiApplication>
#include <QPainter>
#include <QRasterWindow>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdio>
#include <unistd.h>

namespace {

class PatternWindow : public QRasterWindow
{
public:
    explicit PatternWindow(int fps)
    {
        setFlags(Qt::Window | Qt::FramelessWindowHint);
        connect(&m_ticks, &QTimer::timeout, this, [this] {
            ++m_frame;
            update();
        });
        m_ticks.setTimerType(Qt::PreciseTimer);
        m_ticks.start(1000 / qMax(1, fps));
    }

    void setRunning(bool running) { running ? m_ticks.start() : m_ticks.stop(); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.drawImage(0, 0, testsupport::renderPattern(size(), m_frame));
        if (!m_announced) {
            m_announced = true;
            // Once the first frame has reached the server.
            QTimer::singleShot(100, this, [this] { say(QStringLiteral("window %1").arg(winId())); });
        }
    }

public:
    static void say(const QString& line)
    {
        std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
        std::fflush(stdout);
    }

private:
    QTimer m_ticks;
    quint32 m_frame = 0;
    bool m_announced = false;
};

} // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    QSize size(1280, 720);
    QPoint position(0, 0);
    int fps = 30;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        const QStringList parts = args.at(i + 1).split(QRegularExpression(QStringLiteral("[x,]")));
        if (args.at(i) == QLatin1String("--size") && parts.size() == 2)
            size = QSize(parts.at(0).toInt(), parts.at(1).toInt());
        else if (args.at(i) == QLatin1String("--pos") && parts.size() == 2)
            position = QPoint(parts.at(0).toInt(), parts.at(1).toInt());
        else if (args.at(i) == QLatin1String("--fps"))
            fps = args.at(i + 1).toInt();
    }

    PatternWindow window(fps);
    window.setGeometry(QRect(position, size));
    window.show();

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buffer[256];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            input.setEnabled(false);
            return;
        }
        for (const QByteArray& raw : QByteArray(buffer, n).split('\n')) {
            const QString command = QString::fromLatin1(raw).trimmed();
            if (command == QLatin1String("hide"))
                window.hide();
            else if (command == QLatin1String("show"))
                window.show();
            else if (command == QLatin1String("freeze"))
                window.setRunning(false);
            else if (command == QLatin1String("go"))
                window.setRunning(true);
            else if (command == QLatin1String("quit"))
                app.quit();
            else
                continue;
            QTimer::singleShot(100, &app, [command] { PatternWindow::say(QStringLiteral("done ") + command); });
        }
    });
    return app.exec();
}
