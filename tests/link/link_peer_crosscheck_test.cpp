// Cross-checks of the login and data frames against the independent Python link peer: what
// one side encrypts the other must read, byte for byte.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "base/cipher_helpers.h"
#include "support/link_peer_process.h"
#include "link/login_frame.h"

namespace jov {
namespace {

using jovtest::Hex;
using jovtest::PeerProcess;
using jovtest::Unhex;

// Each test gets one peer tool process, built when the fixture is constructed; SetUp then skips
// the test when python3 cannot be run.
class Crosscheck : public ::testing::Test {
protected:
    void SetUp() override {
        if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
    }
    PeerProcess tool_{PeerProcess::Tool{}};
};

TEST_F(Crosscheck, PeerVerifiesAndDecryptsLoginFramesBuiltHere) {
    struct Case {
        std::string name, password, init;
    } cases[] = {
        {"agent-0001", "S3cret-P@ssw0rd", "jovcInit\nLastUpdateTime = 00000000000000\n\r"},
        {"h\xc3\xb6st \xe2\x82\xac", std::string(90, 'p'), std::string(94, 'i') + "\n\r"},
        {"x", std::string(96, 'q'), "jovcManInit\n" + std::string(300, 'z') + "\n\r"},
        {std::string(300, 'n'), "", "jovcInit\n\r"},
    };
    for (const auto& c : cases) {
        // The empty key and false make BuildLoginFrame draw a fresh session key and write it back
        // to key, so each round also checks that the peer recovers exactly the key drawn here.
        for (int round = 0; round < 4; ++round) {  // several salts and keys per case
            std::string key;
            const std::string frame = BuildLoginFrame(c.name, c.password, c.init, key, false);
            const std::string reply =
                tool_.Cmd("parse-login " + Hex(c.password) + " " + Hex(frame));
            ASSERT_EQ(reply.substr(0, 3), "OK ") << reply;
            EXPECT_EQ(PeerProcess::Field(reply, "name"), Hex(c.name));
            EXPECT_EQ(PeerProcess::Field(reply, "key"), Hex(key));
            EXPECT_EQ(PeerProcess::Field(reply, "init"), Hex(c.init));
        }
    }
    // The peer refuses a frame whose digest was made for another password.
    std::string key;
    const std::string frame = BuildLoginFrame("a", "right", "jovcInit\n\r", key, false);
    // The exact error text is compared, so a rewording on the peer's side fails this test.
    EXPECT_EQ(tool_.Cmd("parse-login " + Hex("wrong") + " " + Hex(frame)),
              "ERR digest: does not match the password");
}

TEST_F(Crosscheck, KeysAndBlobsAgreeInBothDirections) {
    // The texts cover empty, 255 and 256 bytes, longer than 256, and an embedded NUL, so the key
    // derivation must agree at every edge.
    for (const std::string& text :
         {std::string(), std::string("S3cret-P@ssw0rd"), std::string(255, '\xff'),
          std::string(256, 'a'), std::string(300, 'b'), std::string("\0\x01", 2)}) {
        const TAesKey key = AesKeyFromText(text);
        const std::string keyHex =
            Hex(std::string_view(reinterpret_cast<const char*>(key.data()), 32));
        EXPECT_EQ(tool_.Cmd("key " + Hex(text)), "OK " + keyHex) << text.size();

        // Sizes around one 16-byte block: below, exact, just over and many blocks.
        for (std::size_t n : {1u, 15u, 16u, 17u, 1000u}) {
            std::string plain(n, '\0');
            // The bytes depend on i and on the text size, wrapping through char, so every key
            // encrypts different data.
            for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<char>(i * 13 + text.size());
            EXPECT_EQ(tool_.Cmd("decrypt " + keyHex + " " + Hex(AesEncryptKey(plain, key, 0))),
                      "OK " + Hex(plain));
            const std::string blob = tool_.Cmd("encrypt " + keyHex + " " + Hex(plain));
            ASSERT_EQ(blob.substr(0, 3), "OK ") << blob;
            // substr(3) strips the "OK " prefix before unhexing the blob.
            EXPECT_EQ(AesDecryptKey(Unhex(blob.substr(3)), key), plain);
        }
    }
}

TEST_F(Crosscheck, LoginFramesBuiltByThePeerDecryptHere) {
    const std::string password = "S3cret-P@ssw0rd";
    const std::string init = "jovcInit\nLastUpdateTime = 31122026235958\n\r";
    const std::string reply =
        tool_.Cmd("build-login " + Hex("agent") + " " + Hex(password) + " " + Hex(init));
    ASSERT_EQ(reply.substr(0, 3), "OK ") << reply;
    const std::string key = Unhex(PeerProcess::Field(reply, "key"));
    const std::string frame = Unhex(PeerProcess::Field(reply, "frame"));
    // Head: length, marker, name; secure frame: length, kind, version, digest, salt.
    ASSERT_GT(frame.size(), 140u);
    EXPECT_EQ(ReadLengthField(frame, 4), static_cast<std::int64_t>(frame.size() - 4));
    // 4 total length, 1 marker, 2 name length, 5 bytes of "agent", 4 secure length and 2 for kind
    // and version: 18 bytes to the digest's length field.
    std::size_t pos = 4 + 1 + 2 + 5 + 4 + 2;
    ASSERT_EQ(ReadLengthField(frame.substr(pos), 2), 56);
    const std::string digest = frame.substr(pos + 2, 56);
    pos += 2 + 56;
    const auto saltLength = static_cast<std::size_t>(ReadLengthField(frame.substr(pos), 2));
    const std::string salt = frame.substr(pos + 2, saltLength);
    EXPECT_EQ(digest, HashByMode(5, password, salt));
    pos += 2 + saltLength;
    // 48 bytes: a 16-byte IV and the 16-byte key padded to two blocks.
    ASSERT_EQ(ReadLengthField(frame.substr(pos), 2), 48);
    // The key field is encrypted under the password; the payload below is encrypted under a key
    // derived from the session key text.
    EXPECT_EQ(AesDecryptKey(frame.substr(pos + 2, 48), AesKeyFromText(password)), key);
    pos += 2 + 48;
    const auto payloadLength = static_cast<std::size_t>(ReadLengthField(frame.substr(pos), 4));
    // The payload must run exactly to the frame's end, with no trailing bytes.
    ASSERT_EQ(pos + 4 + payloadLength, frame.size());
    EXPECT_EQ(AesDecryptKey(frame.substr(pos + 4), AesKeyFromText(key)), init);
}

// ---- over a real loopback connection ----

int ConnectLoopback(int port) {
    // Returns -1 after closing the socket when the connect fails; callers assert on that.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    // Ten-second receive timeout: a peer that never answers makes recv fail, so RecvExact returns
    // short instead of hanging the test.
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

bool SendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE that would kill the test process; the loop resends whatever a partial send left.
        const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Loops until n bytes arrive, but returns fewer on close, error or timeout, so callers must check
// the size.
std::string RecvExact(int fd, std::size_t n) {
    std::string out;
    char chunk[4096];
    while (out.size() < n) {
        const ssize_t got = recv(fd, chunk, std::min(sizeof chunk, n - out.size()), 0);
        if (got <= 0) break;
        out.append(chunk, static_cast<std::size_t>(got));
    }
    return out;
}

// A frame is a 4-byte length field followed by that many encrypted bytes; "<closed>" stands in
// when even the header is incomplete, so an EXPECT_EQ prints a readable mismatch.
std::string RecvFrame(int fd, const TAesKey& key) {
    const std::string head = RecvExact(fd, 4);
    if (head.size() != 4) return "<closed>";
    return AesDecryptKey(RecvExact(fd, static_cast<std::size_t>(ReadLengthField(head, 4))), key);
}

TEST(CrosscheckLink, LoginAndDataFramesOverLoopback) {
    // No fixture here: the peer runs as a live server with the password and expected agent name.
    if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
    PeerProcess peer("server", "S3cret-P@ssw0rd", {"--name", "agent-0001"});
    const int fd = ConnectLoopback(peer.Port());
    ASSERT_GE(fd, 0);

    // The live peer reads the init text's lines as a server does.
    const std::string init =
        "jovcInit\nLastUpdateTime = 30121899000000\n200\nAgentName = Rizize Tessaline\n"
        "jovmarlpver = 258\njovinsuid = 0012AB3F\njovnetLANsTM = 0000000000000000\n"
        "jovnetSNMPsTM = 0000000000000000\n\r";
    std::string key;
    ASSERT_TRUE(SendAll(fd, BuildLoginFrame("agent-0001", "S3cret-P@ssw0rd", init, key, false)));
    // The escaped \n in the command reach the peer as text; the reply frame compared below holds
    // real newlines.
    const std::string login = peer.Cmd("login 10 jovIdle\\n31122026235958\\n\\r");
    EXPECT_EQ(login.substr(0, 3), "OK ") << login;
    EXPECT_EQ(PeerProcess::Field(login, "key"), Hex(key));
    // Every later frame in both directions uses the key derived from the session key text, not the
    // raw key.
    const TAesKey session = AesKeyFromText(key);
    EXPECT_EQ(RecvFrame(fd, session), "jovIdle\n31122026235958\n\r");

    EXPECT_EQ(peer.Cmd("test 5 300 TEST-Ping 127.0.0.1"), "OK");
    static constexpr char kRequest[] =
        "TESTWrap1\n\x05\0\0\0\0\x2c\x01\0\0TEST-Ping\n127.0.0.1\n\r";
    EXPECT_EQ(RecvFrame(fd, session), std::string(kRequest, sizeof kRequest - 1));

    const std::string reply = "200\n0.25";
    // The result frame carries the reply behind its own 4-byte length field, built with
    // LengthField.
    const std::string result = "jovcTestResults\n" + std::string("\x01\0\0\0", 4) +
                               LengthField(reply, 4) + std::string("\x05\0\0\0", 4) + reply +
                               "\n\r";
    ASSERT_TRUE(
        SendAll(fd, AesEncryptKey("jovIdle2\n\r", session, 4) + AesEncryptKey(result, session, 4)));
    EXPECT_EQ(peer.Cmd("result 5 10"), "OK 200\\n0.25");
    EXPECT_EQ(peer.Cmd("expect 10 ^jovIdle2\\n\\r$"), "OK jovIdle2\\n\\r");
    EXPECT_EQ(peer.Cmd("errors"), "OK");
    // Closing the socket here is what the peer's "closed" command waits for.
    close(fd);
    EXPECT_EQ(peer.Cmd("closed 10"), "OK");
    EXPECT_EQ(peer.Cmd("quit"), "OK");
}

}  // namespace
}  // namespace jov
