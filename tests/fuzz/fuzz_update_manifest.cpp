// Update manifests as a server may send them. Besides crashes it checks what the client relies
// on: only a newer release with a trimmed https address and a version of numbers alone is offered.

#include "app/update_manifest.h"

#include <QUrl>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const QVersionNumber current(2, 2, 1);
    const UpdateManifest manifest =
        UpdateManifest::evaluate(QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size)), current);
    if (manifest.verdict != UpdateManifest::Verdict::Newer)
        return 0;
    qsizetype parsed = 0;
    const QVersionNumber version = QVersionNumber::fromString(manifest.version, &parsed);
    const QUrl repository(manifest.repositoryUrl, QUrl::TolerantMode);
    if (parsed != manifest.version.size() || QVersionNumber::compare(version, current) <= 0 || manifest.version != manifest.version.trimmed() ||
        repository.scheme() != QLatin1String("https") || repository.host().isEmpty() || manifest.repositoryUrl != manifest.repositoryUrl.trimmed())
        std::abort();
    return 0;
}
