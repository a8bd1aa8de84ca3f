// The SDR walk and the cache file against the scripted BMC: piece-size halving, cancelled
// reservations, a chain that loops, and a cache written by one run and reused, or read
// again when damaged.
#include <gtest/gtest.h>

#include <string>

#include "probes/ipmi/ipmi_client.h"
#include "probes/ipmi/ipmi_sdr.h"
#include "probes/ipmi_peers.h"

namespace jov {
namespace {

using jovtest::PythonBmcPeer;

std::string SensorsJson(int count) {
    std::string s = "\"sensors\": [";
    for (int i = 1; i <= count; ++i) {
        if (i > 1) s += ", ";
        s += "{\"num\": " + std::to_string(i) + ", \"type\": 1, \"name\": \"Temp " +
             std::to_string(i) + "\", \"raw\": " + std::to_string(30 + i) +
             ", \"readable\": 63, \"settable\": 63, \"thresholds\": {\"unr\": 100, \"uc\": 90}}";
    }
    return s + "]";
}

std::unique_ptr<TIPMIClass> Session(const PythonBmcPeer& bmc) {
    auto c = std::make_unique<TIPMIClass>("127.0.0.1", "admin", "secret", bmc.Port(), 4, 3, 4, 1);
    c->Timeout = 2000;
    c->Retries = 2;
    c->Sleep = [](int32_t) {};
    return c;
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(SdrWalk, ReadsEveryRecordWhole) {
    PythonBmcPeer bmc;
    ASSERT_TRUE(bmc.Start(SensorsJson(3))) << bmc.Error();
    auto c = Session(bmc);
    ASSERT_TRUE(c->OpenSession()) << c->ErrorText;
    std::string info;
    ASSERT_TRUE(c->GetSdrInfo(info)) << c->ErrorText;
    ASSERT_TRUE(c->ReadSdrRepository(0)) << c->ErrorText;
    ASSERT_EQ(c->RecordCount(), 3);
    for (int i = 0; i < 3; ++i) {
        const TSdrSlot& s = c->Records()[static_cast<size_t>(i)];
        EXPECT_EQ(s.RecordId, i + 1);
        EXPECT_EQ(s.Stored, s.Data[4] + 5);
        EXPECT_TRUE(c->SlotUsable(i));
    }
    EXPECT_TRUE(c->WalkComplete());
    EXPECT_EQ(c->WalkedRecords(), 3);
}

TEST(SdrWalk, PieceSizeHalvesAndStaysReduced) {
    PythonBmcPeer bmc;
    ASSERT_TRUE(bmc.Start(SensorsJson(2) + R"(, "piece_limit": 0, "piece_code": 202)")) << bmc.Error();
    auto c = Session(bmc);
    ASSERT_TRUE(c->OpenSession()) << c->ErrorText;
    ASSERT_TRUE(c->ReadSdrRepository(0)) << c->ErrorText;
    // 59 -> 30 -> 15 -> 8 -> 4, then the record ends with its header only; the next record
    // starts from 4 (one more halving to 2), not from 59 again.
    ASSERT_EQ(c->RecordCount(), 2);
    EXPECT_EQ(c->Records()[0].Stored, 5);
    EXPECT_EQ(c->Records()[0].Tries, 4);
    EXPECT_EQ(c->Records()[1].Tries, 1);
    EXPECT_EQ(c->PieceSize(), 2);
    EXPECT_FALSE(c->SlotUsable(0));
}

TEST(SdrWalk, SmallerPiecesStillReadTheRecord) {
    PythonBmcPeer bmc;
    ASSERT_TRUE(bmc.Start(SensorsJson(1) + R"(, "piece_limit": 16, "piece_code": 255)")) << bmc.Error();
    auto c = Session(bmc);
    ASSERT_TRUE(c->OpenSession()) << c->ErrorText;
    ASSERT_TRUE(c->ReadSdrRepository(0)) << c->ErrorText;
    EXPECT_EQ(c->PieceSize(), 15);
    ASSERT_EQ(c->RecordCount(), 1);
    EXPECT_TRUE(c->SlotUsable(0));
    EXPECT_EQ(c->Records()[0].Stored, c->Records()[0].Data[4] + 5);
}

// A BMC that cannot give the bytes past offset 40 (0xC8): the record is cut one byte at a
// time down to what it gives, still usable, but not a whole walk to keep.
TEST(SdrWalk, LengthLimitCutsTheRecord) {
    PythonBmcPeer bmc;
    ASSERT_TRUE(bmc.Start(SensorsJson(1) + R"(, "piece_limit": 16, "piece_code": 255, "c8_past": 40)"))
        << bmc.Error();
    auto c = Session(bmc);
    ASSERT_TRUE(c->OpenSession()) << c->ErrorText;
    ASSERT_TRUE(c->ReadSdrRepository(0)) << c->ErrorText;
    ASSERT_EQ(c->RecordCount(), 1);
    EXPECT_EQ(c->Records()[0].Stored, 40);
    EXPECT_TRUE(c->SlotUsable(0));
    EXPECT_FALSE(c->WalkComplete());
}

TEST(SdrWalk, CancelledReservationIsRenewed) {
    PythonBmcPeer bmc;
    ASSERT_TRUE(bmc.Start(SensorsJson(3) + R"(, "piece_limit": 16, "piece_code": 255, "faults": ["cancel_once"])"))
        << bmc.Error();
    auto c = Session(bmc);
    int pauses = 0;
    c->Sleep = [&](int32_t ms) {
        EXPECT_TRUE(ms == 70 || ms == 140 || ms == 210) << ms;
        ++pauses;
    };
    ASSERT_TRUE(c->OpenSession()) << c->ErrorText;
    ASSERT_TRUE(c->ReadSdrRepository(0)) << c->ErrorText;
    EXPECT_EQ(pauses, 1);
    ASSERT_EQ(c->RecordCount(), 3);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(c->SlotUsable(i)) << i;
    EXPECT_GE(Count(bmc.Log(), "cmd 0a 22"), 2u);  // reserved again
}

TEST(SdrWalk, CyclicChainEndsAtTheRepeatedRecord) {
    PythonBmcPeer bmc;
    ASSERT_TRUE(bmc.Start(SensorsJson(4) + R"(, "faults": ["cyclic_sdr"])")) << bmc.Error();
    auto c = Session(bmc);
    ASSERT_TRUE(c->OpenSession()) << c->ErrorText;
    ASSERT_TRUE(c->ReadSdrRepository(0)) << c->ErrorText;
    EXPECT_EQ(c->RecordCount(), 4);
}

class SdrCache : public ::testing::Test {
protected:
    jovtest::TempDir dir;
    PythonBmcPeer bmc;

    void SetUp() override { ASSERT_TRUE(bmc.Start(SensorsJson(7))) << bmc.Error(); }

    int32_t Prepare() {
        auto c = Session(bmc);
        PrepareSdr(*c, "127.0.0.1", dir.Path().string() + "/");
        return c->RecordCount();
    }
    std::string File() const { return SdrCacheFileName("127.0.0.1", dir.Path().string() + "/"); }
};

TEST_F(SdrCache, WrittenByOneRunAndReusedByTheNext) {
    EXPECT_EQ(Prepare(), 7);
    ASSERT_TRUE(std::filesystem::exists(File()));
    const size_t walks = Count(bmc.Log(), "cmd 0a 23");
    EXPECT_EQ(Count(bmc.Log(), "cmd 04 27"), 7u);  // live thresholds once
    EXPECT_EQ(Prepare(), 7);
    EXPECT_EQ(Count(bmc.Log(), "cmd 0a 23"), walks);  // no Get SDR the second time
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
        EXPECT_EQ(entry.path().extension(), ".sdr") << entry.path();  // no temp file left
}

// A BMC that is busy for one moment cuts a record short: that walk serves its own test but
// is not kept, or every later test would miss the sensor until the repository changed.
TEST(SdrCacheOfABusyBmc, ACutWalkIsNotKept) {
    jovtest::TempDir dir;
    PythonBmcPeer bmc;
    ASSERT_TRUE(bmc.Start(SensorsJson(7) + R"(, "faults": ["busy_once"])")) << bmc.Error();
    const std::string folder = dir.Path().string() + "/";
    auto first = Session(bmc);
    PrepareSdr(*first, "127.0.0.1", folder);
    ASSERT_EQ(first->RecordCount(), 7);
    EXPECT_FALSE(first->SlotUsable(2));  // the third record's body was refused (node busy)
    EXPECT_FALSE(first->WalkComplete());
    EXPECT_FALSE(std::filesystem::exists(SdrCacheFileName("127.0.0.1", folder)));

    const size_t walks = Count(bmc.Log(), "cmd 0a 23");
    auto second = Session(bmc);
    PrepareSdr(*second, "127.0.0.1", folder);
    EXPECT_GT(Count(bmc.Log(), "cmd 0a 23"), walks);  // read again from the BMC
    ASSERT_EQ(second->RecordCount(), 7);
    for (int i = 0; i < 7; ++i) EXPECT_TRUE(second->SlotUsable(i)) << i;
    EXPECT_TRUE(std::filesystem::exists(SdrCacheFileName("127.0.0.1", folder)));
}

TEST_F(SdrCache, DamagedFileIsReadAgainFromTheBmc) {
    ASSERT_EQ(Prepare(), 7);
    const std::string good = jovtest::ReadFile(File());
    struct Damage {
        const char* name;
        std::string bytes;
    };
    std::string hugeCount = good;
    const size_t countAt = good.size() - 7 * kSdrSlotSize - 4;
    hugeCount[countAt + 3] = '\x7F';
    std::string negativeCount = good;
    negativeCount[countAt + 3] = '\xFF';
    // Before the 14 info bytes, 24 reserved ones; the first four count the records walked.
    // A file that went through fewer records than the repository holds is not reused, nor
    // one holding a record cut short.
    std::string shortWalk = good;
    shortWalk.replace(countAt - 14 - 24, 4, std::string(4, '\0'));
    std::string cutRecord = good;
    const size_t storedAt = countAt + 4 + 4;  // the first slot's stored-byte count
    cutRecord[storedAt] = 9;
    cutRecord[storedAt + 1] = 0;
    for (const Damage& d : {Damage{"truncated", good.substr(0, good.size() - 40)},
                            Damage{"huge count", hugeCount}, Damage{"negative count", negativeCount},
                            Damage{"walk cut short", shortWalk}, Damage{"record cut short", cutRecord},
                            Damage{"garbage", std::string(300, 'x')}, Damage{"empty", ""}}) {
        SCOPED_TRACE(d.name);
        jovtest::WriteFile(File(), d.bytes);
        const size_t walks = Count(bmc.Log(), "cmd 0a 23");
        EXPECT_EQ(Prepare(), 7);
        EXPECT_GT(Count(bmc.Log(), "cmd 0a 23"), walks);
        EXPECT_EQ(jovtest::ReadFile(File()).size(), good.size());
    }
}

TEST_F(SdrCache, NewerVersionIsRefusedByName) {
    ASSERT_EQ(Prepare(), 7);
    std::string bytes = jovtest::ReadFile(File());
    bytes[15] = 17;  // after the 4-byte length and 11-byte signature
    jovtest::WriteFile(File(), bytes);
    auto c = Session(bmc);
    EXPECT_FALSE(c->LoadSdrCache(File()));
    EXPECT_EQ(c->ErrorText,
              "Unsupported file version: 0011\r\nPlease download the latest version of the software");
    jovtest::WriteFile(File(), "not a cache");
    EXPECT_FALSE(c->LoadSdrCache(File()));
    EXPECT_EQ(c->ErrorText, "File is corrupt, or is not a SDR file");
}

TEST(SdrCacheName, HostTextsBecomeSafeFileNames) {
    EXPECT_EQ(SdrCacheFileName("BMC.Example:623", "/f/"), "/f/hbmc-example-623.sdr");
    EXPECT_EQ(SdrCacheFileName("10.0.0.1", "/f/"), SdrCacheFileName("10:0:0:1", "/f/"));
    EXPECT_EQ(SdrCacheFileName("../../etc/x", "/f/"), "/f/h------etc-x.sdr");
    EXPECT_EQ(SdrCacheFileName(std::string("a\nb\x01", 4), "/f/"), "/f/ha-b-.sdr");
    const std::string longName = SdrCacheFileName(std::string(1000, 'a'), "/f/");
    EXPECT_EQ(longName.size(), 3 + 1 + kSdrCacheHostMax + 4);
}

}  // namespace
}  // namespace jov
