#include "video/gpu_video_frame.h"

bool GpuVideoProcessor::convert(const std::shared_ptr<GpuVideoFrame>&, GpuTexture*, unsigned, QSize, bool)
{
    // Neither a frame nor an output carries a Direct3D texture on this platform.
    error = QStringLiteral("Missing GPU texture");
    return false;
}

QImage GpuPreview::update(const std::shared_ptr<GpuVideoFrame>&)
{
    return {};
}
