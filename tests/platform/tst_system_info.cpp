/*
 * Checks how the machine's processor and graphics adapters are named. The processor name is read
 * from the machine running the test, so only its form is tested. The adapter list is tested on a
 * made-up PCI device tree and name database in a temporary folder. One helper writes a file
 * together with its folders, another uses it to lay down a device's id files, and the test hands
 * both paths to the function under test.
 */
#include "platform/graphics_adapters.h"
#include "platform/processor_info.h"
#include "tests/support/test_main.h"

#include <QTest>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

class TestSystemInfo : public QObject
{
    Q_OBJECT

    static void writeFile(const QString& path, const QByteArray& content)
    {
        // QVERIFY returns from this helper alone: a failure is recorded, but the calling test
        // carries on.
        QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }

    static void addDevice(const QString& root, const QString& slot, const char* cls, const char* vendor, const char* device)
    {
        writeFile(root + QLatin1Char('/') + slot + QStringLiteral("/class"), QByteArray(cls) + '\n');
        writeFile(root + QLatin1Char('/') + slot + QStringLiteral("/vendor"), QByteArray(vendor) + '\n');
        writeFile(root + QLatin1Char('/') + slot + QStringLiteral("/device"), QByteArray(device) + '\n');
    }

private slots:
    void processorNameIsTheBrandText()
    {
#if !defined(__x86_64__) && !defined(__i386__)
        QSKIP("the brand string is read from x86 processors only");
#endif
        // Hypervisors may show the kernel another name, so only the shape can be checked here.
        const QString name = platform::processorBrandName();
        QVERIFY(!name.trimmed().isEmpty());
        // The x86 brand string comes from three CPUID leaves of 16 bytes each, so 48 characters is
        // the most it can hold.
        QVERIFY(name.size() <= 48);
        for (const QChar c : name)
            QVERIFY2(c.isPrint(), qPrintable(name));
    }

    void graphicsAdaptersFromPciDevices()
    {
        QTemporaryDir dir;
        const QString devices = dir.filePath(QStringLiteral("devices"));
        addDevice(devices, QStringLiteral("0000:00:01.0"), "0x030000", "0x10de", "0x2206");
        addDevice(devices, QStringLiteral("0000:00:02.0"), "0x020000", "0x10de", "0x2206"); // not a display device
        // Class 0x038000 shares the leading 03 with 0x030000, so this one is listed too, while
        // 0x020000 above is not.
        addDevice(devices, QStringLiteral("0000:00:03.0"), "0x038000", "0x8086", "0x9a49");
        addDevice(devices, QStringLiteral("0000:00:04.0"), "0x030000", "0x1af4", "0x1050");
        addDevice(devices, QStringLiteral("0000:00:05.0"), "0x030000", "0x8086", "0x2206"); // id of another vendor's device
        writeFile(devices + QStringLiteral("/0000:00:06.0/vendor"), "0x10de\n");             // no class file
        const QString ids = dir.filePath(QStringLiteral("pci.ids"));
        writeFile(ids, "# comment\n"
                       "10de  NVIDIA Corporation\n"
                       "\t1b80  GP104 [GeForce GTX 1080]\n"
                       "\t2206  GA102 [GeForce RTX 3080]\n"
                       "\t\t1043 87d5  subsystem line\n"
                       "8086  Intel Corporation\n"
                       "\t9a49  TigerLake-LP GT2 [Iris Xe Graphics]\n"
                       "C 03  Display controller\n"
                       "\t00  VGA compatible controller\n");

        // The order is that of the slot names. Device 2206 is known under 10de only, so for vendor
        // 8086 the numbers stand in for the device name.
        const QStringList expected{QStringLiteral("NVIDIA Corporation GA102 [GeForce RTX 3080]"),
                                   QStringLiteral("Intel Corporation TigerLake-LP GT2 [Iris Xe Graphics]"),
                                   QStringLiteral("PCI 1af4:1050"),
                                   QStringLiteral("Intel Corporation [8086:2206]")};
        // The first database does not exist and is passed over for the next.
        QCOMPARE(platform::graphicsAdapterNames(devices, {dir.filePath(QStringLiteral("missing.ids")), ids}), expected);

        const QStringList bare{QStringLiteral("PCI 10de:2206"), QStringLiteral("PCI 8086:9a49"), QStringLiteral("PCI 1af4:1050"),
                               QStringLiteral("PCI 8086:2206")};
        QCOMPARE(platform::graphicsAdapterNames(devices, {}), bare);
        // A missing device folder gives an empty list.
        QCOMPARE(platform::graphicsAdapterNames(dir.filePath(QStringLiteral("nowhere")), {ids}), QStringList());
    }
};

QUORLANE_GUILESS_TEST_MAIN(TestSystemInfo)
#include "tst_system_info.moc"
