#pragma once

// Force-included into the WebAssembly runtime so that a trap aborts with a message
// instead of jumping to a buffer nobody set.
#ifdef __cplusplus
extern "C"
#endif
    void
    quorlane_rnnoise_trap(int code);
