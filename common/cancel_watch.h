// The cancel flag of a scan job, watched by the waits of the thread that
// runs the job.
//
// A job's reader thread puts a CancelWatch on itself for as long as the job
// may be cancelled. While it lives, the waits of the lower layers on that
// thread (a channel read or write that has received or sent nothing yet, a
// connect, the pause between lock attempts) look at the flag every few
// milliseconds and give up once it is up, instead of running to their
// time-outs. A thread without a watch waits as long as it is told, so the
// exported functions called by other programs behave as they always did.
#ifndef TAMRIK_COMMON_CANCEL_WATCH_H
#define TAMRIK_COMMON_CANCEL_WATCH_H

#include <atomic>
#include <chrono>

namespace tamrik
{

// How often a watched wait looks at the flag.
constexpr std::chrono::milliseconds kCancelSlice{20};

class CancelWatch
{
  public:
    // Watches `flag` on this thread until the watch goes; the watch it
    // replaces (usually none) comes back then.
    explicit CancelWatch(const std::atomic<bool> *flag);
    ~CancelWatch();
    CancelWatch(const CancelWatch &) = delete;
    CancelWatch &operator=(const CancelWatch &) = delete;

  private:
    const std::atomic<bool> *previous_;
};

// This thread watches a cancel flag.
bool CancelWatched();
// The flag this thread watches is up (false without a watch).
bool CancelSeen();
// Sleeps for `pause`, in slices while a flag is watched. False when the
// watched flag went up before the pause was over.
bool PauseUnlessCancelled(std::chrono::microseconds pause);

} // namespace tamrik

#endif
