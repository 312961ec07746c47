#pragma once

#include <functional>

namespace testsupport {

// Runs the event loop until `predicate` holds or `timeoutMs` pass; true when it holds. Unlike
// QTest::qWaitFor it sleeps only while no event is due, so a wait over a loopback exchange ends
// as soon as the exchange does instead of in steps of 10 ms.
bool waitUntil(const std::function<bool()>& predicate, int timeoutMs = 5000);

} // namespace testsupport
