#include "runtime/main_thread.h"

namespace jov {

TMainThreadQueue::TMainThreadQueue() : main_(std::this_thread::get_id()) {}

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
    if (main_ == std::this_thread::get_id()) {
        guard.unlock();
        fn();
        return true;
    }
    auto call = std::make_shared<Call>();
    call->fn = &fn;
    calls_.push_back(call);
    queued_.notify_one();
    done_.wait(guard, [&] { return call->done; });
    if (call->error) std::rethrow_exception(call->error);
    return call->ran;
}

int TMainThreadQueue::CheckSynchronize(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> guard(lock_);
    if (calls_.empty() && wait.count() > 0)
        queued_.wait_for(guard, wait, [&] { return !calls_.empty(); });
    int count = 0;
    while (!calls_.empty()) {
        std::shared_ptr<Call> call = calls_.front();
        calls_.pop_front();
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
