// The messages a link has handed to its connection and the peer may not have received yet.
// A connection given up loses whatever the peer's TCP had not acknowledged: those messages
// must go out again on the next connection, and only those, or the server gets them twice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace jov {

// Where the bytes the peer acknowledged end in the connection's byte stream: `handed` bytes
// were handed to the socket, the last `unacknowledged` of them are not acknowledged yet (-1:
// unknown, and everything handed over counts as arrived).
uint64_t AcknowledgedEnd(uint64_t handed, int64_t unacknowledged);

// How many of the messages, in the order sent, the peer acknowledged whole. `ends` holds where
// each message ends in the connection's byte stream (ascending), `handed` the bytes handed to
// the socket so far, `unacknowledged` how many of those the peer's TCP has not acknowledged
// (the last ones of the stream). A message is acknowledged whole only when none of its bytes
// is among them. When the count is unknown (-1, which a connected TCP socket never gives), the
// messages handed over whole count as acknowledged.
size_t AcknowledgedWhole(const std::vector<uint64_t>& ends, uint64_t handed,
                         int64_t unacknowledged);

class TSentLedger {
public:
    // A message whose frame ends at `end` in the connection's byte stream.
    void Add(std::string text, uint64_t end);
    // Forgets the messages the peer acknowledged whole.
    void Confirm(uint64_t handed, int64_t unacknowledged);
    // The messages with a byte the peer has not acknowledged, in the order sent; the ledger
    // is empty afterwards.
    std::vector<std::string> TakeUnacknowledged(uint64_t handed, int64_t unacknowledged);
    bool Empty() const { return entries_.empty(); }
    size_t Count() const { return entries_.size(); }
    void Clear() { entries_.clear(); }

private:
    struct TEntry {
        std::string Text;
        uint64_t End;
    };
    std::deque<TEntry> entries_;
};

}  // namespace jov
