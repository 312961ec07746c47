/*
 * Runs the RNNoise WebAssembly module, translated to C, on single audio frames. create() sets up
 * the runtime once per process, then builds a module with its own memory, model state and a
 * two-frame buffer. processFrame() copies a cleaned frame in, runs the model and copies the result
 * out.
 */
#include "audio/rnnoise/rnnoise_denoiser.h"

#include "audio/rnnoise/rnnoise_host.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

struct RnnoiseDenoiser::Module
{
    Z_rnnoise_instance_t instance{};
    Z_a_instance_t host{};
    u32 state = 0;
    u32 buffer = 0; // input frame followed by output frame, in module memory
    bool instantiated = false;

    ~Module()
    {
        if (instantiated)
            Z_rnnoise_free(&instance);
    }

    // Turns a module offset into a host pointer, which holds only until the module's memory grows:
    // keep offsets across calls, not pointers.
    float* frame(u32 offset) { return reinterpret_cast<float*>(instance.w2c_c.data + offset); }
};

std::unique_ptr<RnnoiseDenoiser> RnnoiseDenoiser::create()
{
    static std::once_flag once;
    std::call_once(once, [] {
        wasm_rt_init();
        Z_rnnoise_init_module();
    });

    auto module = std::make_unique<Module>();
    // The imports reach the module's memory through this pointer, so it is set before
    // instantiation, and a Module must not be moved afterwards.
    module->host.module = &module->instance;
    Z_rnnoise_instantiate(&module->instance, &module->host);
    module->instantiated = module->instance.w2c_c.data != nullptr;
    if (!module->instantiated)
        return nullptr;
    rnnoise_wasm_call_ctors(&module->instance);

    module->state = rnnoise_wasm_create(&module->instance, 0); // 0: the built-in model
    module->buffer = rnnoise_wasm_malloc(&module->instance, 2 * FrameSamples * sizeof(float));
    // Zero is the module's null pointer. Returning here lets ~Module free the instance.
    if (module->state == 0 || module->buffer == 0)
        return nullptr;
    return std::unique_ptr<RnnoiseDenoiser>(new RnnoiseDenoiser(std::move(module)));
}

RnnoiseDenoiser::RnnoiseDenoiser(std::unique_ptr<Module> module)
    : m_module(std::move(module))
{
}

RnnoiseDenoiser::~RnnoiseDenoiser() = default;

float RnnoiseDenoiser::processFrame(std::span<const float, FrameSamples> in, std::span<float, FrameSamples> out)
{
    const u32 inOffset = m_module->buffer;
    const u32 outOffset = inOffset + FrameSamples * sizeof(float);

    // The model converts samples to integers internally; keep them finite and in range.
    float* wasmIn = m_module->frame(inOffset);
    for (int i = 0; i < FrameSamples; ++i) {
        const float s = in[i];
        // clamp would let a NaN through, so isfinite is asked first.
        wasmIn[i] = std::isfinite(s) ? std::clamp(s, -32768.0f, 32767.0f) : 0.0f;
    }

    const float probability = rnnoise_wasm_process_frame(&m_module->instance, m_module->state, outOffset, inOffset);
    // Memory may have moved if the module grew its heap during the call.
    std::memcpy(out.data(), m_module->frame(outOffset), FrameSamples * sizeof(float));
    return std::isfinite(probability) ? std::clamp(probability, 0.0f, 1.0f) : 0.0f;
}
