// The server's trust material: its bearer token, its self-signed certificate and key, and the
// certificate fingerprint that peers pin.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kiv::netcfg {

// 32 bytes from the system's cryptographic random source as 64 lower-case hex digits.
Result<std::string> NewToken();

// The certificate's fingerprint: lower-case hex SHA-256 of the DER bytes of the first PEM
// block, which must be a CERTIFICATE.
Result<std::string> Fingerprint(std::string_view cert_pem);

struct CertAndKey {
  std::string CertPEM;  // "CERTIFICATE"
  std::string KeyPEM;   // "EC PRIVATE KEY" (SEC 1)
};

// A self-signed ECDSA P-256 server certificate for the address clients will use (normally
// host:port): valid from an hour ago for ten years, server authentication, one subject
// alternative name (an IP address when the name parses as one, else a DNS name).
Result<CertAndKey> GenerateCert(std::string_view address);

// The name GenerateCert puts in the certificate for an address (exposed for tests).
std::string CertName(std::string_view address);

}  // namespace kiv::netcfg
