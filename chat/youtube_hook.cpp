/*
 * Keeps one hook for the whole process in a function-local static.
 */
#include "chat/youtube_hook.h"

namespace {

YoutubeHook& current()
{
    static YoutubeHook hook;
    return hook;
}

} // namespace

void setYoutubeHook(YoutubeHook hook)
{
    current() = std::move(hook);
}

const YoutubeHook& youtubeHook()
{
    return current();
}
