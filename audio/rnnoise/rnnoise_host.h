#pragma once

#include "rnnoise_wasm.h"

#ifdef __cplusplus
extern "C" {
#endif

// What the translated module imports from its host: access to its own linear memory.
struct Z_a_instance_t {
    Z_rnnoise_instance_t* module;
};

// Exports of the module under the names the C library gives them.
#define rnnoise_wasm_call_ctors Z_rnnoiseZ_d
#define rnnoise_wasm_init Z_rnnoiseZ_e
#define rnnoise_wasm_create Z_rnnoiseZ_f
#define rnnoise_wasm_malloc Z_rnnoiseZ_g
#define rnnoise_wasm_destroy Z_rnnoiseZ_h
#define rnnoise_wasm_free Z_rnnoiseZ_i
#define rnnoise_wasm_process_frame Z_rnnoiseZ_j

void quorlane_rnnoise_trap(int code);

#ifdef __cplusplus
}
#endif
