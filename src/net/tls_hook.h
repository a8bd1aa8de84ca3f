// The interface through which a socket would run a connection over TLS, and the one engine
// the agent has, TSSLNone, which does no TLS at all. Every connection of the agent is plain
// TCP or UDP; the hook gives the socket class's TLS branches a defined contract.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace jov {

enum TSSLType : uint8_t {
    LT_all = 0,
    LT_SSLv2 = 1,
    LT_SSLv3 = 2,
    LT_TLSv1 = 3,
    LT_TLSv1_1 = 4,
    LT_SSHv2 = 5,
    LT_SSLNone = 6,  // no TLS
};

// The abstract engine. Without a TLS library every operation fails with the error
// "SSL/TLS support is not compiled!" (code -1).
class TCustomSSL {
public:
    explicit TCustomSSL(int socket);
    virtual ~TCustomSSL() = default;
    TCustomSSL(const TCustomSSL&) = delete;
    TCustomSSL& operator=(const TCustomSSL&) = delete;

    virtual bool CreateSelfSignedCert(const std::string& host);
    // Copies the type, the verify flag and all the texts.
    virtual void Assign(const TCustomSSL& other);
    virtual std::string LibVersion() const;
    virtual std::string LibName() const;

    virtual bool Connect();
    virtual bool Accept();
    virtual bool Shutdown();
    virtual bool BiShutdown();
    virtual int32_t SendBuffer(const void* buffer, int32_t length);
    virtual int32_t RecvBuffer(void* buffer, int32_t length);
    virtual int32_t WaitingData();

    virtual std::string GetSSLVersion() const;
    virtual std::string GetPeerSubject() const;
    virtual std::string GetPeerSerialNo() const;
    virtual std::string GetPeerIssuer() const;
    virtual std::string GetPeerName() const;
    virtual std::string GetPeerNameHash() const;
    virtual std::string GetPeerFingerprint() const;
    virtual std::string GetCertInfo() const;
    virtual std::string GetCipherName() const;
    virtual int32_t GetCipherBits() const;
    virtual int32_t GetCipherAlgBits() const;
    virtual int32_t GetVerifyCert() const;

    int Socket() const { return socket_; }
    bool Connected() const { return connected_; }
    int32_t LastError() const { return lastError_; }
    const std::string& LastErrorDesc() const { return lastErrorDesc_; }

    TSSLType SSLType = LT_all;
    bool VerifyCert = false;
    std::string Username;
    std::string Password;
    std::string CertificateFile;
    std::string PrivateKeyFile;
    std::string Certificate;
    std::string PrivateKey;
    std::string TrustCertificateFile;
    std::string TrustCertificate;
    std::string SSHChannelType;

protected:
    void SetNotCompiledError();

    int socket_;
    bool connected_ = false;
    int32_t lastError_ = 0;
    std::string lastErrorDesc_;
};

// The engine without TLS.
class TSSLNone : public TCustomSSL {
public:
    using TCustomSSL::TCustomSSL;
    std::string LibVersion() const override;  // "Without SSL support"
    std::string LibName() const override;     // "ssl_none"
};

// The engine class the socket routines would create; it is TSSLNone and nothing changes it,
// so no TLS engine is ever attached to a connection.
std::unique_ptr<TCustomSSL> CreateDefaultSSL(int socket);
bool DefaultSSLIsNone();

}  // namespace jov
