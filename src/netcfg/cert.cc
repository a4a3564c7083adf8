/*
 * Makes the server's login material: a random token, a self-signed certificate with its key, and
 * the certificate's SHA-256 fingerprint. GenerateCert derives the name from the address through
 * CertName and returns both parts as PEM text; Fingerprint takes such certificate text. OpenSSL
 * objects are mostly held in owning pointers, so early returns free them, and most failures pass
 * through SslError, which reads and empties the thread's error queue.
 */
#include "netcfg/cert.h"

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

#include "base/crypto.h"

namespace kiv::netcfg {
namespace {

// Reports the earliest queued error, then clears the rest so that a later failure is not explained
// by a stale entry. With an empty queue the preset text stands.
Error SslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  char buf[256] = "unknown openssl error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return Error(fmt::format("{}: {}", what, buf));
}

// Passing the free function as a template argument leaves the deleter without state, so each
// pointer type below is tied to its matching OpenSSL free call.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

bool IsIP(std::string_view s) {
  // inet_pton needs a terminated string, which a string_view does not promise. The 16-byte buffer
  // fits the larger, IPv6 result.
  std::string z(s);
  unsigned char buf[16];
  return inet_pton(AF_INET, z.c_str(), buf) == 1 || inet_pton(AF_INET6, z.c_str(), buf) == 1;
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The data pointer refers to memory the BIO owns, so the text is copied before the BIO is freed.
  return std::string(data, n > 0 ? static_cast<size_t>(n) : 0);
}

}  // namespace

Result<std::string> NewToken() {
  unsigned char buf[32];
  if (RAND_bytes(buf, sizeof buf) != 1) return Fail(Wrap("generate token", SslError("RAND_bytes")));
  return HexEncode(std::string_view(reinterpret_cast<const char*>(buf), sizeof buf));
}

// Hashes the decoded DER bytes, not the PEM text, so different line wrapping does not change the
// result. Only the first PEM block is read: input that starts with a key is refused even if a
// certificate follows.
Result<std::string> Fingerprint(std::string_view cert_pem) {
  BioPtr bio(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return Fail(std::string("no CERTIFICATE pem block found"));
  }
  // The type and body are copied out first, because the three buffers from PEM_read_bio belong to
  // this function and are freed before the type is checked.
  std::string type = name ? name : "";
  std::string der(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  if (type != "CERTIFICATE") return Fail(std::string("no CERTIFICATE pem block found"));
  return Sha256Hex(der);
}

// Drops the port to get the name a client will verify: "box.lan:7373" gives "box.lan",
// "[::1]:7373" gives "::1", and ":7373" gives "localhost".
std::string CertName(std::string_view address) {
  // An IPv6 address in brackets, with or without a port: the address inside.
  if (address.starts_with("[")) {
    size_t close = address.find(']');
    if (close != std::string_view::npos) return std::string(address.substr(1, close - 1));
  }
  size_t colon = address.find(':');
  if (colon == std::string_view::npos) return std::string(address);
  std::string_view host = address.substr(0, colon);
  // A host name, or an IPv4 address, before the port.
  if (!host.empty()) return std::string(host);
  // A bare IPv6 address is its own name.
  if (IsIP(address)) return std::string(address);
  return "localhost";
}

Result<CertAndKey> GenerateCert(std::string_view address) {
  const std::string name = CertName(address);

  PKeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return Fail(Wrap("generate key", SslError("EVP_EC_gen")));

  // Uniform in [0, 2^128).
  unsigned char serial_bytes[16];
  if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) {
    return Fail(Wrap("generate serial", SslError("RAND_bytes")));
  }
  // The bytes are read as an unsigned big-endian number, so a set top bit does not make the serial
  // negative.
  BnPtr serial(BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr));
  if (!serial) return Fail(Wrap("generate serial", SslError("BN_bin2bn")));

  auto create_fail = [](std::string_view what) { return Fail(Wrap("create certificate", SslError(what))); };
  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return create_fail("X509_new");
  if (!BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()))) return create_fail("serial");

  time_t now = time(nullptr);
  struct tm tmv;
  gmtime_r(&now, &tmv);
  tmv.tm_year += 10;  // ten calendar years on
  // timegm normalizes a date that does not exist: 29 February 2028 plus ten years becomes 1 March
  // 2038.
  time_t until = timegm(&tmv);
  // Validity starts an hour in the past, so a client whose clock runs slightly behind does not
  // reject a new certificate.
  if (!X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, -3600, &now) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert.get()), until)) {
    return create_fail("validity");
  }
  X509_NAME* subject = X509_get_subject_name(cert.get());
  // The subject is filled in before it is copied as the issuer; the two being equal is what a
  // self-signed certificate needs.
  if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), subject) != 1 || X509_set_pubkey(cert.get(), key.get()) != 1) {
    return create_fail("subject");
  }
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
  const std::string san = (IsIP(name) ? "IP:" : "DNS:") + name;
  const std::pair<int, std::string> exts[] = {
      {NID_basic_constraints, "critical,CA:FALSE"},
      {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
      {NID_ext_key_usage, "serverAuth"},
      {NID_subject_alt_name, san},
  };
  for (const auto& [nid, value] : exts) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
    if (!ext) return create_fail("extension");
    int ok = X509_add_ext(cert.get(), ext, -1);
    // X509_add_ext stores a copy, so the extension is freed here whether or not adding it worked.
    X509_EXTENSION_free(ext);
    if (ok != 1) return create_fail("extension");
  }
  // Signing comes after every field and extension is set, because the signature covers them.
  // X509_sign returns the signature's size, so 0 is the failure value.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return create_fail("X509_sign");

  BioPtr cert_bio(BIO_new(BIO_s_mem()));
  if (!cert_bio || PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1) return create_fail("PEM_write_bio_X509");

  // SEC 1 ("EC PRIVATE KEY") form, the traditional PEM of an EC key.
  BioPtr key_bio(BIO_new(BIO_s_mem()));
  OSSL_ENCODER_CTX* enc = OSSL_ENCODER_CTX_new_for_pkey(key.get(), OSSL_KEYMGMT_SELECT_KEYPAIR |
                                                                       OSSL_KEYMGMT_SELECT_DOMAIN_PARAMETERS,
                                                        "PEM", "type-specific", nullptr);
  bool key_ok = enc && key_bio && OSSL_ENCODER_to_bio(enc, key_bio.get()) == 1;
  // Freeing accepts null, so this one call before the check covers success and failure alike.
  OSSL_ENCODER_CTX_free(enc);
  if (!key_ok) return Fail(Wrap("marshal key", SslError("OSSL_ENCODER_to_bio")));

  return CertAndKey{BioText(cert_bio.get()), BioText(key_bio.get())};
}

}  // namespace kiv::netcfg
