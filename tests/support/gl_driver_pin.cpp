// Linked into the test programs and the display-opening fuzzers of the sanitizer build only.
//
// Mesa loads its software GL driver (dri/swrast_dri.so) for a display's GL screen and unloads it
// when that display is closed, i.e. when the application object goes, before the leak check at
// exit. A block that only the driver's own data pointed at then counts as leaked (Debian 12's
// Mesa 22.3.6 keeps such a block of its processor detection on AMD processors), and the frame
// that allocated it lies in no module any more, so no suppression can name it. Loaded here first
// with RTLD_NODELETE, the driver stays mapped to the end: its data is scanned, its blocks stay
// reachable, and what it really leaks is still reported under its name (tests/support/lsan.supp).
// Without the driver nothing is loaded.

#include <dlfcn.h>
#include <link.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Mesa's own override first, then the dynamic loader's search folders, under which Mesa's
// packages put their drivers (<libdir>/dri).
std::vector<std::string> driverFolders()
{
    std::vector<std::string> folders;
    if (const char* overridden = std::getenv("LIBGL_DRIVERS_PATH")) {
        std::string_view rest(overridden);
        while (!rest.empty()) {
            const auto colon = rest.find(':');
            if (colon != 0)
                folders.emplace_back(rest.substr(0, colon));
            if (colon == std::string_view::npos)
                break;
            rest.remove_prefix(colon + 1);
        }
    }

    void* program = dlopen(nullptr, RTLD_LAZY);
    Dl_serinfo size{};
    if (program && dlinfo(program, RTLD_DI_SERINFOSIZE, &size) == 0 && size.dls_size >= sizeof(Dl_serinfo)) {
        const std::unique_ptr<Dl_serinfo, decltype(&std::free)> paths(
            static_cast<Dl_serinfo*>(std::malloc(size.dls_size)), &std::free);
        if (paths && dlinfo(program, RTLD_DI_SERINFOSIZE, paths.get()) == 0
            && dlinfo(program, RTLD_DI_SERINFO, paths.get()) == 0) {
            for (unsigned int i = 0; i < paths->dls_cnt; ++i)
                folders.push_back(std::string(paths->dls_serpath[i].dls_name) + "/dri");
        }
    }
    if (program)
        dlclose(program);
    return folders;
}

bool keepGlDriverLoaded()
{
    for (const std::string& folder : driverFolders()) {
        // The same file under another name (/lib is /usr/lib) is the same object to the loader.
        if (dlopen((folder + "/swrast_dri.so").c_str(), RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE))
            return true;
    }
    dlerror();
    return false;
}

[[maybe_unused]] const bool glDriverKept = keepGlDriverLoaded();

} // namespace
