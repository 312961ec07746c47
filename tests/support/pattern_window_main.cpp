// A window of its own process showing the test pattern (video_pattern.h), frame n after n ticks.
//   quorlane_pattern_window [--size WxH] [--pos X,Y] [--fps N] [--title T] [--report-draws] [--busy]
// Prints "window <id>" once the first frame is on the screen; with --report-draws also
// "drawn <n> <microseconds>" each time it has painted frame n, in microseconds of the monotonic
// clock (CLOCK_MONOTONIC, shared by every process), for glass-to-glass measurements. --busy adds
// a patch of fresh noise to every frame, so that frames code to several fragments as a busy
// screen's do. With --title the window has that title, as a window offered for sharing needs.
// Reads commands from stdin, one per line, and answers each with "done <command>" once it took
// effect: "hide", "show", "freeze" (the frame number stops), "go" (it runs again), "slow" (every
// repaint first waits 300 ms, as a busy application would), "quit". Tests end it by its pid.

#include "tests/support/video_pattern.h"

#include <QGuiApplication>
#include <QPainter>
#include <QRandomGenerator>
#include <QRasterWindow>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <unistd.h>

namespace {

class PatternWindow : public QRasterWindow
{
public:
    PatternWindow(int fps, bool reportDraws, bool busy)
        : m_reportDraws(reportDraws)
        , m_busy(busy)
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
    void setSlow(bool slow) { m_slow = slow; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        if (m_slow)
            QThread::msleep(300);
        QPainter painter(this);
        QImage picture = testsupport::renderPattern(size(), m_frame);
        if (m_busy) {
            QRandomGenerator random(m_frame);
            const QRect patch(picture.width() / 2, picture.height() / 2, picture.width() / 8, picture.height() / 8);
            for (int y = patch.top(); y <= patch.bottom(); ++y) {
                auto* line = reinterpret_cast<QRgb*>(picture.scanLine(y));
                for (int x = patch.left(); x <= patch.right(); ++x)
                    line[x] = random.generate() | 0xff000000u;
            }
        }
        painter.drawImage(0, 0, picture);
        if (m_reportDraws) {
            const qint64 us = std::chrono::duration_cast<std::chrono::microseconds>(
                                  std::chrono::steady_clock::now().time_since_epoch())
                                  .count();
            say(QStringLiteral("drawn %1 %2").arg(m_frame).arg(us));
        }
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
    bool m_reportDraws = false;
    bool m_busy = false;
    bool m_slow = false;
};

} // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    QSize size(1280, 720);
    QPoint position(0, 0);
    int fps = 30;
    bool reportDraws = false;
    bool busy = false;
    QString title;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); i += 2) {
        if (args.at(i) == QLatin1String("--report-draws") || args.at(i) == QLatin1String("--busy")) {
            (args.at(i) == QLatin1String("--busy") ? busy : reportDraws) = true;
            --i;
            continue;
        }
        if (i + 1 >= args.size())
            break;
        if (args.at(i) == QLatin1String("--title")) {
            title = args.at(i + 1);
            continue;
        }
        const QStringList parts = args.at(i + 1).split(QRegularExpression(QStringLiteral("[x,]")));
        if (args.at(i) == QLatin1String("--size") && parts.size() == 2)
            size = QSize(parts.at(0).toInt(), parts.at(1).toInt());
        else if (args.at(i) == QLatin1String("--pos") && parts.size() == 2)
            position = QPoint(parts.at(0).toInt(), parts.at(1).toInt());
        else if (args.at(i) == QLatin1String("--fps"))
            fps = args.at(i + 1).toInt();
    }

    PatternWindow window(fps, reportDraws, busy);
    window.setGeometry(QRect(position, size));
    if (!title.isEmpty())
        window.setTitle(title);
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
            else if (command == QLatin1String("slow"))
                window.setSlow(true);
            else if (command == QLatin1String("quit"))
                app.quit();
            else
                continue;
            QTimer::singleShot(100, &app, [command] { PatternWindow::say(QStringLiteral("done ") + command); });
        }
    });
    return app.exec();
}
