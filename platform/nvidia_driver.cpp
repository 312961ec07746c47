/*
 * Looks up a handful of NVIDIA encoder and management entry points at run time and forwards calls
 * to them. The calls that need a library run a one-time load first, so callers need no setup call.
 * What was not found stays a null pointer, and the forwarding methods turn that into nullopt or -1
 * instead of calling through it.
 */
#include "platform/nvidia_driver.h"

#include <dlfcn.h>

#include <mutex>

namespace platform {

namespace {

// The libraries come from the dynamic loader's system search path by their soname only, never
// from a folder the user or the working directory could plant a copy in.
class LinuxNvidiaDriverLibraries final : public NvidiaDriverLibraries
{
public:
    bool systemDirectoryKnown() override { return true; }

    std::optional<int> nvEncodeApiGetMaxSupportedVersion(quint32* version) override
    {
        load();
        if (!m_getMaxSupportedVersion)
            return std::nullopt;
        return static_cast<int>(m_getMaxSupportedVersion(version));
    }

    bool managementLibraryLoaded() override
    {
        load();
        // All three entries must be there, so a library lacking one counts as absent and the calls
        // below return -1 without touching it.
        return m_init && m_shutdown && m_driverVersion;
    }

    int nvmlInit() override { return managementLibraryLoaded() ? m_init() : -1; }
    int nvmlSystemGetDriverVersion(char* buffer, unsigned length) override
    {
        return managementLibraryLoaded() ? m_driverVersion(buffer, length) : -1;
    }
    int nvmlShutdown() override { return managementLibraryLoaded() ? m_shutdown() : -1; }

private:
    using GetMaxSupportedVersion = quint32 (*)(quint32*);
    using NvmlInit = int (*)();
    using NvmlDriverVersion = int (*)(char*, unsigned);

    template <typename F>
    static F resolve(void* library, const char* name)
    {
        return library ? reinterpret_cast<F>(dlsym(library, name)) : nullptr;
    }

    void load()
    {
        // The flag is set even when a library is missing: a driver installed later is not noticed
        // by this object. The handles are not closed, which keeps the resolved pointers valid.
        std::call_once(m_loaded, [this] {
            void* encoder = dlopen("libnvidia-encode.so.1", RTLD_NOW | RTLD_LOCAL);
            m_getMaxSupportedVersion = resolve<GetMaxSupportedVersion>(encoder, "NvEncodeAPIGetMaxSupportedVersion");
            void* management = dlopen("libnvidia-ml.so.1", RTLD_NOW | RTLD_LOCAL);
            m_init = resolve<NvmlInit>(management, "nvmlInit_v2");
            m_shutdown = resolve<NvmlInit>(management, "nvmlShutdown");
            m_driverVersion = resolve<NvmlDriverVersion>(management, "nvmlSystemGetDriverVersion");
        });
    }

    std::once_flag m_loaded;
    GetMaxSupportedVersion m_getMaxSupportedVersion = nullptr;
    NvmlInit m_init = nullptr;
    NvmlInit m_shutdown = nullptr;
    NvmlDriverVersion m_driverVersion = nullptr;
};

} // namespace

NvidiaDriverLibraries& NvidiaDriverLibraries::system()
{
    static LinuxNvidiaDriverLibraries libraries;
    return libraries;
}

} // namespace platform
