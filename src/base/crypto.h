// Digests and randomness (OpenSSL).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

// Lower-case hexadecimal digests.
std::string Sha256Hex(std::string_view data);
std::string Sha1Hex(std::string_view data);
// Raw 32-byte digest.
std::string Sha256(std::string_view data);

// A SHA-256 digest of text given in pieces, so that a long stream is digested without being kept.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void Add(std::string_view data);
  // The raw 32-byte digest of everything added; the stream is spent and starts afresh.
  std::string Sum();

 private:
  void* ctx_;  // EVP_MD_CTX
};

std::string HexEncode(std::string_view bytes);

// n bytes from the system's cryptographic random source. Aborts if the source fails: there is no
// safe fallback for key and token material.
std::string RandomBytes(size_t n);
// n random bytes as 2n lower-case hex digits.
std::string RandomHex(size_t n);

// Equal in time independent of where they differ (for bearer tokens).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace kiv
