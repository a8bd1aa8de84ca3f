/*
 * Lets other threads run a function in the main thread and wait for it. Synchronize queues a Call
 * pointing at the caller's function and blocks on the condition variable. CheckSynchronize, called
 * by the main loop, polls an eventfd and the watched descriptor when the queue is empty, then runs
 * queued calls outside the lock and marks each done. One mutex guards the queue, the waiting and
 * shutdown flags and the main thread id.
 */
#include "runtime/main_thread.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <cstring>
#include <stdexcept>
#include <string>

namespace jov {

TMainThreadQueue::TMainThreadQueue() : main_(std::this_thread::get_id()) {
    // Non-blocking, so the drain read after poll returns at once when no caller wrote.
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
        throw std::runtime_error(std::string("Cannot create main-thread wake-up: ") +
                                 std::strerror(errno));
    }
}

TMainThreadQueue::~TMainThreadQueue() {
    ::close(wakeFd_);
}

void TMainThreadQueue::WatchReadable(int fd) {
    std::lock_guard<std::mutex> guard(lock_);
    watchedFd_ = fd;
}

void TMainThreadQueue::BindToCurrentThread() {
    std::lock_guard<std::mutex> guard(lock_);
    main_ = std::this_thread::get_id();
}

bool TMainThreadQueue::IsMainThread() const {
    std::lock_guard<std::mutex> guard(lock_);
    return main_ == std::this_thread::get_id();
}

bool TMainThreadQueue::Synchronize(const std::function<void()>& fn) {
    std::unique_lock<std::mutex> guard(lock_);
    if (shutdown_) return false;
    // A call from the main thread runs inline; queuing it would wait on a loop that only this
    // thread runs.
    if (main_ == std::this_thread::get_id()) {
        guard.unlock();
        fn();
        return true;
    }
    auto call = std::make_shared<Call>();
    // Only the address is kept: fn lives in this caller's frame, which stays blocked until the
    // call is done.
    call->fn = &fn;
    calls_.push_back(call);
    // The main thread sets waiting_ under the lock before it polls. A call queued after its empty
    // check therefore always writes the eventfd, and one queued before is seen by that check.
    if (waiting_) {
        const uint64_t one = 1;
        (void)!::write(wakeFd_, &one, sizeof one);
    }
    done_.wait(guard, [&] { return call->done; });
    if (call->error) std::rethrow_exception(call->error);
    return call->ran;
}

int TMainThreadQueue::CheckSynchronize(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> guard(lock_);
    if (calls_.empty() && wait.count() > 0) {
        waiting_ = true;
        pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {watchedFd_, POLLIN, 0}};
        guard.unlock();
        const int ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(
            wait.count(), std::numeric_limits<int>::max()));
        // An interrupted wait (a signal) ends early: the loop then looks at the signal notes.
        ::poll(fds, fds[1].fd >= 0 ? 2 : 1, ms);
        guard.lock();
        waiting_ = false;
        uint64_t value;
        (void)!::read(wakeFd_, &value, sizeof value);
    }
    int count = 0;
    while (!calls_.empty()) {
        std::shared_ptr<Call> call = calls_.front();
        calls_.pop_front();
        // Each call runs unlocked, so it may hand work over itself; calls queued meanwhile run in
        // this same drain.
        guard.unlock();
        try {
            (*call->fn)();
        } catch (...) {
            call->error = std::current_exception();
        }
        guard.lock();
        call->ran = true;
        call->done = true;
        ++count;
        done_.notify_all();
    }
    return count;
}

void TMainThreadQueue::Shutdown() {
    std::lock_guard<std::mutex> guard(lock_);
    shutdown_ = true;
    // Marking a call done without setting ran makes its waiting Synchronize return false.
    for (auto& call : calls_) call->done = true;
    calls_.clear();
    done_.notify_all();
}

void TMainThreadQueue::Reopen() {
    std::lock_guard<std::mutex> guard(lock_);
    shutdown_ = false;
}

TMainThreadQueue& MainThreadQueue() {
    static TMainThreadQueue queue;
    return queue;
}

}  // namespace jov
