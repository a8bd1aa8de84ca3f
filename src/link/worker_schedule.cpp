#include "link/worker_schedule.h"

#include <algorithm>

namespace jov {

TWorkerLimits ShareLimits(int32_t maxThreads, int32_t maxWaiting) {
    TWorkerLimits limits;
    limits.MaxThreads = std::max(maxThreads, 1);
    limits.MaxWaiting = std::max(maxWaiting, 0);
    limits.KeyThreads = std::max(limits.MaxThreads / 4, 1);
    limits.KeyWaiting = limits.MaxWaiting - limits.MaxWaiting / 4;
    return limits;
}

TFairQueue::TAdmission TFairQueue::Admit(TWorkerJob& job) {
    auto it = keys_.try_emplace(job.Key).first;
    TKeyState& state = it->second;
    // A key with jobs waiting keeps its arrival order: the new one goes behind them.
    if (state.Waiting.empty() && MayRun(state)) {
        ++state.Running;
        ++running_;
        return TAdmission::Run;
    }
    if (waiting_ >= limits_.MaxWaiting ||
        static_cast<int32_t>(state.Waiting.size()) >= limits_.KeyWaiting) {
        ForgetIfIdle(it);
        return TAdmission::Refuse;
    }
    state.Waiting.push_back(std::move(job.Body));
    ++waiting_;
    if (!state.HasTurn) {
        state.HasTurn = true;
        turns_.push_back(job.Key);
    }
    return TAdmission::Wait;
}

bool TFairQueue::Finish(const std::string& key, TWorkerJob& next) {
    Withdraw(key);
    if (running_ >= limits_.MaxThreads) return false;
    // One round over the keys that wait at most: a key at its share passes its turn on.
    for (size_t left = turns_.size(); left > 0; --left) {
        std::string turn = std::move(turns_.front());
        turns_.pop_front();
        TKeyState& state = keys_.find(turn)->second;
        if (!MayRun(state)) {
            turns_.push_back(std::move(turn));
            continue;
        }
        next.Body = std::move(state.Waiting.front());
        state.Waiting.pop_front();
        --waiting_;
        ++state.Running;
        ++running_;
        if (state.Waiting.empty()) {
            state.HasTurn = false;
            next.Key = std::move(turn);
        } else {
            next.Key = turn;
            turns_.push_back(std::move(turn));
        }
        return true;
    }
    return false;
}

void TFairQueue::Withdraw(const std::string& key) {
    auto it = keys_.find(key);
    if (it == keys_.end() || it->second.Running == 0) return;
    --it->second.Running;
    --running_;
    ForgetIfIdle(it);
}

int32_t TFairQueue::Running(const std::string& key) const {
    auto it = keys_.find(key);
    return it == keys_.end() ? 0 : it->second.Running;
}

int32_t TFairQueue::Waiting(const std::string& key) const {
    auto it = keys_.find(key);
    return it == keys_.end() ? 0 : static_cast<int32_t>(it->second.Waiting.size());
}

void TFairQueue::ForgetIfIdle(TKeys::iterator it) {
    if (it->second.Running == 0 && it->second.Waiting.empty()) keys_.erase(it);
}

}  // namespace jov
