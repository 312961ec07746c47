// Pictures another member sends that would take the page's renderer gigabytes to decode, on the
// real page and the real loopback media server: PNGs of one colour at 20000x20000 and 30000x30000
// (a megabyte or two each) and a small GIF with one 20000x20000 frame. Each stays a file row, the
// page goes on showing what arrives, and no renderer of the client grows past 500 MB; a small
// picture sent beside them still shows inline.
#include "platform/web_host.h"
#include "ui/mainwindow.h"
#include "ui/quorlane_shell.h"
#include "webui/quorlane_web_view.h"

#include "tests/support/log_capture.h"
#include "tests/support/page_harness.h"
#include "tests/support/private_display_main.h"
#include "tests/support/test_main.h"
#include "tests/support/web_window_test_main.h"
#include "tests/ui/shell_rig.h"

#include <QBuffer>
#include <QColor>
#include <QDir>
#include <QElapsedTimer>
#include <QHash>
#include <QImage>
#include <QImageReader>
#include <QTemporaryDir>

#include <zlib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

using namespace testsupport;

namespace {

QByteArray bytesOf(std::initializer_list<int> values)
{
    QByteArray bytes;
    for (const int value : values)
        bytes += char(value & 0xff);
    return bytes;
}

QByteArray be32(quint32 v)
{
    return bytesOf({int(v >> 24), int(v >> 16), int(v >> 8), int(v)});
}

QByteArray pngChunk(const QByteArray& type, const QByteArray& data)
{
    const QByteArray typed = type + data;
    return be32(quint32(data.size())) + typed +
           be32(quint32(crc32(0, reinterpret_cast<const Bytef*>(typed.constData()), uInt(typed.size()))));
}

// `rows` deflated alone (no reference to anything before them), ending on a byte boundary, so
// that copies of the result follow each other in one stream.
QByteArray deflatedAlone(const QByteArray& rows)
{
    z_stream stream{};
    if (deflateInit2(&stream, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
    QByteArray out(int(deflateBound(&stream, uLong(rows.size())) + 64), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(rows.constData()));
    stream.avail_in = uInt(rows.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = uInt(out.size());
    const int result = deflate(&stream, Z_FULL_FLUSH);
    const qsizetype written = out.size() - qsizetype(stream.avail_out);
    deflateEnd(&stream);
    return result == Z_OK && stream.avail_in == 0 ? out.left(written) : QByteArray();
}

// A PNG of one colour, written as a stream without ever holding its pixels: a block of rows is
// deflated once and repeated; the checksum is combined from the block's.
QByteArray oneColourPng(quint32 width, quint32 height, const QColor& colour)
{
    constexpr quint32 BlockRows = 64;
    QByteArray row(1, '\0'); // filter: none
    for (quint32 x = 0; x < width; ++x)
        row += bytesOf({colour.red(), colour.green(), colour.blue()});
    QByteArray idat("\x78\xda", 2);
    uLong adler = adler32(0, nullptr, 0);
    auto append = [&](quint32 rows) {
        const QByteArray raw = row.repeated(rows);
        const QByteArray block = deflatedAlone(raw);
        const uLong blockAdler = adler32(1, reinterpret_cast<const Bytef*>(raw.constData()), uInt(raw.size()));
        return std::make_pair(block, blockAdler);
    };
    const auto [block, blockAdler] = append(qMin(BlockRows, height));
    const qint64 blockBytes = qint64(row.size()) * qMin(BlockRows, height);
    for (quint32 done = 0; done + BlockRows <= height; done += BlockRows) {
        idat += block;
        adler = adler32_combine(adler, blockAdler, blockBytes);
    }
    if (const quint32 rest = height % BlockRows) {
        const auto [tail, tailAdler] = append(rest);
        idat += tail;
        adler = adler32_combine(adler, tailAdler, qint64(row.size()) * rest);
    }
    idat += QByteArray("\x03\x00", 2) + be32(quint32(adler)); // the empty last block, the checksum
    return QByteArray("\x89PNG\r\n\x1a\n") + pngChunk("IHDR", be32(width) + be32(height) + QByteArray("\x08\x02\0\0\0", 5)) +
           pngChunk("IDAT", idat) + pngChunk("IEND", {});
}

// A GIF whose logical screen is 10x10 and whose one frame is `width` x `height`: a few dozen bytes.
QByteArray gifWithOneLargeFrame(quint16 width, quint16 height)
{
    auto le16 = [](quint16 v) { return bytesOf({v, v >> 8}); };
    return "GIF89a" + le16(10) + le16(10) + QByteArray("\x80\x00\x00", 3) + QByteArray("\x00\x00\x00\xff\xff\xff", 6) +
           QByteArray("\x21\xf9\x04\x00\x00\x00\x00\x00", 8) + '\x2c' + le16(0) + le16(0) + le16(width) + le16(height) +
           QByteArray("\x00\x02\x01\x2c\x00\x3b", 6); // a clear and an end code, the trailer
}

// Resident memory of the process, in bytes; -1 when it is gone.
qint64 residentBytes(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/status").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : file.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    return -1;
}

// The engine's renderer processes started by this process (its descendants): those named so, and
// those its zygotes forked, which keep their zygote's command line.
QList<qint64> ownRenderers()
{
    QHash<qint64, qint64> parents;
    QHash<qint64, QByteArray> commands;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (!number)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        const qsizetype close = text.lastIndexOf(')');
        if (close < 0)
            continue;
        parents.insert(pid, text.mid(close + 2).split(' ').value(1).toLongLong());
        QFile command(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (command.open(QIODevice::ReadOnly))
            commands.insert(pid, command.readAll());
    }
    const qint64 self = QCoreApplication::applicationPid();
    QList<qint64> own;
    for (auto it = commands.cbegin(); it != commands.cend(); ++it) {
        const bool zygote = it.value().contains("--type=zygote");
        if (!it.value().contains("--type=renderer") && !(zygote && commands.value(parents.value(it.key())).contains("--type=zygote")))
            continue;
        qint64 at = it.key();
        for (int depth = 0; depth < 16 && at > 1; ++depth) {
            at = parents.value(at);
            if (at == self) {
                own << it.key();
                break;
            }
        }
    }
    return own;
}

// The largest resident size any of the client's renderers reaches, looked at every 20 ms on a
// thread of its own: a scan of /proc takes long on a busy machine, and the test's GUI thread is
// the client's, which must be free to show what arrives.
class RendererSampler
{
public:
    ~RendererSampler() { stop(); }

    void start()
    {
        worker = std::thread([this] {
            QList<qint64> renderers;
            QElapsedTimer found;
            while (!stopping.load()) {
                // A new renderer is looked for now and then; the known ones are read every time.
                if (!found.isValid() || found.elapsed() >= 250) {
                    renderers = ownRenderers();
                    found.restart();
                }
                for (const qint64 pid : std::as_const(renderers))
                    largestBytes.store(qMax(largestBytes.load(), residentBytes(pid)));
                ++lookCount;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }

    void stop()
    {
        stopping.store(true);
        if (worker.joinable())
            worker.join();
    }

    qint64 largest() const { return largestBytes.load(); }
    int looks() const { return lookCount.load(); }

private:
    std::atomic<bool> stopping{false};
    std::atomic<qint64> largestBytes{0};
    std::atomic<int> lookCount{0};
    std::thread worker;
};

} // namespace

class TestPagePictures : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir folder;
    std::unique_ptr<ShellRig> rig;
    std::unique_ptr<PageHarness> page;

    FakeChatServer& server() { return rig->chat; }

    static QString messageSelector(const QJsonObject& message)
    {
        return QStringLiteral("li.message[data-id=\"%1\"]").arg(message.value("id").toString());
    }

private slots:
    void initTestCase()
    {
        if (!privateDisplay())
            QSKIP("no private display");
        QVERIFY2(platform::webHost().available(), qPrintable(platform::webHost().unavailableReason()));
        QVERIFY(folder.isValid());
        rig = std::make_unique<ShellRig>();
        rig->widgetFace = false;
        QVERIFY(rig->startServers());
        server().rooms = QJsonArray{QJsonObject{{"id", "lobby"}, {"name", "Зал"}, {"voiceBitrate", 64}}};
        rig->udp->addScriptedMember(scripted(QStringLiteral("bob")));
        QVERIFY(rig->openWindow(false, {}, true));
        MainWindow& window = *rig->window;
        runsAsForAUser(*rig);
        window.quitApplication = [] {};
        window.chatView->downloadsDir = folder.filePath(QStringLiteral("downloads"));
        window.move(0, 0);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window, 10000));
        page = std::make_unique<PageHarness>();
        QVERIFY(page->attach(*rig->shell->webView));
        QVERIFY(rig->connectAs(QStringLiteral("ann")));
        QVERIFY(rig->waitForChatReady());
        QVERIFY(page->waitFor(QStringLiteral("!!document.querySelector('.member[data-name=bob]')"), 15000));
    }

    void cleanupTestCase()
    {
        page.reset();
        rig.reset();
    }

    // What the test sends is what it says: the generator's PNG decodes to its colour, and the
    // large files' headers name their sizes while the files stay small.
    void theFilesAreWhatTheyClaim()
    {
        const QImage small = QImage::fromData(oneColourPng(300, 200, QColor(20, 160, 90)), "PNG");
        QCOMPARE(small.size(), QSize(300, 200));
        QCOMPARE(small.pixelColor(299, 199), QColor(20, 160, 90));
        for (const quint32 side : {20000u, 30000u}) {
            const QByteArray bytes = oneColourPng(side, side, QColor(230, 40, 200));
            QVERIFY2(bytes.size() > 1000000 && bytes.size() < 3200000, qPrintable(QString::number(bytes.size())));
            QBuffer buffer;
            buffer.setData(bytes);
            QImageReader reader(&buffer, "png");
            QCOMPARE(reader.size(), QSize(int(side), int(side)));
        }
    }

    void largePicturesStayFileRowsAndThePageGoesOn()
    {
        LogCapture log;
        QVERIFY(!ownRenderers().isEmpty());
        RendererSampler sampler;
        sampler.start();

        // How long a plain message takes to show on this machine as it is now, for the report below.
        QElapsedTimer clock;
        clock.start();
        const QJsonObject before = server().postMessage(QStringLiteral("lobby"), QStringLiteral("bob"), QStringLiteral("вы тут?"));
        QVERIFY(page->waitFor(QStringLiteral("(e => !!e && e.textContent.includes('вы тут?'))(document.querySelector('%1 .body'))")
                                  .arg(messageSelector(before)),
                              30000));
        const qint64 plainMs = clock.elapsed();

        const QList<std::pair<QString, QByteArray>> files{
            {QStringLiteral("поле.png"), oneColourPng(20000, 20000, QColor(230, 40, 200))},
            {QStringLiteral("небо.png"), oneColourPng(30000, 30000, QColor(40, 90, 230))},
            {QStringLiteral("кадр.gif"), gifWithOneLargeFrame(20000, 20000)},
            {QStringLiteral("лист.png"), oneColourPng(240, 160, QColor(20, 160, 90))},
        };
        QList<QJsonObject> messages;
        for (const auto& [name, bytes] : files)
            messages << server().postMessage(QStringLiteral("lobby"), QStringLiteral("bob"), QString(), true,
                                             server().addFile(name, bytes));
        for (const QJsonObject& message : messages)
            QVERIFY(page->waitFor(QStringLiteral("!!document.querySelector('%1 .fileRow')").arg(messageSelector(message)), 15000));

        // A later message still shows, whatever the pictures cost. How long it took is reported beside
        // a plain one's, not judged: on a busy machine the two moments see different loads.
        clock.restart();
        const QJsonObject later = server().postMessage(QStringLiteral("lobby"), QStringLiteral("bob"), QStringLiteral("ещё здесь?"));
        QVERIFY(page->waitFor(QStringLiteral("(e => !!e && e.textContent.includes('ещё здесь?'))(document.querySelector('%1 .body'))")
                                  .arg(messageSelector(later)),
                              30000));
        const qint64 laterMs = clock.elapsed();
        qInfo("the later message showed after %lld ms, a plain one before the pictures after %lld ms", laterMs, plainMs);

        // The small picture shows inline, loaded whole through the media server's picture address.
        const QString small = messageSelector(messages.last()) + QStringLiteral(" .picture img");
        QVERIFY(page->waitFor(QStringLiteral("(i => !!i && i.complete && i.naturalWidth === 240 && i.src.endsWith('/picture'))"
                                             "(document.querySelector('%1'))")
                                  .arg(small),
                              30000));
        // Each large one is refused by the media server and stays a file row with its name.
        QVERIFY(QTest::qWaitFor([&] { return log.count(QStringLiteral("stays a file: over 16000000 pixels")) >= 3; }, 60000));
        for (int i = 0; i < 3; ++i) {
            const QString message = messageSelector(messages.at(i));
            QVERIFY2(page->waitFor(QStringLiteral("!document.querySelector('%1 .picture')").arg(message), 30000), qPrintable(files.at(i).first));
            QCOMPARE(page->textOf(message + QStringLiteral(" .fileName")), files.at(i).first);
        }
        QVERIFY(log.contains(QStringLiteral("A chat picture of 20000x20000 pixels stays a file")));
        QVERIFY(log.contains(QStringLiteral("A chat picture of 30000x30000 pixels stays a file")));
        // Still answering once all is settled.
        page->settle();
        sampler.stop();
        const qint64 largest = sampler.largest();
        const int looks = sampler.looks();
        qInfo("the largest renderer held %lld MB (%d looks)", largest / (1024 * 1024), looks);
        QVERIFY(looks > 0 && largest > 0);
        QVERIFY2(largest < 500LL * 1024 * 1024, qPrintable(QStringLiteral("%1 MB").arg(largest / (1024 * 1024))));
    }
};

QUORLANE_TEST_ENTRY(int argc, char** argv)
{
    PrivateDisplay display;
    display.screenSize = QSize(1920, 1080);
    if (!usePrivateDisplay(display, false))
        return 1;
    QUORLANE_RUN_WEB_WINDOW_TEST(TestPagePictures, display);
}

#include "tst_page_pictures.moc"
