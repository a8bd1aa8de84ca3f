/*
 * Keeps the messages handed to a connection, each with the byte offset where it ends, in order.
 * Confirm drops those the peer acknowledged whole. TakeUnacknowledged confirms first, then returns
 * the rest and empties the ledger. Ends must ascend as Add appends them.
 */
#include "link/sent_ledger.h"

#include <algorithm>

namespace jov {

uint64_t AcknowledgedEnd(uint64_t handed, int64_t unacknowledged) {
    if (unacknowledged < 0) return handed;
    // The min keeps the result from wrapping: handed 100 with 150 unacknowledged gives 0.
    return handed - std::min<uint64_t>(static_cast<uint64_t>(unacknowledged), handed);
}

size_t AcknowledgedWhole(const std::vector<uint64_t>& ends, uint64_t handed,
                         int64_t unacknowledged) {
    // A message ending beyond what was handed over was not even sent whole.
    const uint64_t acknowledged = AcknowledgedEnd(handed, unacknowledged);
    // upper_bound counts the ends at or below the acknowledged end: ends {10,20,30} acknowledged
    // to 20 gives 2.
    return static_cast<size_t>(std::upper_bound(ends.begin(), ends.end(), acknowledged) -
                               ends.begin());
}

void TSentLedger::Add(std::string text, uint64_t end) {
    entries_.push_back({std::move(text), end});
}

void TSentLedger::Confirm(uint64_t handed, int64_t unacknowledged) {
    const uint64_t acknowledged = AcknowledgedEnd(handed, unacknowledged);
    while (!entries_.empty() && entries_.front().End <= acknowledged) entries_.pop_front();
}

std::vector<std::string> TSentLedger::TakeUnacknowledged(uint64_t handed,
                                                         int64_t unacknowledged) {
    Confirm(handed, unacknowledged);
    std::vector<std::string> back;
    back.reserve(entries_.size());
    for (TEntry& e : entries_) back.push_back(std::move(e.Text));
    entries_.clear();
    return back;
}

}  // namespace jov
