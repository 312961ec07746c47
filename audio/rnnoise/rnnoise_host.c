#include "rnnoise_host.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// emscripten_resize_heap(requested bytes) -> success
u32 Z_aZ_a(struct Z_a_instance_t* host, u32 requested)
{
    wasm_rt_memory_t* memory = &host->module->w2c_c;
    if (requested <= memory->size)
        return 1;
    const u32 pages = (u32)(((u64)requested - memory->size + 65535u) / 65536u);
    return wasm_rt_grow_memory(memory, pages) != (u32)-1;
}

// emscripten_memcpy_big(dest, src, count)
void Z_aZ_b(struct Z_a_instance_t* host, u32 dest, u32 src, u32 count)
{
    wasm_rt_memory_t* memory = &host->module->w2c_c;
    if ((u64)dest + count > memory->size || (u64)src + count > memory->size)
        wasm_rt_trap(WASM_RT_TRAP_OOB);
    memmove(memory->data + dest, memory->data + src, count);
}

// A trap means the module itself is broken (inputs are sanitised before every call).
void quorlane_rnnoise_trap(int code)
{
    fprintf(stderr, "rnnoise: WebAssembly trap %d\n", code);
    abort();
}
