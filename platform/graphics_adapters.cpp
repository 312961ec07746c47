/*
 * Names each display-class PCI device by reading the hex ids in its sysfs folder and finding them
 * in the text of a pci.ids database. The database is loaded once per call and scanned again for
 * each adapter. Where it gives no name, the numeric ids take its place.
 */
#include "platform/graphics_adapters.h"

#include <QDir>
#include <QFile>

#include <optional>

namespace platform {

namespace {

// A larger file is passed over and the next path is tried.
constexpr qint64 MaxIdsFileSize = 16 * 1024 * 1024;

std::optional<uint> readHexFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    bool ok = false;
    // Sysfs writes values such as "0x030000" and a newline; base 16 parsing accepts the prefix
    // once the newline is trimmed.
    const uint value = QString::fromLatin1(file.read(64)).trimmed().toUInt(&ok, 16);
    return ok ? std::optional<uint>(value) : std::nullopt;
}

struct PciName
{
    QString vendor;
    QString device;
};

// Vendor lines start in the first column, their devices follow with one tab and subsystems with
// two. The scan therefore needs to find the vendor before a device line counts, as device ids
// repeat between vendors.
PciName lookUp(const QByteArray& database, uint vendorId, uint deviceId)
{
    // Padded to the file's four digits and two spaces: id 0x12 gives "0012  ".
    const QByteArray vendorKey = QByteArray::number(vendorId, 16).rightJustified(4, '0') + "  ";
    const QByteArray deviceKey = '\t' + QByteArray::number(deviceId, 16).rightJustified(4, '0') + "  ";
    PciName name;
    bool inVendor = false;
    for (const QByteArray& line : database.split('\n')) {
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        if (line.startsWith('\t')) {
            if (inVendor && !line.startsWith("\t\t") && line.startsWith(deviceKey)) {
                name.device = QString::fromUtf8(line.mid(deviceKey.size())).trimmed();
                break;
            }
            continue;
        }
        // A new top-level entry: a vendor or, past the vendors, the device class list.
        if (inVendor || line.startsWith("C "))
            break;
        if (line.startsWith(vendorKey)) {
            name.vendor = QString::fromUtf8(line.mid(vendorKey.size())).trimmed();
            inVendor = true;
        }
    }
    return name;
}

} // namespace

QStringList graphicsAdapterNames(const QString& pciDevicesFolder, const QStringList& pciIdsFiles)
{
    QByteArray database;
    for (const QString& path : pciIdsFiles) {
        QFile file(path);
        if (file.open(QIODevice::ReadOnly) && file.size() <= MaxIdsFileSize) {
            database = file.readAll();
            break;
        }
    }

    QStringList names;
    const QDir folder(pciDevicesFolder);
    for (const QString& entry : folder.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        const QString base = folder.filePath(entry) + QLatin1Char('/');
        const auto deviceClass = readHexFile(base + QStringLiteral("class"));
        // The class value holds base class, subclass and interface, one byte each. 0x030000 and
        // 0x030200 both shift down to 0x03, display controller.
        if (!deviceClass || (*deviceClass >> 16) != 0x03)
            continue;
        // An unreadable id becomes 0 and shows as 0000, so the adapter is still listed.
        const uint vendorId = readHexFile(base + QStringLiteral("vendor")).value_or(0);
        const uint deviceId = readHexFile(base + QStringLiteral("device")).value_or(0);
        const PciName name = lookUp(database, vendorId, deviceId);
        const QString ids = QStringLiteral("%1:%2").arg(vendorId, 4, 16, QLatin1Char('0')).arg(deviceId, 4, 16, QLatin1Char('0'));
        if (name.vendor.isEmpty())
            names << QStringLiteral("PCI %1").arg(ids);
        else if (name.device.isEmpty())
            names << QStringLiteral("%1 [%2]").arg(name.vendor, ids);
        else
            names << name.vendor + QLatin1Char(' ') + name.device;
    }
    return names;
}

QStringList graphicsAdapterNames()
{
    return graphicsAdapterNames(QStringLiteral("/sys/bus/pci/devices"),
                                {QStringLiteral("/usr/share/misc/pci.ids"), QStringLiteral("/usr/share/hwdata/pci.ids")});
}

} // namespace platform
