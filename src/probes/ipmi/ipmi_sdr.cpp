/*
 * Reads the SDR repository of a BMC into fixed 78-byte slots and keeps it in a cache file. The
 * walk follows next-record ids, stores type 1 and 2 records through partial reads, and adapts the
 * piece size and reservation to the BMC's completion codes. Threshold answers are written into the
 * stored full-sensor records. PrepareSdr sets the order: open session, read repository info, try
 * the cache file named after the host, otherwise walk, fetch thresholds and save. The file is
 * trusted only while its repository info, BMC GUID and walked-record count match the live BMC and
 * no slot in it is cut short.
 */
#include "probes/ipmi/ipmi_sdr.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

#include "base/stamp.h"
#include "base/stream_ex.h"
#include "base/vocabulary.h"
#include "probes/ipmi/ipmi_text.h"

#ifndef JOV_SDR_CACHE_KEY
#define JOV_SDR_CACHE_KEY "r7Kp2vXqL9mWz4cTn8bYh3sDf6gJa1uEo5iQw0eRt2yUx7kPl3vMn9cBz"
#endif

namespace jov {

namespace {

// Written first in every cache file; a file that does not start with it is refused on load.
constexpr std::string_view kSdrSignature = "DaxMarlISdr";
constexpr int32_t kSdrStringMax = 65535;
// Every record header must carry this version byte, or the walk stops with an error.
constexpr uint8_t kSdrVersionByte = 0x51;
// Limits the partial reads spent on one record, whatever the BMC answers.
constexpr int kMaxPartialReads = 20;

void PutLe(std::string& out, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Reads the first n bytes of in without a bounds check; callers pass ReadExact results or
// substrings of a known size.
uint64_t GetLe(const std::string& in, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(in[static_cast<size_t>(i)])) << (8 * i);
    return v;
}

// Reads exactly n bytes; a short file is a corrupt one.
std::string ReadExact(TStreamEx& s, int64_t n) {
    std::string out(static_cast<size_t>(n), '\0');
    if (n > 0 && s.ReadBuffer(out.data(), n) != n)
        throw EStreamUnexpectedEnd("Unexpected end of file/stream.");
    return out;
}

void WriteAll(TStreamEx& s, const std::string& bytes) {
    if (!bytes.empty() && s.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size())) !=
                              static_cast<int64_t>(bytes.size()))
        throw EStreamError("Cannot write the SDR cache file");
}

// Six little-endian bytes (id, tries, stored) and the 72 data bytes: kSdrSlotSize.
std::string SlotBytes(const TSdrSlot& slot) {
    std::string out;
    PutLe(out, slot.RecordId, 2);
    PutLe(out, slot.Tries, 2);
    PutLe(out, slot.Stored, 2);
    out.append(reinterpret_cast<const char*>(slot.Data.data()), slot.Data.size());
    return out;
}

TSdrSlot SlotFromBytes(const std::string& b) {
    TSdrSlot slot;
    slot.RecordId = static_cast<uint16_t>(GetLe(b, 2));
    slot.Tries = static_cast<uint16_t>(GetLe(b.substr(2), 2));
    // A slot never holds more than its data area, whatever the file says.
    slot.Stored = std::min<uint16_t>(static_cast<uint16_t>(GetLe(b.substr(4), 2)), kSdrMaxStored);
    std::memcpy(slot.Data.data(), b.data() + 6, slot.Data.size());
    return slot;
}

// The kernel thread id, so two threads of one process never write the same temporary file.
uint32_t ThreadNumber() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

}  // namespace

// ---- repository commands ----

bool TIPMIClass::GetSdrInfo(std::string& info) {
    try {
        std::string packet;
        // The answer puts the completion code at packet offset 22 and data from 23, with the
        // checksum last at end-1.
        const int32_t end = Command(packet, std::string("\x20\x28\x00\x00\x00\x20\x00", 7));
        if (end < 37) throw EIpmiError("Cannot retrive SDR info");
        const uint8_t cc = static_cast<uint8_t>(packet[22]);
        if (cc != 0) {
            ErrorText = IpmiCompletionCodeText(cc);
            return false;
        }
        // The 14 info bytes, then the checksum: a shorter answer must not lend its
        // checksum to the info that decides whether the cache file still fits.
        if (end < 38) throw EIpmiError("Cannot retrive SDR info");
        const size_t dataEnd = static_cast<size_t>(end) - 1;
        info = packet.substr(23, std::min<size_t>(15, dataEnd - 23));
        repositoryInfo_ = packet.substr(23, 14);
        return true;
    } catch (const std::exception& e) {
        ErrorText = e.what();
        return false;
    }
}

bool TIPMIClass::ReserveSdr(bool force) {
    // A held reservation is reused unless force is set. Command's exceptions are not caught here,
    // so they reach the caller.
    if (!force && reservationId_ != 0) return true;
    std::string packet;
    const int32_t end = Command(packet, std::string("\x20\x28\x00\x00\x00\x22\x00", 7));
    if (end <= 24) return false;
    const uint8_t cc = static_cast<uint8_t>(packet[22]);
    if (cc != 0) {
        ErrorText = IpmiCompletionCodeText(cc);
        return false;
    }
    // The id sits at 23..24 and the checksum at 25.
    if (end < 26) return false;  // both id bytes and the checksum
    reservationId_ = ReadLe16(packet, 23);
    return true;
}

bool TIPMIClass::SlotUsable(int32_t index) const {
    if (index < 0 || index >= recordCount_ || static_cast<size_t>(index) >= records_.size())
        return false;
    const TSdrSlot& s = records_[static_cast<size_t>(index)];
    // The slot must hold at least the 5-byte header and no fewer bytes than its length byte minus
    // 16.
    return static_cast<int32_t>(s.Stored) >= static_cast<int32_t>(s.Data[4]) - 16 && s.Stored >= 5;
}

bool TIPMIClass::ReadSdrRepository(int32_t capacityHint) {
    const int32_t savedRetries = Retries;
    // The walk runs with at least 3 sends per exchange; the caller's value is put back on every
    // exit path.
    if (Retries < 2) Retries = 3;
    bool ok = true;
    bool whole = true;  // every record read in full
    int32_t used = 0;
    walkedRecords_ = 0;
    walkComplete_ = false;
    try {
        int32_t capacity = capacityHint;
        // Bytes 1..2 of the repository info hold the record count. It only sizes the first array,
        // which grows by 64 when more type 1 or 2 records arrive.
        if (capacity <= 0 && repositoryInfo_.size() >= 3) capacity = ReadLe16(repositoryInfo_, 1);
        if (capacity <= 0) capacity = 128;
        records_.assign(static_cast<size_t>(std::min(capacity, kSdrMaxRecords)), TSdrSlot{});
        std::set<uint16_t> visited;
        uint16_t nextId = 0;
        int32_t walked = 0;
        while (nextId != 0xFFFF) {
            // A BMC whose chain loops back would otherwise hold the host lock for ever.
            if (!visited.insert(nextId).second || ++walked > kSdrMaxRecords) break;
            const uint16_t currentId = nextId;
            // The first read of each record asks, without a reservation, for the 5 header bytes at
            // offset 0.
            std::string msg("\x20\x28\x00\x00\x00\x23\x00\x00", 8);
            AppendLe16(msg, currentId);
            msg += '\x00';
            msg += '\x05';
            msg += '\x00';
            std::string packet;
            int32_t end = Command(packet, msg);
            if (end > 23 && packet[22] != 0)
                throw EIpmiError("Get SDR failed: " +
                                 IpmiCompletionCodeText(static_cast<uint8_t>(packet[22])));
            // Next id at 23..24, the 5 header bytes at 25..29, the checksum at 30.
            if (end < 31) throw EIpmiError("Invalid SDR rec " + std::to_string(currentId));
            nextId = ReadLe16(packet, 23);
            uint16_t headerId = ReadLe16(packet, 25);
            const uint8_t version = static_cast<uint8_t>(packet[27]);
            const uint8_t type = static_cast<uint8_t>(packet[28]);
            const uint8_t length = static_cast<uint8_t>(packet[29]);
            if (version != kSdrVersionByte)
                throw EIpmiError("Unknown SDR version: " + std::to_string(version));
            ++walkedRecords_;
            // A header id that disagrees with the id asked for is replaced by it, except when the
            // header says 0xFFFF or the first record was asked for as 0.
            if (currentId != 0 && headerId != currentId && headerId != 0xFFFF) headerId = currentId;
            // The first record is asked for as id 0; its own id must end a chain too.
            visited.insert(headerId);
            // Other record types count toward walkedRecords_ but take no slot.
            if (type == 1 || type == 2) {
                if (static_cast<size_t>(used) >= records_.size()) records_.resize(records_.size() + 64);
                TSdrSlot& slot = records_[static_cast<size_t>(used)];
                slot = TSdrSlot{};
                slot.RecordId = headerId;
                std::memcpy(slot.Data.data(), packet.data() + 25, 5);
                slot.Stored = 5;
                // A record of length 64 wants 69 bytes; one of length 80 is capped at 71, the
                // slot's limit.
                const size_t full = std::min<size_t>(static_cast<size_t>(length) + 5, kSdrMaxStored);
                size_t wanted = full;
                int tries = 0;
                while (slot.Stored < wanted && tries < kMaxPartialReads) {
                    ++tries;
                    ReserveSdr(false);
                    // The default piece size of 59 means a 69-byte record needs one 59-byte read
                    // after its header and then a 5-byte one.
                    const size_t count = std::min<size_t>(pieceSize_, wanted - slot.Stored);
                    std::string part("\x20\x28\x00\x00\x00\x23", 6);
                    AppendLe16(part, reservationId_);
                    AppendLe16(part, currentId);
                    part += static_cast<char>(slot.Stored);
                    part += static_cast<char>(count);
                    part += '\x00';
                    end = Command(packet, part);
                    // A too-short answer still uses up a try.
                    if (end < 24) continue;
                    const uint8_t cc = static_cast<uint8_t>(packet[22]);
                    if (cc == 0) {
                        // Record bytes lie between offset 25 and the checksum at end-1, so there
                        // are end-26 of them.
                        const size_t have = end >= 26 ? static_cast<size_t>(end) - 26 : 0;
                        const size_t take = std::min({have, count, kSdrMaxStored - slot.Stored});
                        // An answer with no record bytes ends the reads of this record.
                        if (take == 0) break;
                        std::memcpy(slot.Data.data() + slot.Stored, packet.data() + 25, take);
                        slot.Stored = static_cast<uint16_t>(slot.Stored + take);
                    } else if ((cc == 0xC8 || cc == 0xCA) && slot.Stored >= 9) {
                        if (wanted - slot.Stored < pieceSize_)
                            --wanted;
                        else
                            wanted = pieceSize_ + slot.Stored - 1;
                    } else if ((cc == 0xCA || cc == 0xFF) && slot.Stored <= 7) {
                        pieceSize_ = static_cast<uint16_t>((pieceSize_ + 1) / 2);
                        if (pieceSize_ < 6) break;
                    } else if (cc == 0xC5) {
                        reservationId_ = 0;
                        uint8_t r = 0;
                        Random(&r, 1);
                        const int32_t pause = 70 * (1 + r % 3);
                        if (Sleep)
                            Sleep(pause);
                        else
                            std::this_thread::sleep_for(std::chrono::milliseconds(pause));
                    } else {
                        break;
                    }
                }
                slot.Tries = static_cast<uint16_t>(tries);
                // Cut by the BMC (busy, initialising, reservations cancelled without end,
                // pieces it cannot give): good enough for this run, not for keeping.
                if (slot.Stored < full) whole = false;
                ++used;
                recordCount_ = used;
            }
            // A record that names itself as the next one ends the walk.
            if (headerId == nextId) break;
        }
    } catch (const std::exception& e) {
        ErrorText = e.what();
        ok = false;
    }
    // This runs after success or an exception, so the array always ends trimmed to the records
    // stored, and slots of an earlier walk are discarded.
    recordCount_ = used;
    records_.resize(static_cast<size_t>(used));
    Retries = savedRetries;
    // An unread info counts 0 records, so only the other two conditions decide then.
    walkComplete_ = ok && whole && walkedRecords_ >= InfoRecordCount();
    return ok;
}

int32_t TIPMIClass::InfoRecordCount() const {
    return repositoryInfo_.size() >= 3 ? ReadLe16(repositoryInfo_, 1) : 0;
}

bool TIPMIClass::GetThresholds(int32_t index) {
    if (index < 0 || index >= recordCount_) {
        ErrorText = "invalid index";
        return false;
    }
    if (!SlotUsable(index)) {
        ErrorText = "invalid SDR rec";
        return false;
    }
    TSdrSlot& slot = records_[static_cast<size_t>(index)];
    // Only full-sensor records (type 1) ask for thresholds; others are left as they are and count
    // as success.
    if (slot.Data[3] != 1) return true;
    try {
        std::string msg("\x20\x10\x00\x00\x00\x27", 6);
        // The sensor number is record byte 7.
        msg += static_cast<char>(slot.Data[7]);
        msg += '\x00';
        std::string packet;
        const int32_t end = Command(packet, msg);
        if (end < 30) throw EIpmiError("Cannot retrive device ID");
        const uint8_t cc = static_cast<uint8_t>(packet[22]);
        if (cc != 0) {
            ErrorText = IpmiCompletionCodeText(cc);
            return false;
        }
        // Mask at 23, six threshold bytes at 24..29, checksum at 30.
        if (end < 31) throw EIpmiError("Not enough data received");
        const uint8_t mask = static_cast<uint8_t>(packet[23]);
        // Answer order LNC, LC, LNR, UNC, UC, UNR; record bytes 41 down to 36.
        for (int bit = 0; bit < 6; ++bit)
            if (mask & (1u << bit)) slot.Data[static_cast<size_t>(41 - bit)] = static_cast<uint8_t>(packet[static_cast<size_t>(24 + bit)]);
        return true;
    } catch (const std::exception& e) {
        ErrorText = e.what();
        return false;
    }
}

// ---- cache file ----

std::string SdrCacheFileName(const std::string& host, const std::string& folder) {
    std::string name;
    for (char c : host) {
        if (name.size() >= kSdrCacheHostMax) break;
        const auto u = static_cast<unsigned char>(c);
        // Separators and control characters become '-', ASCII capitals are lowered, and the name
        // stops at kSdrCacheHostMax characters. "BMC.Lab:623" becomes "bmc-lab-623".
        if (c == ',' || c == ':' || c == '\\' || c == '.' || c == '/' || u < 0x20 || u == 0x7F)
            name += '-';
        else
            name += static_cast<char>(u >= 'A' && u <= 'Z' ? u + 32 : u);
    }
    // The folder is joined without a separator, so it must end with one.
    return (folder.empty() ? RunningProgramFolder() : folder) + "h" + name + ".sdr";
}

bool TIPMIClass::SaveSdrCache(const std::string& fileName) {
    // Written beside the final name and renamed into place, so a reader (or a crash)
    // never sees half a file.
    const std::string temp = fileName + ".tmp" + std::to_string(::getpid()) + "-" +
                             std::to_string(ThreadNumber());
    try {
        const std::filesystem::path folder = std::filesystem::path(fileName).parent_path();
        // A missing parent folder is created; create_directories throws on failure, which the
        // catch turns into ErrorText.
        if (!folder.empty()) std::filesystem::create_directories(folder);
        {
            TStreamEx s(new TFileStreamEx(temp, TFileMode::fmCreate), true);
            s.WriteString(std::string(kSdrSignature), kSdrStringMax);
            std::string head;
            // Format version and the bits of the local time as an 8-byte double follow the
            // signature.
            PutLe(head, kSdrCacheVersion, 2);
            double now = NowLocal();
            uint64_t bits;
            std::memcpy(&bits, &now, 8);
            PutLe(head, bits, 8);
            WriteAll(s, head);
            const std::string previousKey = s.Key;
            // The five strings are written while the stream's Key holds this value; the earlier
            // key is put back before the binary tail.
            s.Key = JOV_SDR_CACHE_KEY;
            std::string user = user_;
            s.WriteString(user, kSdrStringMax);
            s.WriteString(bmcGuid_, kSdrStringMax);
            // Two empty strings keep the layout that LoadSdrCache reads.
            s.WriteString("", kSdrStringMax);
            s.WriteString("", kSdrStringMax);
            s.WriteString(host_, kSdrStringMax);
            // Algorithms 3, port 2, timeout 4, retries 4, piece size 2, walked count 4 and 20 zero
            // bytes make the 39 settings bytes LoadSdrCache reads.
            std::string tail;
            tail += static_cast<char>(codec_.Auth);
            tail += static_cast<char>(codec_.Integ);
            tail += static_cast<char>(codec_.Conf);
            PutLe(tail, port_, 2);
            PutLe(tail, static_cast<uint32_t>(Timeout), 4);
            PutLe(tail, static_cast<uint32_t>(Retries), 4);
            PutLe(tail, pieceSize_, 2);
            // The first reserved bytes say how many records the walk went through, so that
            // a reader can tell a file of a whole repository (older files hold 0 there).
            PutLe(tail, static_cast<uint32_t>(walkedRecords_), 4);
            tail.append(20, '\0');
            std::string info = repositoryInfo_;
            // Always 14 bytes, padded with zeros when the info was not read.
            info.resize(14, '\0');
            tail += info;
            // The count, then recordCount_ slots of 78 bytes each.
            PutLe(tail, static_cast<uint32_t>(recordCount_), 4);
            for (int32_t i = 0; i < recordCount_; ++i) tail += SlotBytes(records_[static_cast<size_t>(i)]);
            WriteAll(s, tail);
            s.Key = previousKey;
        }
        // After a failed rename the catch deletes the temporary file and leaves the old cache in
        // place.
        if (std::rename(temp.c_str(), fileName.c_str()) != 0)
            throw EStreamError(std::string("Cannot rename the SDR cache file: ") + std::strerror(errno));
        return true;
    } catch (const std::exception& e) {
        ErrorText = e.what();
        std::remove(temp.c_str());
        return false;
    }
}

bool TIPMIClass::LoadSdrCache(const std::string& fileName) {
    try {
        TStreamEx s(new TFileStreamEx(fileName, TFileMode::fmOpenRead), true);
        std::string signature;
        // A signature that cannot be read is treated as a wrong one.
        try {
            s.ReadString(signature, kSdrStringMax);
        } catch (const EStreamError&) {
            signature.clear();
        }
        if (signature != kSdrSignature) throw EIpmiError("File is corrupt, or is not a SDR file");
        const uint16_t version = static_cast<uint16_t>(GetLe(ReadExact(s, 2), 2));
        // Newer formats are refused; older ones are read.
        if (version > kSdrCacheVersion) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "%04X", version);
            throw EIpmiError(std::string("Unsupported file version: ") + hex +
                             "\r\nPlease download the latest version of the software");
        }
        // The timestamp is skipped.
        ReadExact(s, 8);
        const std::string previousKey = s.Key;
        s.Key = JOV_SDR_CACHE_KEY;
        std::string user, guid, empty1, empty2, host;
        s.ReadString(user, kSdrStringMax);
        s.ReadString(guid, kSdrStringMax);
        s.ReadString(empty1, kSdrStringMax);
        s.ReadString(empty2, kSdrStringMax);
        s.ReadString(host, kSdrStringMax);
        s.Key = previousKey;
        const std::string settings = ReadExact(s, 39);
        // Of the 39 settings bytes only the walked count at offset 15 is used; the stored
        // algorithms, port, timeout, retries and piece size are not applied.
        const auto walked = static_cast<int32_t>(GetLe(settings.substr(15), 4));
        const std::string info = ReadExact(s, 14);
        // A file for another repository state, another BMC, or an incomplete or older walk (walked
        // 0) is not an error. It returns true with no records, which makes PrepareSdr walk again.
        if (info != repositoryInfo_ || guid != bmcGuid_ || walked < InfoRecordCount()) {
            recordCount_ = 0;
            records_.clear();
            return true;
        }
        // Read as signed, so a count with the top bit set is negative and refused. The bound on
        // remaining bytes means 100 records need 7800 bytes left.
        const int64_t count = static_cast<int32_t>(GetLe(ReadExact(s, 4), 4));
        const int64_t left = s.GetSize() - s.GetPosition();
        if (count < 0 || count > kSdrMaxRecords || count * static_cast<int64_t>(kSdrSlotSize) > left)
            throw EIpmiError("SDR file may be corrupt");
        TSdrArray slots;
        slots.reserve(static_cast<size_t>(count));
        for (int64_t i = 0; i < count; ++i) slots.push_back(SlotFromBytes(ReadExact(s, kSdrSlotSize)));
        // A record cut short was never meant to be kept (a file of an older agent may hold
        // one): the whole repository is read again rather than a sensor lost for good.
        for (const TSdrSlot& slot : slots) {
            // Each slot must hold its header plus length, capped at 71 bytes.
            if (slot.Stored < std::min<size_t>(static_cast<size_t>(slot.Data[4]) + 5, kSdrMaxStored)) {
                recordCount_ = 0;
                records_.clear();
                return true;
            }
        }
        records_ = std::move(slots);
        recordCount_ = static_cast<int32_t>(count);
        repositoryInfo_ = info;
        // An empty file count leaves no stale slots behind.
        if (recordCount_ == 0) records_.clear();
        return true;
    } catch (const std::exception& e) {
        ErrorText = e.what();
        recordCount_ = 0;
        records_.clear();
        return false;
    }
}

void PrepareSdr(TIPMIClass& client, const std::string& host, const std::string& cacheFolder) {
    if (!client.OpenSession()) throw EIpmiError(client.ErrorText + " (session)");
    std::string info;
    if (!client.GetSdrInfo(info)) throw EIpmiError(client.ErrorText + " (sdr)");
    const std::string file = SdrCacheFileName(host, cacheFolder);
    std::error_code ec;
    // The cache is used only if it loads and holds more than 5 records; otherwise the repository
    // is walked.
    if (std::filesystem::exists(file, ec) && client.LoadSdrCache(file) && client.RecordCount() > 5)
        return;
    const int32_t hint = info.size() >= 3 ? ReadLe16(info, 1) : 0;
    if (!client.ReadSdrRepository(hint)) throw EIpmiError(client.ErrorText + " (sdrlist)");
    // Threshold failures only set ErrorText; every record is still tried.
    for (int32_t i = 0; i < client.RecordCount(); ++i) client.GetThresholds(i);
    // A walk the BMC cut short serves this test only; the next one reads the repository
    // again instead of taking the gap from the file until the repository changes.
    if (client.WalkComplete()) client.SaveSdrCache(file);
}

}  // namespace jov
