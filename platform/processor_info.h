#pragma once

#include <QString>

namespace platform {

// The brand string the processor reports about itself; empty when it has none.
QString processorBrandName();

} // namespace platform
