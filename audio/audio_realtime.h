#pragma once

#include <QString>

// Real-time scheduling for the voice engine, through the platform layer; what each thread got
// goes to the log.

// The calling thread, named `name` in the log: once, as an audio thread starts.
void raiseAudioThread(const QString& name);

// The audio client library's threads not raised before: as a device starts, since the library
// may have started a new one (it does when it reconnects to the server).
void raiseAudioClientThreads();
