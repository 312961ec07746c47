// Stands in for the update helper: records its arguments next to the hand-off file, then
// answers on that file as QUORLANE_FAKE_HELPER says ("ready", "ready-newline", "error",
// "silent"), with QUORLANE_FAKE_HELPER_MESSAGE as the error text, and leaves "done" beside it.
#include <QCoreApplication>
#include <QFile>
#include <QDir>
#include <QFileInfo>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments().mid(1);
    const QString handoff = arguments.value(arguments.indexOf(QStringLiteral("--handoff-file")) + 1);
    if (handoff.isEmpty())
        return 2;
    const QString folder = QFileInfo(handoff).absolutePath();
    auto write = [](const QString& path, const QByteArray& bytes) {
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
    };
    write(folder + QStringLiteral("/arguments.txt"), arguments.join(QLatin1Char('\n')).toUtf8() + "\n" +
                                                         QDir::currentPath().toUtf8());

    const QByteArray mode = qgetenv("QUORLANE_FAKE_HELPER");
    if (mode == "ready")
        write(handoff, "ready");
    else if (mode == "ready-newline")
        write(handoff, "ready\n");
    else if (mode == "error")
        write(handoff, "error\n" + qgetenv("QUORLANE_FAKE_HELPER_MESSAGE"));
    write(folder + QStringLiteral("/done"), "");
    return 0;
}
