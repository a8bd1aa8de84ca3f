// One IPMI 2.0 LAN (RMCP+) session with a BMC: RAKP set-up, commands inside the session,
// the SDR repository and the sensor readings built on it. The bytes come from the pure
// codecs of ipmi_codec.h; this class adds the datagram path, the waits and the retries.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/cipher_helpers.h"
#include "net/net_helpers.h"
#include "probes/ipmi/ipmi_codec.h"

namespace jov {

// The datagram path of a session; the UDP one is the default, tests may put their own.
class TIpmiTransport {
public:
    virtual ~TIpmiTransport() = default;
    virtual void Connect(const std::string& host, uint16_t port, int32_t timeoutMs) = 0;
    virtual void Send(std::string_view packet) = 0;
    // One datagram of at most 512 bytes; false when none came within the time. Transport
    // failures raise EDaxSyncSockError.
    virtual bool Receive(std::string& packet, int32_t timeoutMs) = 0;
};
std::unique_ptr<TIpmiTransport> MakeUdpIpmiTransport();

// Presence ping of an RMCP responder at a numeric address: 1 for a Presence Pong, 0 for any
// other reply or a time-out, negative transport codes. The wait is timeoutMs rounded down
// to whole seconds, at least one.
int32_t RmcpPresencePing(const std::string& address, uint16_t port, int32_t timeoutMs);
// The same for a resolved address whose port field holds the RMCP port.
int32_t RmcpPing(const TSockAddr& address, int32_t timeoutMs);

// One SDR record slot as the cache file stores it: 78 bytes.
struct TSdrSlot {
    uint16_t RecordId = 0;
    uint16_t Tries = 0;   // partial reads used for the body
    uint16_t Stored = 0;  // record bytes held in Data
    std::array<uint8_t, 72> Data{};  // 5-byte header and body, at most 71 bytes used
};
using TSdrArray = std::vector<TSdrSlot>;
inline constexpr size_t kSdrSlotSize = 78;
inline constexpr size_t kSdrMaxStored = 71;
// A walk ends after this many records whatever the BMC's chain says.
inline constexpr int32_t kSdrMaxRecords = 65535;

class TIPMIClass {
public:
    TIPMIClass(const std::string& host, const std::string& user, const std::string& password,
               uint16_t port, uint8_t privilege, uint8_t authentication, uint8_t integrity,
               uint8_t confidentiality);
    virtual ~TIPMIClass();
    TIPMIClass(const TIPMIClass&) = delete;
    TIPMIClass& operator=(const TIPMIClass&) = delete;

    // ---- session ----
    bool OpenSession();
    bool CloseSession();
    // Sends one request (rsAddr, netFn, room, room, room, command, data, room) and returns
    // the end offset of the answer's IPMI message in `packet` (16 + its length). Raises.
    int32_t Command(std::string& packet, std::string message);
    bool GetDeviceId();
    bool GetChassisStatus(std::array<uint8_t, 12>& status);

    // ---- SDR repository ----
    bool GetSdrInfo(std::string& info);
    bool ReserveSdr(bool force);
    bool ReadSdrRepository(int32_t capacityHint);
    bool GetThresholds(int32_t index);
    bool SaveSdrCache(const std::string& fileName);
    bool LoadSdrCache(const std::string& fileName);

    // ---- sensors ----
    bool GetSensorReading(uint8_t sensorNumber, uint8_t& reading, uint8_t& flags, uint16_t& state);
    int32_t SdrSensorType(int32_t index) const;
    bool IsAnalogSensor(int32_t index) const;
    bool GetSensorName(int32_t index, std::string& name, std::string& typeText) const;
    bool ReadSensor(int32_t index, double& value, std::string& name, std::string& typeText,
                    std::string& unitText);
    void ReadSensorValue(int32_t index, uint16_t& mask, double& unr, double& uc, double& unc,
                         double& lnr, double& lc, double& lnc) const;
    bool SlotUsable(int32_t index) const;

    // ---- settings and results ----
    int32_t Timeout = 5000;  // ms per receive
    int32_t Retries = 3;     // sends per exchange
    std::string ErrorText;

    const std::string& Host() const { return host_; }
    bool SessionIsOpen() const { return sessionOpen_; }
    int32_t Manufacturer() const { return manufacturer_; }
    const std::string& BmcGuid() const { return bmcGuid_; }
    const std::string& RepositoryInfo() const { return repositoryInfo_; }
    int32_t RecordCount() const { return recordCount_; }
    const TSdrArray& Records() const { return records_; }
    TSdrArray& MutableRecords() { return records_; }
    uint16_t PieceSize() const { return pieceSize_; }
    // Whether the last walk read every record of the repository in full (worth keeping).
    bool WalkComplete() const { return walkComplete_; }
    // Records the last walk went through, of any type.
    int32_t WalkedRecords() const { return walkedRecords_; }
    uint8_t Authentication() const { return codec_.Auth; }
    uint8_t Integrity() const { return codec_.Integ; }
    uint8_t Confidentiality() const { return codec_.Conf; }

    // ---- what tests replace ----
    void SetTransport(std::unique_ptr<TIpmiTransport> transport);
    RandomSource Random = SystemRandom();
    std::function<void(int32_t ms)> Sleep;              // the reservation back-off
    std::function<uint32_t()> ConsoleSessionIdSource;   // default: the thread id

private:
    // Takes one received datagram or passes over it, naming the problem in the second argument.
    using TAccept = std::function<bool(const std::string& answer, std::string& problem)>;
    bool SendUntilAccepted(const std::string& packet, const TAccept& accept, std::string& lastProblem);
    std::string Exchange(const std::string& packet, uint8_t expectedType);
    std::string SetupPacket(uint8_t payloadType, std::string_view payload);
    void ClearKeys();
    uint8_t AnswerByte(const std::string& packet, int32_t end, size_t offset) const;

    std::string host_;
    std::string user_;
    std::string password_;  // Kuid: 20 bytes
    uint16_t port_;
    uint8_t privilege_;
    std::unique_ptr<TIpmiTransport> transport_;
    TRmcpCodec codec_;
    std::string bmcGuid_;
    std::string sik_;
    std::string k2_;
    uint8_t requestSequence_ = 0;
    bool sessionOpen_ = false;
    bool connected_ = false;
    std::string deviceData_;
    int32_t manufacturer_ = 0;
    std::deque<uint32_t> seenSequences_;

    std::string repositoryInfo_;  // 14 bytes once read
    int32_t recordCount_ = 0;
    TSdrArray records_;
    uint16_t reservationId_ = 0;
    uint16_t pieceSize_ = 59;
    int32_t walkedRecords_ = 0;
    bool walkComplete_ = false;

    // The record count of the repository info; 0 before it was read.
    int32_t InfoRecordCount() const;
};

// Converts a raw reading with the factors of a full sensor record; other records give it
// back unchanged. NaN and infinities from the formulas come back as they are; callers guard.
double SdrDecodeReading(uint8_t raw, const TSdrSlot& slot);

}  // namespace jov
