#pragma once

#include <memory>
#include <span>

// RNNoise with its default model. Each instance owns its own module memory, so instances
// are independent; one instance must only be used from one thread at a time.
class RnnoiseDenoiser
{
public:
    static constexpr int FrameSamples = 480; // 10 ms at 48 kHz

    // Null when the module cannot be instantiated (out of memory).
    static std::unique_ptr<RnnoiseDenoiser> create();
    ~RnnoiseDenoiser();

    RnnoiseDenoiser(const RnnoiseDenoiser&) = delete;
    RnnoiseDenoiser& operator=(const RnnoiseDenoiser&) = delete;

    // Denoises one frame of FrameSamples samples on the 16-bit scale (+-32768).
    // `in` and `out` may be the same buffer. Non-finite input samples count as silence.
    // Returns the probability (0..1) that the frame holds voice.
    float processFrame(std::span<const float, FrameSamples> in, std::span<float, FrameSamples> out);

private:
    struct Module;
    explicit RnnoiseDenoiser(std::unique_ptr<Module> module);
    std::unique_ptr<Module> m_module;
};
