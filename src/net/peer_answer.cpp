#include "net/peer_answer.h"

#include <atomic>

namespace jov {

namespace {
std::atomic<TPeerAnswerHook> gHook{nullptr};
}  // namespace

void NotePeerAnswered() {
    if (const TPeerAnswerHook hook = gHook.load(std::memory_order_acquire)) hook();
}

void SetPeerAnswerHook(TPeerAnswerHook hook) {
    gHook.store(hook, std::memory_order_release);
}

}  // namespace jov
