// What asynchronous callbacks of a test saw, and waiting for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace yom_test {

// Polls until the predicate holds or the time is up.
inline bool WaitFor(const std::function<bool()>& fnDone, int iMs = 20000)
{
    auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(iMs);
    while (!fnDone()) {
        if (std::chrono::steady_clock::now() > tEnd) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The calls a callback recorded, in order; kWaitMs is the default wait.
template <typename Entry, int kWaitMs = 20000>
struct CallRecorder {
    std::mutex m;
    std::condition_variable cv;
    std::vector<Entry> calls;

    bool WaitCount(size_t n, int iMs = kWaitMs)
    {
        std::unique_lock<std::mutex> lk(m);
        return cv.wait_for(lk, std::chrono::milliseconds(iMs), [&] { return calls.size() >= n; });
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lk(m);
        return calls.size();
    }
    Entry At(size_t i)
    {
        std::lock_guard<std::mutex> lk(m);
        return calls.at(i);
    }
    // Notified under the lock: a waiter that sees the last call may destroy
    // this object as soon as it gets the lock back.
    void Add(Entry stEntry)
    {
        std::lock_guard<std::mutex> lk(m);
        calls.push_back(std::move(stEntry));
        cv.notify_all();
    }
};

}  // namespace yom_test
