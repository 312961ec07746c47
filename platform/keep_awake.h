#pragma once

#include <QString>

#include <functional>
#include <memory>

namespace platform {

// A request that keeps the system and the display awake (no screen saver, no blanking) while a
// stream is shown or sent. The caller holds at most one request at a time and releases it once.
class KeepAwake
{
public:
    virtual ~KeepAwake() = default;
    // Takes a request; false when the system refused it (nothing is held then).
    virtual bool acquire() = 0;
    // Gives the request back; false when the system refused (the request is still held then).
    virtual bool release() = 0;
};

// The desktop's screen saver service on the session bus (org.freedesktop.ScreenSaver Inhibit)
// when one answers, else the X server's screen saver suspension. A backend that holds a request
// when it is destroyed gives it back.
std::unique_ptr<KeepAwake> createKeepAwake(const QString& applicationName);

// For tests: counts the calls, holds like a real backend and fails while told to.
class FakeKeepAwake : public KeepAwake
{
public:
    struct Record
    {
        int acquireCalls = 0;
        int releaseCalls = 0;
        int failNext = 0;     // this many calls fail, then calls succeed again
        bool failAll = false; // every call fails
        bool held = false;
        int acquiredWhileHeld = 0; // a second request without a release between
        std::function<void()> onRelease; // runs on every release call (tests check what still exists)
    };

    explicit FakeKeepAwake(std::shared_ptr<Record> record) : record(std::move(record)) {}
    bool acquire() override
    {
        ++record->acquireCalls;
        record->acquiredWhileHeld += record->held ? 1 : 0;
        return answer(true);
    }
    bool release() override
    {
        ++record->releaseCalls;
        if (record->onRelease)
            record->onRelease();
        return answer(false);
    }

private:
    bool answer(bool holding)
    {
        if (record->failAll)
            return false;
        if (record->failNext > 0) {
            --record->failNext;
            return false;
        }
        record->held = holding;
        return true;
    }

    std::shared_ptr<Record> record;
};

} // namespace platform
