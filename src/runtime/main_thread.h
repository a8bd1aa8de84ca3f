// Calls that other threads hand to the main thread. A link or worker thread calls
// Synchronize and waits while the application loop runs the call in the main thread
// (CheckSynchronize); an exception of the call is raised again in the waiting thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace jov {

class TMainThreadQueue {
public:
    TMainThreadQueue();
    ~TMainThreadQueue();
    TMainThreadQueue(const TMainThreadQueue&) = delete;
    TMainThreadQueue& operator=(const TMainThreadQueue&) = delete;

    // Makes the calling thread the main thread (the constructing thread is, at first).
    void BindToCurrentThread();
    bool IsMainThread() const;

    // Runs fn in the main thread and returns when it has run: at once, inline, when called
    // from the main thread. Returns false, without running fn, once the queue has been shut
    // down (also for a call that was still waiting then), so that no caller waits for a
    // loop that has ended.
    bool Synchronize(const std::function<void()>& fn);

    // Main thread: runs every call handed over so far, waiting up to `wait` for the first
    // when none is there. Returns how many ran. The wait also ends when the watched
    // descriptor becomes readable.
    int CheckSynchronize(std::chrono::milliseconds wait);

    // A descriptor whose readability ends the wait of CheckSynchronize (the signal notes);
    // -1 for none. Set before the loop runs.
    void WatchReadable(int fd);

    // No further hand-overs; every waiting caller is released.
    void Shutdown();
    // Accept hand-overs again (a new loop in the same process, as in tests).
    void Reopen();

private:
    struct Call {
        const std::function<void()>* fn = nullptr;
        bool done = false;
        bool ran = false;
        std::exception_ptr error;
    };

    mutable std::mutex lock_;
    // The main thread waits in poll on this eventfd (and the watched descriptor); a caller
    // writes it only while the main thread waits.
    int wakeFd_ = -1;
    int watchedFd_ = -1;
    bool waiting_ = false;
    std::condition_variable done_;  // callers wait for their call
    std::deque<std::shared_ptr<Call>> calls_;
    bool shutdown_ = false;
    std::thread::id main_;
};

// The queue of the program's application loop.
TMainThreadQueue& MainThreadQueue();

}  // namespace jov
