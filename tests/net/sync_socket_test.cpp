#include "net/sync_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/isolated_child.h"
#include "support/socat_peer.h"

namespace jov {
namespace {

using jovtest::FreeLoopbackPort;
using jovtest::PeerProto;
using test_support::OverlayFile;
using test_support::RunIsolated;
using test_support::SocatPeer;

// The EDaxSyncSockError that f raises, if any.
template <typename F>
std::optional<EDaxSyncSockError> SockErrorOf(F&& f) {
    try {
        f();
    } catch (const EDaxSyncSockError& e) {
        return e;
    }
    return std::nullopt;
}

// Waits (at most 3 s) until at least n bytes are queued for reading on the descriptor.
bool WaitQueued(int fd, int n) {
    for (int i = 0; i < 300; ++i) {
        int queued = 0;
        if (::ioctl(fd, SIOCINQ, &queued) == 0 && queued >= n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

int QueuedBytes(int fd) {
    int queued = -1;
    ::ioctl(fd, SIOCINQ, &queued);
    return queued;
}

sockaddr_in Loopback4(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

uint16_t PortOf(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// Connects the socket to a loopback peer with a small receive buffer that will never read;
// the peer's descriptor, or -1.
int ConnectToNonReader(TSyncSocket& s) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 65536;
    ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    const sockaddr_in a = Loopback4(0);
    int peer = -1;
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) == 0 &&
        ::listen(listener, 1) == 0) {
        s.Connect("127.0.0.1", PortOf(listener), 0, 2000);
        peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    }
    ::close(listener);
    return peer;
}

// A TCP listener that never accepts. With its queue filled by one connection, further
// connection attempts get no answer at all.
class NeverAcceptListener {
public:
    NeverAcceptListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in a = Loopback4(0);
        ::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof(a));
        ::listen(fd_, 0);
        port_ = PortOf(fd_);
    }
    ~NeverAcceptListener() {
        if (filler_ >= 0) ::close(filler_);
        ::close(fd_);
    }
    uint16_t Port() const { return port_; }
    bool FillQueue() {
        filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const sockaddr_in a = Loopback4(port_);
        ::connect(filler_, reinterpret_cast<const sockaddr*>(&a), sizeof(a));
        pollfd p{filler_, POLLOUT, 0};
        return ::poll(&p, 1, 3000) == 1;
    }

private:
    int fd_ = -1;
    int filler_ = -1;
    uint16_t port_ = 0;
};

// A TCP peer on 127.0.0.1 that accepts one connection and reads it at a set rate, with a
// small receive buffer, until the sender closes: a slow server on a thin line.
class SlowReader {
public:
    explicit SlowReader(size_t bytesPerSecond) : rate_(bytesPerSecond) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int small = 65536;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        const sockaddr_in a = Loopback4(0);
        ::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof(a));
        ::listen(fd_, 1);
        port_ = PortOf(fd_);
        thread_ = std::thread([this] { Run(); });
    }
    ~SlowReader() {
        ::shutdown(fd_, SHUT_RDWR);  // ends a wait for a connection that never came
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    uint16_t Port() const { return port_; }
    // Everything read, once the sender has closed (at most 60 s).
    const std::string& Received() {
        if (thread_.joinable()) thread_.join();
        return received_;
    }

private:
    void Run() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 60000) != 1) return;
        const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) return;
        const size_t step = std::max<size_t>(rate_ / 50, 1);  // a read every 20 ms
        std::string chunk(step, '\0');
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < end) {
            const ssize_t n = ::recv(conn, chunk.data(), chunk.size(), 0);
            if (n <= 0) break;
            received_.append(chunk, 0, static_cast<size_t>(n));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::close(conn);
    }

    size_t rate_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::string received_;
};

// A UDP peer on 127.0.0.1 that waits (at most 5 s) for one request and hands it, with the
// sender's address, to `answer`, which may reply from `Main` or from `Other` (another port).
class UdpResponder {
public:
    using Answer = std::function<void(UdpResponder&, const std::string&, const sockaddr_in&)>;
    explicit UdpResponder(Answer answer) : answer_(std::move(answer)) {
        for (int* fd : {&main_, &other_}) {
            *fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            const sockaddr_in a = Loopback4(0);
            ::bind(*fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a));
        }
        thread_ = std::thread([this] { Run(); });
    }
    ~UdpResponder() {
        thread_.join();
        ::close(main_);
        ::close(other_);
    }
    uint16_t Port() const { return PortOf(main_); }
    int Main() const { return main_; }
    int Other() const { return other_; }
    static void Send(int fd, const std::string& data, const sockaddr_in& to) {
        ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                 sizeof(to));
    }

private:
    void Run() {
        pollfd p{main_, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1) return;
        char buf[2048];
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        const ssize_t n =
            ::recvfrom(main_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n >= 0) answer_(*this, std::string(buf, static_cast<size_t>(n)), from);
    }

    Answer answer_;
    int main_ = -1;
    int other_ = -1;
    std::thread thread_;
};

// ---- texts and the idle object ----

TEST(SyncSocketTexts, ErrorTableAndMessages) {
    const std::pair<int32_t, const char*> table[] = {
        {0, "Timeout"},
        {-1, "Cannot init WinSock"},
        {-2, "Cannot resolve host name to IP address"},
        {-3, "Cannot create socket"},
        {-4, "Cannot send data"},
        {-5, "Cannot read data"},
        {-6, "Connection error"},
        {-7, "Winsock error"},
        {-8, "Bind Error"},
        {-9, "Protocol is not supported"},
        {-10, "SSL cannot be initialized"},
        {-11, "SSL handshake failed"},
    };
    for (const auto& [code, text] : table) EXPECT_EQ(SyncSockErrorText(code), text);

    EXPECT_STREQ(EDaxSyncSockError(-4, EPIPE, "Broken pipe").what(),
                 "Cannot send data. Broken pipe");
    // Details count only with a system error number.
    EXPECT_STREQ(EDaxSyncSockError(-6, 0, "ignored").what(), "Connection error");
    EXPECT_STREQ(EDaxSyncSockError(-5, ECONNRESET, "").what(), "Cannot read data");
    const EDaxSyncSockError e(-8, EADDRINUSE, "Address already in use");
    EXPECT_EQ(e.Code, -8);
    EXPECT_EQ(e.OSError, EADDRINUSE);
    EXPECT_EQ(e.Details, "Address already in use");
}

TEST(SyncSocketTexts, TheOnlyEngineHasNoTls) {
    TSSLNone engine(7);
    EXPECT_EQ(engine.LibVersion(), "Without SSL support");
    EXPECT_EQ(engine.LibName(), "ssl_none");
    EXPECT_FALSE(engine.Connect());
    EXPECT_EQ(engine.LastError(), -1);
    EXPECT_EQ(engine.LastErrorDesc(), "SSL/TLS support is not compiled!");
    char buf[4];
    EXPECT_EQ(engine.RecvBuffer(buf, 4), -1);
    EXPECT_EQ(engine.GetVerifyCert(), 1);
    EXPECT_TRUE(DefaultSSLIsNone());
    EXPECT_EQ(CreateDefaultSSL(3)->LibName(), "ssl_none");

    TSyncSocket s(kSockStream);
    EXPECT_EQ(s.SSLType(), LT_SSLNone);
    EXPECT_FALSE(s.SSLEnabled());
    EXPECT_EQ(s.SSL(), nullptr);
}

TEST(SyncSocket, WithoutSocketSendAndReceiveFail) {
    TSyncSocket s(kSockStream);
    EXPECT_EQ(s.Socket(), -1);
    EXPECT_FALSE(s.IsAlive());
    EXPECT_FALSE(s.WaitReadable(0));  // no socket: no endless wait either
    for (auto f : std::vector<std::function<void()>>{[&] { s.SendString("x", 100); },
                                                     [&] {
                                                         std::string d;
                                                         s.RecvPacket(d, 100, 10);
                                                     },
                                                     [&] {
                                                         char b[1];
                                                         s.RecvBuffer(b, 1, 100);
                                                     }}) {
        const auto e = SockErrorOf(f);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->Code, -7);
        EXPECT_STREQ(e->what(), "Winsock error");
        EXPECT_EQ(s.LibError(), -7);
    }
}

// ---- TCP with the class ----

TEST(SyncSocket, EchoesWholeBuffersOverTcp) {
    SocatPeer echo;
    ASSERT_TRUE(echo.Start(SocatPeer::TcpListen(), "PIPE")) << echo.Error();
    TSyncSocket s(kSockStream);
    s.Connect("127.0.0.1", echo.Port(), 0, 2000);
    EXPECT_TRUE(s.Connected());
    EXPECT_EQ(s.IPVersion(), 2);
    EXPECT_EQ(s.LastErrorCode(), 0);
    EXPECT_TRUE(::fcntl(s.Socket(), F_GETFD) & FD_CLOEXEC);
    EXPECT_FALSE(::fcntl(s.Socket(), F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(s.WaitWritable(-1));
    EXPECT_FALSE(s.WaitReadable(-1));

    // Larger than any one send takes: the whole buffer must arrive, in order.
    std::string big(1 << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
    std::thread sender([&] { s.SendString(big, 5000); });
    std::string back(big.size(), '\0');
    s.RecvBufferEx(back.data(), back.size(), 5000);
    sender.join();
    EXPECT_TRUE(back == big);

    s.Close();
    EXPECT_FALSE(s.Connected());
    EXPECT_EQ(s.Socket(), -1);

    // The object connects again after a close.
    s.Connect("127.0.0.1", echo.Port(), 0, 2000);
    s.SendString("again", 1000);
    char again[5];
    s.RecvBufferEx(again, sizeof(again), 2000);
    EXPECT_EQ(std::string(again, sizeof(again)), "again");
}

TEST(SyncSocket, ReceivesBannerThenReportsThePeerClosed) {
    SocatPeer banner;
    // -t 0: socat closes both directions as soon as the program has ended.
    ASSERT_TRUE(banner.Start(SocatPeer::TcpListen(), "SYSTEM:printf hello", {"-t", "0"}))
        << banner.Error();
    TSyncSocket s(kSockStream);
    s.Connect("127.0.0.1", banner.Port(), 0, 0);  // 0: a plain blocking connect
    std::string data;
    s.RecvPacket(data, 3000, 0);
    EXPECT_EQ(data, "hello");

    const auto e = SockErrorOf([&] { s.RecvPacket(data, 3000, 0); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Code, -5);
    EXPECT_EQ(e->OSError, 0);
    EXPECT_STREQ(e->what(), "Cannot read data");
    char b[4];
    EXPECT_EQ(s.RecvBuffer(b, sizeof(b), 1000), 0);
    EXPECT_FALSE(s.IsAlive());

    // Sending into the closed connection fails with the system's reason, without SIGPIPE.
    std::optional<EDaxSyncSockError> sendError;
    for (int i = 0; i < 150 && !sendError; ++i) {
        sendError = SockErrorOf([&] { s.SendString("more", 1000); });
        if (!sendError) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(sendError);
    EXPECT_EQ(sendError->Code, -4);
    EXPECT_TRUE(sendError->OSError == EPIPE || sendError->OSError == ECONNRESET);
    EXPECT_EQ(std::string(sendError->what()),
              "Cannot send data. " + OSErrorText(sendError->OSError));
}

TEST(SyncSocket, RecvPacketSizeRules) {
    SocatPeer source;
    ASSERT_TRUE(source.Start(SocatPeer::TcpListen(), "SYSTEM:head -c 50000 /dev/zero; sleep 5"))
        << source.Error();
    TSyncSocket s(kSockStream);
    s.Connect("127.0.0.1", source.Port(), 0, 2000);
    ASSERT_TRUE(WaitQueued(s.Socket(), 50000));
    struct Case {
        int32_t size;
        size_t expected;
    };
    const Case cases[] = {{1, 1}, {0, 20480}, {200000, 20480}, {-3, 9039}};
    for (const auto& c : cases) {
        std::string data;
        s.RecvPacket(data, 1000, c.size);
        EXPECT_EQ(data.size(), c.expected) << "size " << c.size;
    }
}

TEST(SyncSocket, IsAliveConsumesOrPeeks) {
    SocatPeer banner;
    ASSERT_TRUE(banner.Start(SocatPeer::TcpListen(), "SYSTEM:printf abc; sleep 5"))
        << banner.Error();
    struct Case {
        bool peek;
        std::string rest;
    };
    for (const Case& c : {Case{false, "c"}, Case{true, "abc"}}) {
        TSyncSocket s(kSockStream);
        s.PeekOnCheck = c.peek;
        s.Connect("127.0.0.1", banner.Port(), 0, 2000);
        ASSERT_TRUE(WaitQueued(s.Socket(), 3));
        EXPECT_TRUE(s.IsAlive());
        EXPECT_EQ(QueuedBytes(s.Socket()), static_cast<int>(c.rest.size()));
        std::string data;
        s.RecvPacket(data, 1000, 100);
        EXPECT_EQ(data, c.rest);
        EXPECT_TRUE(s.IsAlive()) << "idle connection";
    }
}

TEST(SyncSocket, RefusedConnectFailsAtConnectTime) {
    const uint16_t closed = FreeLoopbackPort(PeerProto::Tcp);
    for (int32_t limit : {2000, 0}) {
        TSyncSocket s(kSockStream);
        const auto e = SockErrorOf([&] { s.Connect("127.0.0.1", closed, 0, limit); });
        ASSERT_TRUE(e) << "limit " << limit;
        EXPECT_EQ(e->Code, -6);
        EXPECT_EQ(e->OSError, ECONNREFUSED);
        EXPECT_STREQ(e->what(), "Connection error. Connection refused");
        EXPECT_FALSE(s.Connected());
        EXPECT_EQ(s.Socket(), -1);
        EXPECT_EQ(s.LibError(), -6);
        EXPECT_EQ(s.LastErrorText(), "Connection refused");
    }
}

TEST(SyncSocket, ConnectWithoutAnswerTimesOutWithoutDetails) {
    NeverAcceptListener listener;
    ASSERT_TRUE(listener.FillQueue());
    TSyncSocket s(kSockStream);
    const auto start = std::chrono::steady_clock::now();
    const auto e = SockErrorOf([&] { s.Connect("127.0.0.1", listener.Port(), 0, 300); });
    ASSERT_TRUE(e);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(290));
    EXPECT_EQ(e->Code, -6);
    EXPECT_EQ(e->OSError, 0);
    EXPECT_STREQ(e->what(), "Connection error");
}

TEST(SyncSocket, SilentPeerTimesOutReadsAndAStalledPeerTimesOutSends) {
    SocatPeer silent;
    ASSERT_TRUE(silent.Start(SocatPeer::TcpListen(), "SYSTEM:sleep 10")) << silent.Error();
    TSyncSocket s(kSockStream);
    s.Connect("127.0.0.1", silent.Port(), 0, 2000);
    std::string data;
    auto e = SockErrorOf([&] { s.RecvPacket(data, 200, 100); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Code, -5);
    EXPECT_STREQ(e->what(), "Cannot read data");
    char buf[8];
    e = SockErrorOf([&] { s.RecvBufferEx(buf, sizeof(buf), 200); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Code, -5);
    EXPECT_TRUE(s.IsAlive());

    // A peer that never reads: the send gives up at its limit instead of blocking.
    NeverAcceptListener stalled;
    TSyncSocket t(kSockStream);
    t.Connect("127.0.0.1", stalled.Port(), 0, 2000);
    const std::string flood(64 << 20, 'x');
    size_t sent = flood.size();
    e = SockErrorOf([&] { t.SendString(flood, 300, &sent); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Code, -4);
    EXPECT_EQ(e->OSError, 0);
    EXPECT_STREQ(e->what(), "Cannot send data");
    // What the kernel took before the peer stalled, no more.
    EXPECT_GT(sent, 0u);
    EXPECT_LT(sent, flood.size());
}

// A peer that has stopped reading: what it acknowledged sits unread in its receive queue, and
// everything else the sender handed over is what the sender can still tell is unacknowledged,
// also once the sending side ended and once the peer reset the connection. A reset instead of
// an orderly close delivers nothing more; an orderly close would deliver the rest later.
TEST(SyncSocket, CountsWhatThePeerHasNotAcknowledgedAndAResetDeliversNoMore) {
    for (const bool abortive : {true, false}) {
        SCOPED_TRACE(abortive ? "reset" : "orderly close");
        TSyncSocket s(kSockStream);
        const int peer = ConnectToNonReader(s);
        ASSERT_GE(peer, 0);
        EXPECT_EQ(s.UnacknowledgedBytes(), 0);

        const std::string flood(16 << 20, 'x');
        size_t sent = 0;
        ASSERT_TRUE(SockErrorOf([&] { s.SendString(flood, 300, &sent); }));
        ASSERT_GT(sent, 0u);
        const int64_t unacknowledged = s.UnacknowledgedBytes();
        const int unread = QueuedBytes(peer);
        EXPECT_GT(unacknowledged, 0);
        EXPECT_EQ(unacknowledged + unread, static_cast<int64_t>(sent));
        // The end of sending takes a sequence number, not a byte of data.
        ::shutdown(s.Socket(), SHUT_WR);
        EXPECT_EQ(s.UnacknowledgedBytes(), unacknowledged);

        if (abortive) {
            s.Abort();
        } else {
            s.Close();
        }
        std::string got;
        std::string chunk(1 << 16, '\0');
        int error = 0;
        for (;;) {
            pollfd p{peer, POLLIN, 0};
            if (::poll(&p, 1, 10000) != 1) break;
            const ssize_t n = ::recv(peer, chunk.data(), chunk.size(), 0);
            if (n <= 0) {
                error = n < 0 ? errno : 0;
                break;
            }
            got.append(chunk, 0, static_cast<size_t>(n));
        }
        ::close(peer);
        if (abortive) {
            EXPECT_EQ(got.size(), static_cast<size_t>(unread));
            EXPECT_EQ(error, ECONNRESET);
        } else {
            EXPECT_EQ(got.size(), sent);
            EXPECT_EQ(error, 0);
        }
    }
}

// After a reset by the peer, the count still says what the peer never acknowledged.
TEST(SyncSocket, TheUnacknowledgedCountOutlivesAResetByThePeer) {
    TSyncSocket s(kSockStream);
    const int peer = ConnectToNonReader(s);
    ASSERT_GE(peer, 0);
    const std::string flood(16 << 20, 'x');
    size_t sent = 0;
    ASSERT_TRUE(SockErrorOf([&] { s.SendString(flood, 300, &sent); }));
    const int unread = QueuedBytes(peer);
    // Closing with unread data resets the connection.
    ::close(peer);
    const auto e = SockErrorOf([&] { s.SendString("more", 2000); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Code, -4);
    EXPECT_EQ(s.UnacknowledgedBytes(), static_cast<int64_t>(sent) - unread);
}

int TcpState(int fd) {
    tcp_info info{};
    socklen_t len = sizeof(info);
    return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 ? info.tcpi_state : -1;
}

// Waits (at most 5 s) for the socket to reach a TCP state.
bool ReachesState(int fd, int state) {
    for (int i = 0; i < 500 && TcpState(fd) != state; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return TcpState(fd) == state;
}

// The count stays the data the peer never acknowledged in every state the connection can be
// in when the link gives it up: the end of sending queued or not, the peer's end received or
// not, and a reset before or after the own end. A reset leaves only the state CLOSE, which
// tells nothing of an end queued before it.
TEST(SyncSocket, TheUnacknowledgedCountLeavesOutAQueuedEndInEveryState) {
    enum Step { PeerEnds, OwnEnd, PeerResets };
    struct Case {
        const char* Name;
        std::vector<Step> Steps;
        int State;
    };
    const Case cases[] = {
        {"established", {}, TCP_ESTABLISHED},
        {"own end queued", {OwnEnd}, TCP_FIN_WAIT1},
        {"own end, then reset", {OwnEnd, PeerResets}, TCP_CLOSE},
        {"peer's end, then own end", {PeerEnds, OwnEnd}, TCP_LAST_ACK},
        {"peer's end, own end, then reset", {PeerEnds, OwnEnd, PeerResets}, TCP_CLOSE},
        {"reset", {PeerResets}, TCP_CLOSE},
        {"reset, then own end", {PeerResets, OwnEnd}, TCP_CLOSE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TSyncSocket s(kSockStream);
        const int peer = ConnectToNonReader(s);
        ASSERT_GE(peer, 0);
        const std::string flood(16 << 20, 'x');
        size_t sent = 0;
        ASSERT_TRUE(SockErrorOf([&] { s.SendString(flood, 300, &sent); }));
        const int unread = QueuedBytes(peer);
        ASSERT_GT(unread, 0);
        bool peerOpen = true;
        for (const Step step : c.Steps) {
            if (step == PeerEnds) {
                ::shutdown(peer, SHUT_WR);
                ASSERT_TRUE(ReachesState(s.Socket(), TCP_CLOSE_WAIT));
            } else if (step == OwnEnd) {
                s.ShutdownSending(true);
            } else {
                // Closing with unread data resets the connection.
                ::close(peer);
                peerOpen = false;
                ASSERT_TRUE(ReachesState(s.Socket(), TCP_CLOSE));
            }
        }
        EXPECT_EQ(TcpState(s.Socket()), c.State);
        EXPECT_EQ(s.UnacknowledgedBytes(), static_cast<int64_t>(sent) - unread);
        if (peerOpen) ::close(peer);
    }
}

// A peer that reads slowly but steadily is not dead: a buffer far larger than it can read
// within the limit still goes out whole and unchanged, from the class and from TcpExchange.
// Each is sent more than the largest kernel buffers of both ends hold plus what the peer reads
// within the limit; the slower reader takes longer to free a third of the sender's buffer,
// the point at which a socket becomes writable again, than the limit lasts. The stalled peer
// above shows that the limit still ends a send that makes no progress.
TEST(SyncSocket, ASlowButReadingPeerGetsTheWholeBufferPastTheLimit) {
    auto payload = [](size_t size) {
        std::string bytes(size, '\0');
        for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 4093);
        return bytes;
    };
    {
        const std::string bytes = payload(8 << 20);
        SlowReader peer(1 << 20);
        TSyncSocket s(kSockStream);
        s.Connect("127.0.0.1", peer.Port(), 0, 2000);
        size_t sent = 0;
        const auto e = SockErrorOf([&] { s.SendString(bytes, 1000, &sent); });
        EXPECT_FALSE(e) << e->what();
        EXPECT_EQ(sent, bytes.size());
        s.Close();
        EXPECT_TRUE(peer.Received() == bytes);
    }
    {
        const std::string bytes = payload(12 << 20);
        SlowReader peer(3 << 20);
        std::string error = "stale";
        EXPECT_EQ(TcpExchange("127.0.0.1", peer.Port(), 1500, bytes.data(), nullptr,
                              static_cast<int32_t>(bytes.size()), 0, error),
                  1)
            << error;
        EXPECT_EQ(error, "");
        EXPECT_TRUE(peer.Received() == bytes);
    }
}

TEST(SyncSocket, ConnectsOverIPv6) {
    SocatPeer echo;
    ASSERT_TRUE(echo.Start(SocatPeer::TcpListen(true), "PIPE")) << echo.Error();
    struct FlagOn {
        bool saved = IPv6Support.exchange(true);
        ~FlagOn() { IPv6Support = saved; }
    } flag;
    TSyncSocket s(kSockStream);
    s.Connect("::1::ipv6", echo.Port(), 0, 2000);
    EXPECT_EQ(s.IPVersion(), 10);
    s.SendString("six\n", 1000);
    char back[4];
    s.RecvBufferEx(back, 4, 2000);
    EXPECT_EQ(std::string(back, 4), "six\n");
}

TEST(SyncSocket, LocalPortIsBoundAndABusyPortFails) {
    const uint16_t local = FreeLoopbackPort(PeerProto::Udp);
    UdpResponder peer([](UdpResponder& r, const std::string&, const sockaddr_in& from) {
        UdpResponder::Send(r.Main(), std::to_string(ntohs(from.sin_port)), from);
    });
    TSyncSocket s(kSockDgram);
    s.SetLocalPort(local);
    s.Connect("127.0.0.1", peer.Port(), 0, 0);
    s.SendString("which port?", 1000);
    std::string data;
    s.RecvPacket(data, 3000, 100);
    EXPECT_EQ(data, std::to_string(local));

    // A port held by a socket without SO_REUSEADDR cannot be shared.
    const int holder = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&any), sizeof(any)), 0);
    TSyncSocket busy(kSockDgram);
    busy.SetLocalPort(PortOf(holder));
    const auto e = SockErrorOf([&] { busy.Connect("127.0.0.1", peer.Port(), 0, 0); });
    ::close(holder);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Code, -8);
    EXPECT_STREQ(e->what(), "Bind Error. Address already in use");
    EXPECT_EQ(busy.Socket(), -1);
}

// ---- one-shot UDP ----

TEST(UdpExchange, EchoAndSendOnly) {
    struct Case {
        bool ipv6;
        std::string host;
    };
    for (const Case& c : {Case{false, "127.0.0.1"}, Case{true, "::1"}}) {
        SocatPeer echo;
        ASSERT_TRUE(echo.Start(SocatPeer::UdpRecvFrom(c.ipv6), "PIPE")) << echo.Error();
        const std::string request = "ping " + c.host;
        char reply[100];
        std::string error = "stale";
        const int32_t n = UdpExchange(c.host, echo.Port(), 3, request.data(), reply,
                                      static_cast<int32_t>(request.size()), sizeof(reply), error);
        ASSERT_EQ(n, static_cast<int32_t>(request.size())) << error;
        EXPECT_EQ(std::string(reply, static_cast<size_t>(n)), request);
        EXPECT_EQ(error, "");

        // No reply awaited: the number of bytes sent, at once.
        EXPECT_EQ(UdpExchange(c.host, echo.Port(), 3, request.data(), reply,
                              static_cast<int32_t>(request.size()), 0, error),
                  static_cast<int32_t>(request.size()));
    }
}

TEST(UdpExchange, SilentPortTimesOut) {
    SocatPeer sink;
    ASSERT_TRUE(sink.Start(SocatPeer::UdpRecv(), "/dev/null", {"-u"})) << sink.Error();
    char reply[16];
    std::string error;
    EXPECT_EQ(UdpExchange("127.0.0.1", sink.Port(), 1, "hello", reply, 5, sizeof(reply), error), 0);
    EXPECT_EQ(error, "Timeout");
}

TEST(UdpExchange, OnlyTheAddressedPortMayAnswer) {
    struct Case {
        bool alsoRightPort;
        int32_t result;
        std::string text;
    };
    for (const Case& c : {Case{false, 0, "Timeout"}, Case{true, 5, ""}}) {
        UdpResponder peer([&](UdpResponder& r, const std::string&, const sockaddr_in& from) {
            UdpResponder::Send(r.Other(), "wrong", from);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (c.alsoRightPort) UdpResponder::Send(r.Main(), "right", from);
        });
        char reply[16];
        std::string error;
        const int32_t n =
            UdpExchange("127.0.0.1", peer.Port(), 1, "q", reply, 1, sizeof(reply), error);
        EXPECT_EQ(n, c.result);
        EXPECT_EQ(error, c.text);
        if (n > 0) {
            EXPECT_EQ(std::string(reply, static_cast<size_t>(n)), "right");
        }
    }
}

TEST(UdpExchange, FromALocalPort) {
    const uint16_t local = FreeLoopbackPort(PeerProto::Udp);
    UdpResponder peer([](UdpResponder& r, const std::string&, const sockaddr_in& from) {
        UdpResponder::Send(r.Main(), std::to_string(ntohs(from.sin_port)), from);
    });
    char reply[16];
    std::string error;
    const int32_t n =
        UdpExchangeFrom("127.0.0.1", peer.Port(), local, 3, "?", reply, 1, sizeof(reply), error);
    ASSERT_GT(n, 0) << error;
    EXPECT_EQ(std::string(reply, static_cast<size_t>(n)), std::to_string(local));

    const int holder = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&any), sizeof(any)), 0);
    EXPECT_EQ(UdpExchangeFrom("127.0.0.1", peer.Port(), PortOf(holder), 1, "?", reply, 1,
                              sizeof(reply), error),
              -8);
    EXPECT_EQ(error, "Address already in use");
    ::close(holder);
}

// ---- one-shot TCP ----

TEST(TcpExchange, BannerEchoAndSendOnly) {
    SocatPeer banner, echo;
    ASSERT_TRUE(banner.Start(SocatPeer::TcpListen(), "SYSTEM:printf 220-ready")) << banner.Error();
    ASSERT_TRUE(echo.Start(SocatPeer::TcpListen(), "PIPE")) << echo.Error();
    char reply[8192];
    std::string error = "stale";

    int32_t n = TcpExchange("127.0.0.1", banner.Port(), 3000, nullptr, reply, 0, 100, error);
    ASSERT_EQ(n, 9) << error;
    EXPECT_EQ(std::string(reply, 9), "220-ready");
    EXPECT_EQ(error, "");

    const std::string request(100000, 'r');
    n = TcpExchange("127.0.0.1", echo.Port(), 3000, request.data(), reply,
                    static_cast<int32_t>(request.size()), 3, error);
    EXPECT_EQ(n, 3) << error;
    EXPECT_EQ(TcpExchange("127.0.0.1", echo.Port(), 3000, "x", reply, 1, 0, error), 1);

    // Any TLS type is exchanged in plain TCP.
    n = TcpExchangeSSL("127.0.0.1", echo.Port(), 3000, "tls?", reply, 4, 100, error, 0, LT_TLSv1);
    ASSERT_EQ(n, 4) << error;
    EXPECT_EQ(std::string(reply, 4), "tls?");
}

TEST(TcpExchange, FailuresAndTimeouts) {
    SocatPeer silent, closer;
    ASSERT_TRUE(silent.Start(SocatPeer::TcpListen(), "SYSTEM:sleep 10")) << silent.Error();
    ASSERT_TRUE(closer.Start(SocatPeer::TcpListen(), "SYSTEM:true")) << closer.Error();
    NeverAcceptListener unanswered;
    ASSERT_TRUE(unanswered.FillQueue());
    const uint16_t closed = FreeLoopbackPort(PeerProto::Tcp);
    struct Case {
        const char* what;
        uint16_t port;
        int32_t limit;
        int32_t result;
        std::string text;
    };
    const Case cases[] = {
        {"refused", closed, 2000, -6, "Connection refused"},
        {"refused, blocking", closed, 0, -6, "Connection refused"},
        {"silent", silent.Port(), 300, 0, "Timeout"},
        {"closed without a word", closer.Port(), 3000, 0, ""},
        {"never answers", unanswered.Port(), 300, 0, "Timeout"},
    };
    for (const auto& c : cases) {
        char reply[16];
        std::string error = "stale";
        EXPECT_EQ(
            TcpExchange("127.0.0.1", c.port, c.limit, nullptr, reply, 0, sizeof(reply), error),
            c.result)
            << c.what;
        EXPECT_EQ(error, c.text) << c.what;
    }
    // Even with nothing to send or receive a closed port is no success.
    std::string error;
    EXPECT_EQ(TcpExchange("127.0.0.1", closed, 2000, nullptr, nullptr, 0, 0, error), -6);

    // A request the peer never reads gives up at the limit.
    NeverAcceptListener stalled;
    const std::string flood(64 << 20, 'x');
    char reply[16];
    EXPECT_EQ(TcpExchange("127.0.0.1", stalled.Port(), 300, flood.data(), reply,
                          static_cast<int32_t>(flood.size()), sizeof(reply), error),
              -4);
    EXPECT_EQ(error, "Timeout");
}

TEST(TcpExchange, ConnectLeavesTheSocketToTheCaller) {
    SocatPeer echo;
    ASSERT_TRUE(echo.Start(SocatPeer::TcpListen(), "PIPE")) << echo.Error();
    int sock = -1;
    std::string error;
    ASSERT_EQ(TcpConnectTimeout(sock, "127.0.0.1", echo.Port(), 2000, error), 1) << error;
    ASSERT_GE(sock, 0);
    EXPECT_TRUE(::fcntl(sock, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(::fcntl(sock, F_GETFD) & FD_CLOEXEC);
    ::close(sock);

    EXPECT_EQ(TcpConnectTimeout(sock, "127.0.0.1", FreeLoopbackPort(PeerProto::Tcp), 2000, error),
              -6);
    EXPECT_GE(sock, 0);  // still the caller's to close
    ::close(sock);
}

// ---- resolution, in a namespace with a hosts file of the test's own and no DNS ----

TEST(SyncSocketIsolated, UnresolvableNamesAndTheIPv6Suffix) {
    SocatPeer echo;
    ASSERT_TRUE(echo.Start(SocatPeer::TcpListen(true), "PIPE")) << echo.Error();
    const uint16_t port = echo.Port();
    const auto r = RunIsolated(CLONE_NEWNS, [port] {
        if (!OverlayFile("/etc/hosts", "127.0.0.1 localhost\n::1 localhost\n") ||
            !OverlayFile("/etc/nsswitch.conf", "hosts: files\n")) {
            return std::string("overlay failed");
        }
        std::string out;
        char buf[16];
        std::string error;
        try {
            TSyncSocket s(kSockStream);
            s.Connect("nosuch.example", port, 0, 1000);
        } catch (const EDaxSyncSockError& e) {
            out += std::to_string(e.Code) + " " + e.what() + "\n";
        }
        out += std::to_string(UdpExchange("nosuch.example", port, 1, "x", buf, 1, 16, error)) +
               " " + error + "\n";
        out += std::to_string(TcpExchange("nosuch.example", port, 1000, "x", buf, 1, 16, error)) +
               " " + error + "\n";

        // Without the flag the suffix is part of the name.
        IPv6Support = false;
        try {
            TSyncSocket s(kSockStream);
            s.Connect("localhost::ipv6", port, 0, 1000);
            out += "connected without the flag\n";
        } catch (const EDaxSyncSockError& e) {
            out += std::to_string(e.Code) + "\n";
        }
        IPv6Support = true;
        TSyncSocket s(kSockStream);
        s.Connect("localhost::ipv6", port, 0, 1000);
        s.SendString("v6", 1000);
        char back[2];
        s.RecvBufferEx(back, sizeof(back), 2000);
        out += std::to_string(s.IPVersion()) + " " + std::string(back, 2) + "\n";
        return out;
    });
    if (r.Skipped) GTEST_SKIP() << r.Output;
    ASSERT_TRUE(r.Ok) << r.Output;
    EXPECT_EQ(r.Output,
              "-2 Cannot resolve host name to IP address. Name or service not known\n"
              "-2 Cannot resolve server name to IP address\n"
              "-2 Cannot resolve server name to IP address\n"
              "-2\n"
              "10 v6\n");
}

}  // namespace
}  // namespace jov
