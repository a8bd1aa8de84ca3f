#include "link/worker_schedule.h"

#include <algorithm>

namespace jov {

TWorkerOutcome OutcomeOf(bool succeeded, const TPeerNotes& notes, bool overSockets,
                         int64_t elapsedMs) {
    if (elapsedMs < kSilentAfterMs) return TWorkerOutcome::Answered;
    if (notes.TimeOuts > 0) {
        // Ended on a completed exchange: the time-outs before it were tries that a later one
        // made good, or lost packets of a series that goes on answering.
        if (notes.Answers > 0 && notes.TimeOutsSinceAnswer == 0) return TWorkerOutcome::Answered;
        return notes.Answers > notes.TimeOuts ? TWorkerOutcome::Answered : TWorkerOutcome::Silent;
    }
    if (notes.Answers > 0 || notes.Reached > 0) return TWorkerOutcome::Answered;
    if (!overSockets && succeeded) return TWorkerOutcome::Answered;
    return TWorkerOutcome::Silent;
}

TWorkerLimits ShareLimits(int32_t maxThreads, int64_t maxWaiting) {
    TWorkerLimits limits;
    limits.MaxThreads = std::max(maxThreads, 1);
    limits.MaxWaiting = std::max<int64_t>(maxWaiting, 0);
    limits.KeyThreads = std::max(limits.MaxThreads / 4, 1);
    limits.KeyWaiting = limits.MaxWaiting - limits.MaxWaiting / 4;
    limits.SilentThreads = std::max(limits.MaxThreads / 8, 1);
    limits.NewThreads = std::max(limits.MaxThreads / 4, 1);
    limits.UnprovenWaiting = limits.MaxWaiting / 2;
    limits.Reserve = limits.KeyThreads;
    limits.QuickReserve = limits.MaxThreads / 16;
    return limits;
}

const TFairQueue::TStanding* TFairQueue::StandingOf(const std::string& key) const {
    auto it = standing_.find(key);
    return it == standing_.end() ? nullptr : &it->second;
}

TWorkerLane TFairQueue::LaneOf(const std::string& key) const {
    if (IsLocalKey(key)) return TWorkerLane::Local;
    const TStanding* standing = StandingOf(key);
    return standing == nullptr ? TWorkerLane::New : standing->Lane;
}

int32_t TFairQueue::WindowOf(const std::string& key) const {
    const TStanding* standing = StandingOf(key);
    return standing == nullptr || standing->Lane != TWorkerLane::Silent ? 0 : standing->Window;
}

bool TFairQueue::MayRun(const std::string& key, const TKeyState& state, TWorkerLane lane) const {
    if (running_ >= limits_.MaxThreads) return false;
    if (lane != TWorkerLane::Local && state.Running > 0 &&
        running_ >= limits_.MaxThreads - limits_.QuickReserve) {
        return false;
    }
    if (lane == TWorkerLane::Silent) {
        // A slow key runs within its window, and beyond it only while half of the slow lane
        // stays free: a dark site's backlog still drains when it is alone there. Never
        // beyond its share.
        const int32_t inLane = Running(lane);
        if (inLane >= limits_.SilentThreads || state.Running >= limits_.KeyThreads) return false;
        return state.Running < WindowOf(key) || inLane < limits_.SilentThreads / 2;
    }
    if (lane == TWorkerLane::New && Running(lane) >= limits_.NewThreads) {
        // A key seen for the first time still gets one thread while the reserve stays free:
        // a live device asked first beside a dark site is not held behind it.
        return state.Running == 0 && running_ < limits_.MaxThreads - limits_.Reserve;
    }
    if (state.Running < limits_.KeyThreads) return true;
    if (lane == TWorkerLane::Silent || running_ >= limits_.MaxThreads - limits_.Reserve) {
        return false;
    }
    // Beyond its share a remote key goes only on answers in a row at least as many as its
    // requests under way: a key trusted on two quick answers, or on the first replies of
    // requests that then hang, does not take the pool while its requests are still out.
    if (lane != TWorkerLane::Answering) return true;
    const TStanding* standing = StandingOf(key);
    return standing != nullptr && standing->Streak >= state.Running;
}

void TFairQueue::Start(TKeyState& state, TWorkerLane lane) {
    ++state.Running;
    ++running_;
    ++laneRunning_[Index(lane)];
}

TFairQueue::TAdmission TFairQueue::Admit(TWorkerJob& job) {
    const TWorkerLane lane = LaneOf(job.Key);
    auto it = keys_.try_emplace(job.Key).first;
    TKeyState& state = it->second;
    // A key with jobs waiting keeps its arrival order: the new one goes behind them.
    if (state.Waiting.empty() && MayRun(job.Key, state, lane)) {
        Start(state, lane);
        job.Lane = lane;
        return TAdmission::Run;
    }
    const int64_t cost = std::max<int64_t>(job.Cost, 1);
    if (waiting_ + cost > limits_.MaxWaiting || state.WaitingCost + cost > limits_.KeyWaiting ||
        (Unproven(lane) && unprovenWaiting_ + cost > limits_.UnprovenWaiting)) {
        ForgetIfIdle(it);
        return TAdmission::Refuse;
    }
    job.Cost = cost;
    state.WaitingCost += cost;
    waiting_ += cost;
    if (Unproven(lane)) unprovenWaiting_ += cost;
    state.Waiting.push_back(TWorkerJob{{}, std::move(job.Body), cost});
    if (!state.HasTurn) {
        state.HasTurn = true;
        turns_.push_back(job.Key);
    }
    return TAdmission::Wait;
}

void TFairQueue::Finish(const std::string& key, TWorkerLane lane, TWorkerOutcome outcome) {
    Learn(key, outcome);
    Withdraw(key, lane);
}

void TFairQueue::Learn(const std::string& key, TWorkerOutcome outcome, int32_t answers) {
    if (IsLocalKey(key) || outcome == TWorkerOutcome::Unknown) return;
    // The key's requests still under way, this one among them.
    const int32_t running = Running(key);
    TStanding& standing = Remember(key);
    const TWorkerLane before = standing.Lane;
    TWorkerLane now = before;
    if (outcome == TWorkerOutcome::Answered) {
        answers = std::clamp(answers, 1, kMostStreak);
        // Bounded: an agent that runs for months counts no further than it needs.
        standing.Streak = std::min(standing.Streak, kMostStreak - answers) + answers;
        if (before == TWorkerLane::Silent) {
            standing.Window = std::min(standing.Window + answers, std::max(limits_.KeyThreads, 1));
        }
        // Answers that come first because they are quick say nothing of the requests still
        // waiting: a key is trusted only once its answers outnumber its requests under way,
        // and a slow key only after several in a row.
        const int32_t needed = std::max(
            before == TWorkerLane::Silent ? kAnswersToReturn : kAnswersToTrust, running);
        if (before != TWorkerLane::Answering && standing.Streak >= needed) {
            now = TWorkerLane::Answering;
        }
    } else {
        standing.Streak = 0;
        standing.Window = before == TWorkerLane::Silent ? std::max(standing.Window / 2, 1)
                                                        : std::max(running / 2, 1);
        now = TWorkerLane::Silent;
    }
    if (now != before) {
        standing.Lane = now;
        Move(key, before, now);
    }
}

void TFairQueue::Move(const std::string& key, TWorkerLane before, TWorkerLane now) {
    // The key's waiting jobs move with it, and so does their cost.
    if (auto it = keys_.find(key); it != keys_.end() && Unproven(before) != Unproven(now)) {
        unprovenWaiting_ += Unproven(now) ? it->second.WaitingCost : -it->second.WaitingCost;
    }
}

bool TFairQueue::Next(TWorkerJob& next) {
    if (running_ >= limits_.MaxThreads) return false;
    // One round over the keys that wait at most: a key that may not run passes its turn on.
    for (size_t left = turns_.size(); left > 0; --left) {
        std::string turn = std::move(turns_.front());
        turns_.pop_front();
        TKeyState& state = keys_.find(turn)->second;
        const TWorkerLane lane = LaneOf(turn);
        if (!MayRun(turn, state, lane)) {
            turns_.push_back(std::move(turn));
            continue;
        }
        next = std::move(state.Waiting.front());
        state.Waiting.pop_front();
        state.WaitingCost -= next.Cost;
        waiting_ -= next.Cost;
        if (Unproven(lane)) unprovenWaiting_ -= next.Cost;
        Start(state, lane);
        next.Lane = lane;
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

void TFairQueue::Withdraw(const std::string& key, TWorkerLane lane) {
    auto it = keys_.find(key);
    if (it == keys_.end() || it->second.Running == 0) return;
    --it->second.Running;
    --running_;
    --laneRunning_[Index(lane)];
    ForgetIfIdle(it);
}

TFairQueue::TStanding& TFairQueue::Remember(const std::string& key) {
    auto [it, added] = standing_.try_emplace(key);
    if (!added) return it->second;
    standingOrder_.push_back(key);
    // Forget the oldest idle keys; a key with jobs keeps its standing, so its waiting cost
    // stays counted in the lane it was counted in.
    for (size_t tries = standingOrder_.size(); standing_.size() > kRememberedKeys && tries > 0;
         --tries) {
        std::string oldest = std::move(standingOrder_.front());
        standingOrder_.pop_front();
        if (keys_.count(oldest) != 0 || oldest == key) {
            standingOrder_.push_back(std::move(oldest));
        } else {
            standing_.erase(oldest);
        }
    }
    return it->second;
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
