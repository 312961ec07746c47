#pragma once

#include <QtGlobal>

#include <optional>

namespace platform {

// The NVIDIA driver's encoder and management libraries, only probed for diagnostics. Each call
// mirrors the library entry it names; interpreting the answers is the caller's business.
class NvidiaDriverLibraries
{
public:
    virtual ~NvidiaDriverLibraries() = default;

    // False where the platform has no trusted place to load the driver libraries from.
    virtual bool systemDirectoryKnown() = 0;

    // NvEncodeAPIGetMaxSupportedVersion: its status, or nullopt when the library or the entry is missing.
    virtual std::optional<int> nvEncodeApiGetMaxSupportedVersion(quint32* version) = 0;

    // True when the management library and its three entries below are present.
    virtual bool managementLibraryLoaded() = 0;
    virtual int nvmlInit() = 0;
    virtual int nvmlSystemGetDriverVersion(char* buffer, unsigned length) = 0;
    virtual int nvmlShutdown() = 0;

    // The process-wide real libraries (loaded on first use and never unloaded).
    static NvidiaDriverLibraries& system();
};

} // namespace platform
