/*
 * Stub TLS engine: each transport call (connect, accept, shutdown, send, receive, pending data)
 * records error -1 with a fixed description and reports failure, while each peer, certificate and
 * cipher query returns an empty string or zero. TSSLNone adds only its library name and version
 * text. CreateDefaultSSL always builds a TSSLNone on the given socket, so callers learn why a call
 * failed from LastError and LastErrorDesc.
 */
#include "net/tls_hook.h"

namespace jov {

TCustomSSL::TCustomSSL(int socket) : socket_(socket) {}

bool TCustomSSL::CreateSelfSignedCert(const std::string&) {
    return false;
}

// Copies only the public settings; the socket, connected flag and last error stay this engine's
// own.
void TCustomSSL::Assign(const TCustomSSL& other) {
    SSLType = other.SSLType;
    VerifyCert = other.VerifyCert;
    Username = other.Username;
    Password = other.Password;
    CertificateFile = other.CertificateFile;
    PrivateKeyFile = other.PrivateKeyFile;
    Certificate = other.Certificate;
    PrivateKey = other.PrivateKey;
    TrustCertificateFile = other.TrustCertificateFile;
    TrustCertificate = other.TrustCertificate;
    SSHChannelType = other.SSHChannelType;
}

std::string TCustomSSL::LibVersion() const {
    return std::string();
}
std::string TCustomSSL::LibName() const {
    return std::string();
}

// Shared by every transport stub, so LastError and LastErrorDesc read the same whichever call
// failed.
void TCustomSSL::SetNotCompiledError() {
    lastError_ = -1;
    lastErrorDesc_ = "SSL/TLS support is not compiled!";
}

bool TCustomSSL::Connect() {
    SetNotCompiledError();
    return false;
}
bool TCustomSSL::Accept() {
    SetNotCompiledError();
    return false;
}
bool TCustomSSL::Shutdown() {
    SetNotCompiledError();
    return false;
}
bool TCustomSSL::BiShutdown() {
    SetNotCompiledError();
    return false;
}
// Returns -1 as the byte count and leaves the buffer untouched.
int32_t TCustomSSL::SendBuffer(const void*, int32_t) {
    SetNotCompiledError();
    return -1;
}
int32_t TCustomSSL::RecvBuffer(void*, int32_t) {
    SetNotCompiledError();
    return -1;
}
// Returns 0 rather than -1, so a caller asking how much data waits sees none.
int32_t TCustomSSL::WaitingData() {
    SetNotCompiledError();
    return 0;
}

std::string TCustomSSL::GetSSLVersion() const {
    return std::string();
}
std::string TCustomSSL::GetPeerSubject() const {
    return std::string();
}
std::string TCustomSSL::GetPeerSerialNo() const {
    return std::string();
}
std::string TCustomSSL::GetPeerIssuer() const {
    return std::string();
}
std::string TCustomSSL::GetPeerName() const {
    return std::string();
}
std::string TCustomSSL::GetPeerNameHash() const {
    return std::string();
}
std::string TCustomSSL::GetPeerFingerprint() const {
    return std::string();
}
std::string TCustomSSL::GetCertInfo() const {
    return std::string();
}
std::string TCustomSSL::GetCipherName() const {
    return std::string();
}
int32_t TCustomSSL::GetCipherBits() const {
    return 0;
}
int32_t TCustomSSL::GetCipherAlgBits() const {
    return 0;
}
int32_t TCustomSSL::GetVerifyCert() const {
    return 1;
}

std::string TSSLNone::LibVersion() const {
    return "Without SSL support";
}
std::string TSSLNone::LibName() const {
    return "ssl_none";
}

std::unique_ptr<TCustomSSL> CreateDefaultSSL(int socket) {
    return std::make_unique<TSSLNone>(socket);
}

// Always true, matching CreateDefaultSSL, which only creates TSSLNone.
bool DefaultSSLIsNone() {
    return true;
}

}  // namespace jov
