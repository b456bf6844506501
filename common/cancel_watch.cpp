#include "common/cancel_watch.h"

#include <thread>

namespace
{

thread_local const std::atomic<bool> *tWatched = nullptr;

} // namespace

namespace tamrik
{

CancelWatch::CancelWatch(const std::atomic<bool> *flag) : previous_(tWatched)
{
    tWatched = flag;
}

CancelWatch::~CancelWatch()
{
    tWatched = previous_;
}

bool CancelWatched()
{
    return tWatched != nullptr;
}

bool CancelSeen()
{
    return tWatched != nullptr && tWatched->load(std::memory_order_acquire);
}

bool PauseUnlessCancelled(std::chrono::microseconds pause)
{
    if (tWatched == nullptr) {
        std::this_thread::sleep_for(pause);
        return true;
    }
    const auto until = std::chrono::steady_clock::now() + pause;
    for (;;) {
        if (CancelSeen())
            return false;
        const auto now = std::chrono::steady_clock::now();
        if (now >= until)
            return true;
        const auto left = until - now;
        std::this_thread::sleep_for(left < kCancelSlice ? left : kCancelSlice);
    }
}

} // namespace tamrik
