#include "net/peer_answer.h"

#include <atomic>
#include <cerrno>

namespace jov {

namespace {
std::atomic<TPeerAnswerHook> gHook{nullptr};
}  // namespace

void NotePeerAnswered() {
    if (const TPeerAnswerHook hook = gHook.load(std::memory_order_acquire)) hook();
}

int NoteConnectOutcome(int error) {
    if (error == 0 || error == ECONNREFUSED) NotePeerAnswered();
    return error;
}

void SetPeerAnswerHook(TPeerAnswerHook hook) {
    gHook.store(hook, std::memory_order_release);
}

}  // namespace jov
