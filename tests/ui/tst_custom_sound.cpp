// Custom notification sounds: only regular files of at most 10 MiB that decode as WAV are
// copied, each set of bytes once.
#include "tests/support/test_main.h"
#include "ui/custom_sound.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>
#include <QTest>

#include <sys/stat.h>

// Checks which bytes pass as a WAV and what importing a chosen file leaves on disk. The byte
// builders stack up: le16 and le32 make the fields, fmtBody and chunk make the parts, riff wraps
// them, and wav gives a whole file. wavBytes hands raw bytes straight to decodableWav, while files
// first creates one kind of source on disk and then runs importCustomSound on it. The last two
// tests cover repeated imports into one folder and a folder that cannot be made. Tests that touch
// the disk each own a QTemporaryDir, so no copy carries over.
class TestCustomSound : public QObject
{
    Q_OBJECT

private slots:
    void wavBytes_data();
    void wavBytes();
    void files_data();
    void files();
    void sameBytesAreOneCopy();
    void unwritableFolder();
};

namespace {

QByteArray le32(quint32 v)
{
    QByteArray b(4, 0);
    qToLittleEndian(v, b.data());
    return b;
}

QByteArray le16(quint16 v)
{
    QByteArray b(2, 0);
    qToLittleEndian(v, b.data());
    return b;
}

// Takes exactly four bytes of id, so "fmt " needs its trailing space. The size field counts the
// body without the pad byte that RIFF wants after an odd length: "abc" is stored as size 3 and
// four bytes, 12 bytes with the header.
QByteArray chunk(const char* id, const QByteArray& body)
{
    QByteArray c = QByteArray(id, 4) + le32(quint32(body.size())) + body;
    if (body.size() & 1)
        c.append('\0');
    return c;
}

// The 16-byte PCM layout. Byte rate and block size are derived, in whole numbers: 22050 Hz, 2
// channels and 8 bits give 44100 and 2.
QByteArray fmtBody(quint16 format, quint16 channels, quint32 rate, quint16 bits)
{
    return le16(format) + le16(channels) + le32(rate) + le32(rate * channels * bits / 8) + le16(channels * bits / 8) + le16(bits);
}

// The RIFF size leaves out its own 8-byte header but counts the four letters of "WAVE", hence the
// 4.
QByteArray riff(const QByteArray& chunks)
{
    return "RIFF" + le32(quint32(4 + chunks.size())) + "WAVE" + chunks;
}

// With the defaults, 480 samples make 960 data bytes and a file of 12 + 24 + 8 + 960 = 1004 bytes.
// With samples 0 only the 44 header bytes remain.
QByteArray wav(quint16 format = 1, quint16 channels = 1, quint32 rate = 48000, quint16 bits = 16, int samples = 480)
{
    return riff(chunk("fmt ", fmtBody(format, channels, rate, bits)) + chunk("data", QByteArray(samples * channels * bits / 8, '\x10')));
}

// Returns the path so that callers can check and use it in one expression; a failed open or a
// short write gives an empty string. The file is closed when f goes out of scope, before the
// caller imports it.
QString write(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        return {};
    return path;
}

} // namespace

void TestCustomSound::wavBytes_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("decodable");
    QTest::newRow("16-bit mono") << wav() << true;
    QTest::newRow("8-bit stereo") << wav(1, 2, 22050, 8) << true;
    QTest::newRow("24-bit") << wav(1, 2, 44100, 24) << true;
    QTest::newRow("float") << wav(3, 2, 48000, 32) << true;
    QTest::newRow("a list chunk first, odd-sized")
        << riff(chunk("LIST", "abc") + chunk("fmt ", fmtBody(1, 1, 8000, 16)) + chunk("data", QByteArray(160, 1))) << true;
    // The fmt body grows to 40 bytes: the 16 basic ones, the extension size 22, valid bits,
    // channel mask, and a sub-format that starts with code 1 for PCM. The sub-format's other 14
    // bytes are zero here, so the row expects that code to be enough.
    QTest::newRow("extensible PCM")
        << riff(chunk("fmt ", fmtBody(0xFFFE, 2, 48000, 16) + le16(22) + le16(16) + le32(3) + le16(1) + QByteArray(14, 0))
                + chunk("data", QByteArray(64, 1)))
        << true;
    QTest::newRow("text named .wav") << QByteArray("just some words, not audio\n") << false;
    // The explicit length 12 is needed because the literal holds zero bytes; without it the array
    // would end after the \x04.
    QTest::newRow("RIFF header only") << QByteArray("RIFF\x04\0\0\0WAVE", 12) << false;
    QTest::newRow("RIFF of another kind") << QByteArray("RIFF\x04\0\0\0AVI ", 12) + chunk("fmt ", fmtBody(1, 1, 8000, 16)) << false;
    QTest::newRow("no fmt chunk") << riff(chunk("data", QByteArray(64, 1))) << false;
    QTest::newRow("data before fmt") << riff(chunk("data", QByteArray(64, 1)) + chunk("fmt ", fmtBody(1, 1, 8000, 16))) << false;
    QTest::newRow("no data chunk") << riff(chunk("fmt ", fmtBody(1, 1, 8000, 16))) << false;
    QTest::newRow("empty data") << riff(chunk("fmt ", fmtBody(1, 1, 8000, 16)) + chunk("data", {})) << false;
    QTest::newRow("compressed format") << wav(0x55, 2, 44100, 16) << false;
    QTest::newRow("12-bit PCM") << wav(1, 1, 8000, 12) << false;
    // Built by hand because wav() with no channels would also have empty data, and the row could
    // then pass for the wrong reason.
    QTest::newRow("no channels") << riff(chunk("fmt ", fmtBody(1, 0, 8000, 16)) + chunk("data", QByteArray(4, 1))) << false;
    QTest::newRow("rate 0") << riff(chunk("fmt ", fmtBody(1, 1, 0, 16)) + chunk("data", QByteArray(4, 1))) << false;
    QTest::newRow("short fmt") << riff(chunk("fmt ", QByteArray(8, 1)) + chunk("data", QByteArray(4, 1))) << false;
    // The fmt body starts at offset 20, and 20 + 0xFFFFFFF0 wraps to 4 in 32 bits, so a bounds
    // check done in that width would let this size through.
    QTest::newRow("chunk size past the end") << riff(QByteArray("fmt ") + le32(0xFFFFFFF0u) + fmtBody(1, 1, 8000, 16)) << false;
}

void TestCustomSound::wavBytes()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, decodable);
    QCOMPARE(decodableWav(bytes), decodable);
}

void TestCustomSound::files_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("outcome");
    using O = CustomSoundImport::Outcome;
    QTest::newRow("valid WAV") << "wav" << int(O::Saved);
    QTest::newRow("exactly 10 MiB") << "limit" << int(O::Saved);
    QTest::newRow("11 MB") << "large" << int(O::Unreadable);
    QTest::newRow("text named .wav") << "text" << int(O::NotWav);
    QTest::newRow("a folder") << "folder" << int(O::Unreadable);
    // Opening a FIFO for reading normally blocks until a writer comes, so an import that did so
    // would hang here instead of failing.
    QTest::newRow("a FIFO") << "fifo" << int(O::Unreadable);
    QTest::newRow("missing") << "missing" << int(O::Unreadable);
    QTest::newRow("link to a WAV") << "link" << int(O::Saved);
    QTest::newRow("unreadable") << "noaccess" << int(O::Unreadable);
}

void TestCustomSound::files()
{
    QFETCH(QString, kind);
    QFETCH(int, outcome);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Neither this folder nor its parents exist yet, so a Saved row also proves that the import
    // makes the whole path.
    const QString folder = dir.filePath("data/Quorlane/sounds");
    QString source = dir.filePath("chosen.wav");
    if (kind == "wav") {
        QVERIFY(!write(source, wav()).isEmpty());
    } else if (kind == "limit" || kind == "large") {
        const qint64 size = kind == "limit" ? MaxCustomSoundBytes : 11000000;
        QByteArray bytes = wav(1, 1, 48000, 16, 0);
        // The empty WAV measured above is 44 bytes, so at 10 MiB the data takes 10485760 - 44 =
        // 10485716 bytes and the file lands exactly on the limit.
        const QByteArray data(size - bytes.size(), '\x01');
        bytes = riff(chunk("fmt ", fmtBody(1, 1, 48000, 16)) + QByteArray("data") + le32(quint32(data.size())) + data);
        bytes.truncate(size);
        QCOMPARE(bytes.size(), size);
        QVERIFY(!write(source, bytes).isEmpty());
    } else if (kind == "text") {
        QVERIFY(!write(source, "not audio at all").isEmpty());
    } else if (kind == "folder") {
        QVERIFY(QDir(dir.path()).mkdir("chosen.wav"));
    } else if (kind == "fifo") {
        QCOMPARE(::mkfifo(QFile::encodeName(source).constData(), 0600), 0);
    } else if (kind == "link") {
        QVERIFY(!write(dir.filePath("real.wav"), wav()).isEmpty());
        QVERIFY(QFile::link(dir.filePath("real.wav"), source));
    } else if (kind == "noaccess") {
        if (::geteuid() == 0)
            QSKIP("root reads every file");
        QVERIFY(!write(source, wav()).isEmpty());
        QVERIFY(QFile::setPermissions(source, {}));
    }
    // For "missing" no branch above ran, so nothing exists at source.
    const CustomSoundImport result = importCustomSound(source, folder);
    QCOMPARE(int(result.outcome), outcome);
    if (outcome == int(CustomSoundImport::Outcome::Saved)) {
        QFile copy(result.path);
        QVERIFY(copy.open(QIODevice::ReadOnly));
        QFile original(source);
        QVERIFY(original.open(QIODevice::ReadOnly));
        QVERIFY(copy.readAll() == original.readAll());
        QCOMPARE(QFileInfo(result.path).dir().absolutePath(), QFileInfo(folder).absoluteFilePath());
        QVERIFY(QFileInfo(result.path).fileName().endsWith(".wav"));
    } else {
        QVERIFY(result.path.isEmpty());
        // Nothing is written for a refused file.
        QVERIFY(QDir(folder).entryList(QDir::Files).isEmpty());
    }
}

void TestCustomSound::sameBytesAreOneCopy()
{
    QTemporaryDir dir;
    const QString folder = dir.filePath("sounds");
    const QString a = write(dir.filePath("a.wav"), wav());
    const QString b = write(dir.filePath("b.wav"), wav());
    const QString other = write(dir.filePath("c.wav"), wav(1, 2));
    // Four imports of three files: a twice, b with the same bytes under another name, and a stereo
    // one. Only two copies may result.
    const CustomSoundImport first = importCustomSound(a, folder);
    const CustomSoundImport again = importCustomSound(a, folder);
    const CustomSoundImport twin = importCustomSound(b, folder);
    const CustomSoundImport different = importCustomSound(other, folder);
    QCOMPARE(first.path, again.path);
    QCOMPARE(first.path, twin.path);
    QVERIFY(different.path != first.path);
    QCOMPARE(QDir(folder).entryList(QDir::Files).size(), 2);
    // The name is the SHA-256 of the bytes.
    QCOMPARE(QFileInfo(first.path).fileName(),
             QString::fromLatin1(QCryptographicHash::hash(wav(), QCryptographicHash::Sha256).toHex()) + ".wav");
}

void TestCustomSound::unwritableFolder()
{
    QTemporaryDir dir;
    const QString source = write(dir.filePath("a.wav"), wav());
    // A file where the folder should be: the folder cannot be made.
    QVERIFY(!write(dir.filePath("blocked"), "x").isEmpty());
    // A path below a regular file cannot be created even by root, so this fails whoever runs the
    // test. The source is a valid WAV, which leaves saving as the only step that can fail.
    const CustomSoundImport result = importCustomSound(source, dir.filePath("blocked/sounds"));
    QCOMPARE(int(result.outcome), int(CustomSoundImport::Outcome::SaveFailed));
    QVERIFY(result.path.isEmpty());
}

QUORLANE_GUILESS_TEST_MAIN(TestCustomSound)
#include "tst_custom_sound.moc"
