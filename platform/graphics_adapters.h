#pragma once

#include <QString>
#include <QStringList>

namespace platform {

// One description per graphics adapter of the machine, in bus order.
QStringList graphicsAdapterNames();

// The same from a given sysfs PCI device folder and pci.ids databases (the first readable one
// names the devices). A device missing from the database is described by its vendor and device ids.
QStringList graphicsAdapterNames(const QString& pciDevicesFolder, const QStringList& pciIdsFiles);

} // namespace platform
