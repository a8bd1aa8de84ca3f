// Answers of a BMC, or of anything posing as one, to an IPMI client. Input: byte 0 picks the
// algorithm set; the rest is a series of datagrams, each one length byte and its bytes,
// handed to the client in order as the BMC's answers to its session set-up, commands, SDR
// walk and sensor readings. Also every datagram through the packet reader of a keyed session.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "probes/ipmi/ipmi_client.h"
#include "probes/ipmi/ipmi_codec.h"

namespace {

class ScriptedTransport : public jov::TIpmiTransport {
public:
    explicit ScriptedTransport(std::deque<std::string> answers) : answers_(std::move(answers)) {}
    void Connect(const std::string&, uint16_t, int32_t) override {}
    void Send(std::string_view) override {}
    bool Receive(std::string& packet, int32_t) override {
        if (answers_.empty()) return false;
        packet = std::move(answers_.front());
        answers_.pop_front();
        return true;
    }

private:
    std::deque<std::string> answers_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 20000) return 0;
    std::deque<std::string> datagrams;
    for (size_t at = 1; at < size;) {
        const size_t n = data[at++];
        const size_t take = std::min(n, size - at);
        datagrams.emplace_back(reinterpret_cast<const char*>(data + at), take);
        at += take;
    }

    static const std::array<std::array<uint8_t, 3>, 4> kSets{{{0, 0, 0}, {1, 1, 0}, {3, 4, 1}, {1, 1, 1}}};
    const auto& set = kSets[data[0] % kSets.size()];
    for (const std::string& d : datagrams) {
        jov::TRmcpCodec codec;
        codec.Auth = set[0];
        codec.Integ = set[1];
        codec.Conf = set[2];
        codec.ConsoleSessionId = 0x01020304;
        codec.K1 = std::string(set[1] == 4 ? 32 : 20, 'k');
        codec.AesKey = std::string(16, 'a');
        codec.SessionOpen = true;
        try {
            const jov::TUnwrapped u = jov::UnwrapPayload(codec, d, 0);
            if (u.Packet.size() < 16) abort();
        } catch (const jov::EIpmiError&) {
        }
        jov::IsPresencePong(d);
    }

    jov::TIPMIClass client("bmc", "admin", "", 623, 4, 0, 0, 0);
    client.Timeout = 1;
    client.Retries = 1;
    client.Sleep = [](int32_t) {};
    client.ConsoleSessionIdSource = [] { return 0x01020304u; };
    client.Random = [](uint8_t* p, size_t n) {
        for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(i);
    };
    client.SetTransport(std::make_unique<ScriptedTransport>(std::move(datagrams)));
    if (!client.OpenSession()) return 0;
    std::array<uint8_t, 12> status{};
    client.GetChassisStatus(status);
    std::string info;
    client.GetSdrInfo(info);
    client.ReadSdrRepository(0);
    for (int32_t i = 0; i < client.RecordCount(); ++i) {
        client.GetThresholds(i);
        double v = 0;
        std::string name, type, unit;
        client.ReadSensor(i, v, name, type, unit);
        uint16_t mask = 0;
        double a, b, c, d, e, f;
        client.ReadSensorValue(i, mask, a, b, c, d, e, f);
    }
    client.CloseSession();
    return 0;
}
