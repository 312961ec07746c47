/*
 * Accepts WAV files in a few sample formats and stores them under a name made from their content.
 * importCustomSound reads the source once, then checks and saves those same bytes, so a later
 * change to the source cannot affect the copy. decodableWav walks the chunk headers and does not
 * look at the samples.
 */
#include "ui/custom_sound.h"

#include "app/atomic_file.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QtEndian>

namespace {

// There is no bounds check: the caller makes sure that four bytes exist at `at`.
quint32 le32(const QByteArray& bytes, qsizetype at)
{
    return qFromLittleEndian<quint32>(bytes.constData() + at);
}

quint16 le16(const QByteArray& bytes, qsizetype at)
{
    return qFromLittleEndian<quint16>(bytes.constData() + at);
}

bool acceptableFormat(const QByteArray& bytes, qsizetype at, quint32 size)
{
    // The fields read below end at byte 16; the caller has already checked that `size` bytes are
    // present.
    if (size < 16)
        return false;
    quint16 format = le16(bytes, at);
    const quint16 channels = le16(bytes, at + 2);
    const quint32 rate = le32(bytes, at + 4);
    const quint16 bits = le16(bytes, at + 14);
    // WAVE_FORMAT_EXTENSIBLE names the real format in the first two bytes of its sub-format.
    if (format == 0xFFFE) {
        if (size < 40)
            return false;
        format = le16(bytes, at + 24);
    }
    if (channels < 1 || channels > 8 || rate < 1 || rate > 384000)
        return false;
    if (format == 1)
        return bits == 8 || bits == 16 || bits == 24 || bits == 32;
    if (format == 3)
        return bits == 32;
    return false;
}

} // namespace

QString customSoundFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Quorlane/sounds");
}

bool decodableWav(const QByteArray& bytes)
{
    if (bytes.size() < 12 || !bytes.startsWith("RIFF") || bytes.mid(8, 4) != "WAVE")
        return false;
    bool format = false;
    qsizetype at = 12;
    while (at + 8 <= bytes.size()) {
        const QByteArray id = bytes.mid(at, 4);
        const quint32 size = le32(bytes, at + 4);
        const qsizetype body = at + 8;
        // The walk ends at the first data chunk, so the format chunk has to come before it. The
        // declared size may run past the end of the bytes, as long as at least one byte follows
        // the header.
        if (id == "data")
            return format && size > 0 && body < bytes.size();
        // Other chunks must fit whole, which keeps the reads in acceptableFormat inside the array.
        if (qint64(size) > bytes.size() - body)
            return false;
        if (id == "fmt ") {
            if (!acceptableFormat(bytes, body, size))
                return false;
            format = true;
        }
        at = body + qsizetype(size) + (size & 1); // chunks are padded to even sizes
    }
    return false;
}

CustomSoundImport importCustomSound(const QString& source, const QString& folder)
{
    CustomSoundImport result;
    // isFile follows links: a link to a regular file counts; folders, FIFOs and devices do not
    // (a FIFO would block the read).
    const QFileInfo info(source);
    if (!info.isFile() || info.size() > MaxCustomSoundBytes)
        return result;
    QFile file(source);
    if (!file.open(QIODevice::ReadOnly))
        return result;
    // One byte past the limit tells a file that grew after the size check.
    const QByteArray bytes = file.read(MaxCustomSoundBytes + 1);
    if (bytes.size() > MaxCustomSoundBytes || file.error() != QFileDevice::NoError)
        return result;
    if (!decodableWav(bytes)) {
        result.outcome = CustomSoundImport::Outcome::NotWav;
        return result;
    }
    // With the content hash as the name, importing the same sound twice, from whatever place,
    // leads to the same path.
    const QString name = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    const QString path = folder + QLatin1Char('/') + name + QStringLiteral(".wav");
    QFile existing(path);
    // The stored bytes are compared in full, so a file with the right name but damaged content is
    // written again.
    const bool present = existing.open(QIODevice::ReadOnly) && existing.size() == bytes.size() && existing.readAll() == bytes;
    existing.close();
    if (!present && (!QDir().mkpath(folder) || !saveFileAtomically(path, bytes))) {
        result.outcome = CustomSoundImport::Outcome::SaveFailed;
        return result;
    }
    result.outcome = CustomSoundImport::Outcome::Saved;
    result.path = path;
    return result;
}
