/*
 * Reads the processor's brand text through the CPUID instruction on x86 and returns an empty
 * string on other architectures.
 */
#include "platform/processor_info.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace platform {

QString processorBrandName()
{
#if defined(__x86_64__) || defined(__i386__)
    constexpr unsigned firstExtendedLeaf = 0x80000000u;
    constexpr unsigned firstBrandLeaf = 0x80000002u;
    constexpr unsigned lastBrandLeaf = 0x80000004u;

    unsigned regs[4] = {};
    __cpuid(firstExtendedLeaf, regs[0], regs[1], regs[2], regs[3]);
    const unsigned highest = regs[0];

    // 48 bytes of brand at most, so the zero-filled tail always terminates the text.
    char brand[64] = {};
    // A processor without these leaves reports a lower maximum, so nothing is copied and the text
    // stays empty. Leaf 0x80000003 lands at offset 16, the second of three 16-byte pieces.
    for (unsigned leaf = firstBrandLeaf; leaf <= lastBrandLeaf && leaf <= highest && highest >= firstBrandLeaf; ++leaf) {
        __cpuid(leaf, regs[0], regs[1], regs[2], regs[3]);
        std::memcpy(brand + (leaf - firstBrandLeaf) * 16, regs, 16);
    }
    return QString::fromUtf8(brand);
#else
    return {};
#endif
}

} // namespace platform
