/*
 * Computes SHA-256 and SHA-1 digests, hex text, random bytes and a timing-independent comparison
 * on top of OpenSSL. One-shot digests all pass through Digest, which yields raw bytes that the hex
 * variants hand to HexEncode. Sha256Stream instead keeps one OpenSSL context alive between calls,
 * fed by Add and read by Sum. A failing digest or random call ends the process through Panic, so
 * callers have no error to check.
 */
#include "base/crypto.h"

#include <climits>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "base/error.h"

namespace kiv {
namespace {

std::string Digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  // Set by EVP_Digest to the bytes really written, 32 for SHA-256 and 20 for SHA-1; the buffer has
  // room for the largest digest.
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) {
    Panic("crypto: digest failed");
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

}  // namespace

std::string Sha256(std::string_view data) { return Digest(EVP_sha256(), data); }

std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }

std::string Sha1Hex(std::string_view data) { return HexEncode(Digest(EVP_sha1(), data)); }

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) {
    Panic("crypto: digest failed");
  }
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256Stream::Add(std::string_view data) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) != 1) {
    Panic("crypto: digest failed");
  }
}

std::string Sha256Stream::Sum() {
  auto* c = static_cast<EVP_MD_CTX*>(ctx_);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A finalized context takes no more data until it is initialized again, so both happen here and
  // Add may follow Sum at once.
  if (EVP_DigestFinal_ex(c, out, &len) != 1 || EVP_DigestInit_ex(c, EVP_sha256(), nullptr) != 1) {
    Panic("crypto: digest failed");
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Where char is signed, a byte from 0x80 up would be negative and index before kHex. 0xAF
    // gives 10 and 15, so "af".
    auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kHex[b >> 4];
    out[2 * i + 1] = kHex[b & 0xF];
  }
  return out;
}

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t done = 0;
  while (done < n) {
    // RAND_bytes counts in int, so larger requests are filled in several chunks. With n of 0 the
    // loop is skipped.
    size_t chunk = n - done < static_cast<size_t>(INT_MAX) ? n - done : static_cast<size_t>(INT_MAX);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), static_cast<int>(chunk)) != 1) {
      Panic("crypto: the system random source failed");
    }
    done += chunk;
  }
  return out;
}

std::string RandomHex(size_t n) { return HexEncode(RandomBytes(n)); }

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    // Spend the same time as a comparison of a's length would, so the answer does not show how
    // far a guess got; only the length is revealed.
    volatile int sink = CRYPTO_memcmp(a.data(), a.data(), a.size());
    (void)sink;
    return false;
  }
  // The sizes are equal here, so reading a.size() bytes stays within b.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kiv
