#pragma once

#include <QStringList>

#include <functional>

namespace testsupport {

// Runs `call` on a thread of its own, with the thread-check failure handler replaced by one that
// records instead of aborting, and returns "Class::entryPoint" for every check that failed (in
// the order they failed). The caller's thread waits, so the call never runs beside it; pick a
// call that is harmless once its check has reported.
QStringList threadCheckFailuresOf(const std::function<void()>& call);

} // namespace testsupport
