/*
 * Asks the platform layer for real-time scheduling and logs one line for each result it gets back.
 * Callers receive nothing, so a refused request shows up only in the log and the thread carries on
 * at normal scheduling.
 */
#include "audio/audio_realtime.h"

#include "audio/audio_log.h"
#include "platform/audio_thread_priority.h"

namespace {

using platform::AudioThreadPriority;

void logResult(const QString& signature, const QString& name, const AudioThreadPriority::Result& result)
{
    // Each outcome other than Unchanged is logged as real time; only RealTimeByService adds the
    // suffix.
    if (result.outcome == AudioThreadPriority::Outcome::Unchanged)
        logMethodLine(signature, QStringLiteral("%1 thread keeps normal scheduling: %2").arg(name, result.detail), LogInfo);
    else
        logMethodLine(signature, QStringLiteral("%1 thread runs in real time, priority %2%3")
                                     .arg(name)
                                     .arg(result.priority)
                                     .arg(result.outcome == AudioThreadPriority::Outcome::RealTimeByService
                                              ? QStringLiteral(", granted by the real-time service")
                                              : QString()),
                      LogInfo);
}

} // namespace

void raiseAudioThread(const QString& name)
{
    logResult(QStringLiteral("bool Audio_Manager::Init(bool)"), name,
              AudioThreadPriority::system().raiseCurrentThread(AudioThreadPriority::VoicePriority));
}

void raiseAudioClientThreads()
{
    // The list may hold several results or none; an empty one logs nothing. Each line is labelled
    // with the thread from its own result.
    for (const AudioThreadPriority::Result& result :
         AudioThreadPriority::system().raiseClientThreads(AudioThreadPriority::VoicePriority))
        logResult(QStringLiteral("void raiseAudioClientThreads()"),
                  QStringLiteral("audio client %1").arg(result.thread), result);
}
