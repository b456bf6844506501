#include "common/timings.h"

#include <atomic>

namespace
{

const tamrik::Timings kDeviceTimings{};
std::atomic<const tamrik::Timings *> gTimings{&kDeviceTimings};

} // namespace

namespace tamrik
{

const Timings &Timing()
{
    return *gTimings.load(std::memory_order_acquire);
}

void SetTimings(const Timings *timings)
{
    gTimings.store(timings != nullptr ? timings : &kDeviceTimings, std::memory_order_release);
}

} // namespace tamrik
