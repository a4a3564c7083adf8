#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <map>

#include "netcfg/backoff.h"
#include "netcfg/blob.h"
#include "netcfg/cert.h"
#include "netcfg/endpoint.h"
#include "netcfg/hostport.h"

namespace kiv::netcfg {
namespace {

using namespace std::chrono_literals;

TEST(BlobTest, StringParsesBack) {
  Blob b{"home", "box.lan:7373", std::string(64, 'a'), std::string(64, 'b')};
  EXPECT_EQ(b.String(), "kiv-agent login\nalias: home\nhost: box.lan:7373\ntoken: " + std::string(64, 'a') +
                            "\nfingerprint: " + std::string(64, 'b') + "\n");
  auto back = ParseBlob(b.String());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, b);
}

const std::string kTok(64, 'a');
const std::string kFP(64, 'f');

TEST(BlobTest, ParseCases) {
  struct Case {
    const char* name;
    std::string text;
    std::string want_err;  // empty: parses
    Blob want{};
  };
  const std::string tf = "token: " + kTok + "\nfingerprint: " + kFP + "\n";
  const std::vector<Case> cases = {
      {"no title, blank lines, CRLF, spaces",
       "\r\n  alias:  a \r\n\nhost: h:1\r\ntoken: " + kTok + "\r\n fingerprint: " + kFP + "\r\n", "",
       Blob{"a", "h:1", kTok, kFP}},
      {"first colon splits", "alias: a\nhost: box:7373\n" + tf, "", Blob{"a", "box:7373", kTok, kFP}},
      {"unknown key ignored", "alias: a\nhost: h\ncolor: \x1b[31mred\n" + tf, "", Blob{"a", "h", kTok, kFP}},
      {"later key wins", "alias: a\x1b\nalias: b\nhost: h\n" + tf, "", Blob{"b", "h", kTok, kFP}},
      {"printable Unicode and brackets", "alias: café ☕\nhost: [::1]:7373\n" + tf, "",
       Blob{"café ☕", "[::1]:7373", kTok, kFP}},
      {"token of other visible ASCII", "alias: a\nhost: h\ntoken: A-z_0.9~+/=\nfingerprint: " + kFP, "",
       Blob{"a", "h", "A-z_0.9~+/=", kFP}},
      {"missing fingerprint", "alias: a\nhost: h\ntoken: t\n", "blob is missing \"fingerprint\""},
      {"missing alias first", "token: t\n", "blob is missing \"alias\""},
      {"empty token", "alias: a\nhost: h\ntoken:\nfingerprint: f\n", "blob has empty fields"},
      {"empty before bad", "alias: \x1b\nhost: h\ntoken:\nfingerprint: f\n", "blob has empty fields"},
      {"title in other case", "Kiv-Agent Login\nalias: a\n", "unrecognized line 1 (expected 'key: value')"},
      {"title with two spaces", "\n\nkiv-agent  login\n", "unrecognized line 3 (expected 'key: value')"},
      // A port that cannot be dialled would have every dial go to the scheme's default instead.
      {"empty port", "alias: a\nhost: 127.0.0.1:\n" + tf,
       "blob field \"host\" is not host:port: address 127.0.0.1:: port \"\" is not a number from 1 to 65535"},
      {"port zero", "alias: a\nhost: box:0\n" + tf,
       "blob field \"host\" is not host:port: address box:0: port \"0\" is not a number from 1 to 65535"},
      {"port too large", "alias: a\nhost: box:65536\n" + tf,
       "blob field \"host\" is not host:port: address box:65536: port \"65536\" is not a number from 1 to 65535"},
      {"no host", "alias: a\nhost: :7373\n" + tf,
       "blob field \"host\" is not host:port: address :7373: no host before the port"},
      {"highest port", "alias: a\nhost: box:65535\n" + tf, "", Blob{"a", "box:65535", kTok, kFP}},
  };
  for (const auto& c : cases) {
    auto got = ParseBlob(c.text);
    if (c.want_err.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.want_err) << c.name;
    }
  }
}

// Every field refuses every kind of control character and invalid UTF-8, naming the field and
// never the value.
TEST(BlobTest, RefusesControlCharactersInEveryField) {
  const char* const kFields[] = {"alias", "host", "token", "fingerprint"};
  struct Bad {
    const char* name;
    std::string bytes;
    std::string why;
  };
  const Bad bads[] = {
      {"ESC", "\x1b[2J", "holds a control character"},
      {"CR", "\r", "holds a control character"},
      {"LF", "\n", "holds a control character"},
      {"NUL", std::string(1, '\0'), "holds a control character"},
      {"TAB", "\t", "holds a control character"},
      {"DEL", "\x7f", "holds a control character"},
      {"C1 CSI", "\xc2\x9b", "holds a control character"},
      {"invalid UTF-8", "\xff", "is not valid UTF-8"},
      {"truncated UTF-8", "\xe2\x98", "is not valid UTF-8"},
  };
  for (int f = 0; f < 4; ++f) {
    for (const auto& bad : bads) {
      Blob b{"home", "box:1", kTok, kFP};
      std::string* field[] = {&b.Alias, &b.Host, &b.Token, &b.Fingerprint};
      *field[f] = "SECRET" + bad.bytes + "SECRET";
      std::string want = fmt::format("blob field \"{}\" {}", kFields[f], bad.why);
      std::string where = std::string(kFields[f]) + " with " + bad.name;

      auto checked = CheckBlob(b);
      ASSERT_FALSE(checked) << where;
      EXPECT_EQ(checked.error().message(), want) << where;

      // A line feed cannot reach a value through the text form; the rest must be refused there.
      if (bad.bytes.find('\n') != std::string::npos) continue;
      auto parsed = ParseBlob(b.String());
      ASSERT_FALSE(parsed) << where;
      EXPECT_EQ(parsed.error().message(), want) << where;
      EXPECT_EQ(parsed.error().message().find("SECRET"), std::string::npos) << where;
    }
  }
}

TEST(BlobTest, RefusesTokensAHeaderCannotCarryAndBadFingerprints) {
  const std::string kTokenText =
      "blob field \"token\" holds a blank or a non-ASCII character (a bearer token is visible ASCII only)";
  const std::string kFPText =
      "blob field \"fingerprint\" is not 64 lower-case hexadecimal digits (the certificate's SHA-256, as "
      "'kiv-agent gen-auth' prints it)";
  std::string colons;
  for (int i = 0; i < 32; ++i) colons += (i ? ":" : "") + std::string("AB");
  struct Case {
    const char* name;
    std::string token, fingerprint, want;
  };
  const Case cases[] = {
      {"blank in token", "SECRET SECRET", kFP, kTokenText},
      {"Bearer prefix pasted", "Bearer SECRET", kFP, kTokenText},
      {"non-ASCII token", "SECRET\u00e9SECRET", kFP, kTokenText},
      {"no-break space in token", "SECRET\u00a0SECRET", kFP, kTokenText},
      {"63 digits", kTok, std::string(63, 'f'), kFPText},
      {"65 digits", kTok, std::string(65, 'f'), kFPText},
      {"upper case", kTok, std::string(64, 'F'), kFPText},
      {"not hex", kTok, std::string(63, 'f') + "g", kFPText},
      {"colon form", kTok, colons, kFPText},
      {"SHA-1 length", kTok, std::string(40, 'f'), kFPText},
  };
  for (const auto& c : cases) {
    Blob b{"home", "box:1", c.token, c.fingerprint};
    auto got = ParseBlob(b.String());
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
    EXPECT_EQ(got.error().message().find("SECRET"), std::string::npos) << c.name;
  }
}

// A file that is not a blob may hold anything: the error names the line, never repeats it, and
// stays short however long the line is.
TEST(BlobTest, UnreadableLinesAreNamedNotQuoted) {
  auto secret = ParseBlob("machine: box\npassword=SECRET\n");
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().message(), "unrecognized line 2 (expected 'key: value')");

  auto longline = ParseBlob(std::string(kMaxBlobBytes - 1, 'x') + "\n");
  ASSERT_FALSE(longline);
  EXPECT_EQ(longline.error().message(), "unrecognized line 1 (expected 'key: value')");

  std::string big = "alias: a\nhost: h\ntoken: " + kTok + "\nfingerprint: " + kFP + "\n";
  big.append(kMaxBlobBytes - big.size(), '\n');
  EXPECT_TRUE(ParseBlob(big));
  big += "\n";
  auto over = ParseBlob(big);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "blob is larger than 64 KiB; a login blob is five short lines");
}

TEST(CertTest, TokenIs64LowerHex) {
  auto a = NewToken();
  auto b = NewToken();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

struct CertFacts {
  std::string cn;
  std::vector<std::string> dns;
  std::vector<std::string> ips;
  long validity_days = 0;
  bool starts_before_now = false;
  int curve = 0;
};

CertFacts Inspect(const std::string& pem) {
  CertFacts f;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  EXPECT_NE(x, nullptr);
  if (!x) return f;
  char cn[256] = {0};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn);
  f.cn = cn;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_DNS) {
      f.dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)));
    } else if (n->type == GEN_IPADD) {
      const unsigned char* d = ASN1_STRING_get0_data(n->d.iPAddress);
      if (ASN1_STRING_length(n->d.iPAddress) == 4) f.ips.push_back(fmt::format("{}.{}.{}.{}", d[0], d[1], d[2], d[3]));
    }
  }
  GENERAL_NAMES_free(names);
  int days = 0, secs = 0;
  ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x), X509_get0_notAfter(x));
  f.validity_days = days;
  f.starts_before_now = X509_cmp_current_time(X509_get0_notBefore(x)) < 0;
  EVP_PKEY* pk = X509_get0_pubkey(x);
  char group[64] = {0};
  size_t glen = 0;
  EVP_PKEY_get_group_name(pk, group, sizeof group, &glen);
  f.curve = std::string(group) == "prime256v1" ? 256 : 0;
  X509_free(x);
  return f;
}

TEST(CertTest, GenerateCertNamesAndFingerprint) {
  auto c = GenerateCert("box.lan:7373");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE(c->KeyPEM.starts_with("-----BEGIN EC PRIVATE KEY-----")) << c->KeyPEM;
  auto f = Inspect(c->CertPEM);
  EXPECT_EQ(f.cn, "box.lan");
  EXPECT_EQ(f.dns, std::vector<std::string>{"box.lan"});
  EXPECT_TRUE(f.ips.empty());
  EXPECT_EQ(f.curve, 256);
  EXPECT_TRUE(f.starts_before_now);
  EXPECT_GE(f.validity_days, 3652);  // ten years and the hour before
  EXPECT_LE(f.validity_days, 3653);

  auto fp1 = Fingerprint(c->CertPEM);
  auto fp2 = Fingerprint(c->CertPEM);
  ASSERT_TRUE(fp1 && fp2);
  EXPECT_EQ(*fp1, *fp2);
  EXPECT_EQ(fp1->size(), 64u);
  EXPECT_EQ(fp1->find_first_not_of("0123456789abcdef"), std::string::npos);

  auto ip = GenerateCert("10.1.2.3");
  ASSERT_TRUE(ip);
  auto fi = Inspect(ip->CertPEM);
  EXPECT_EQ(fi.ips, std::vector<std::string>{"10.1.2.3"});
  EXPECT_TRUE(fi.dns.empty());
}

TEST(CertTest, CertNameForOddAddresses) {
  EXPECT_EQ(CertName("127.0.0.1:7373"), "127.0.0.1");
  EXPECT_EQ(CertName("[::1]:7373"), "::1");
  EXPECT_EQ(CertName("host"), "host");
}

TEST(CertTest, FingerprintNeedsCertificateBlock) {
  auto c = GenerateCert("h:1");
  ASSERT_TRUE(c);
  for (const std::string& bad : {std::string("junk"), c->KeyPEM}) {
    auto fp = Fingerprint(bad);
    ASSERT_FALSE(fp);
    EXPECT_EQ(fp.error().message(), "no CERTIFICATE pem block found");
  }
}

class FakeStore : public LoginStore {
 public:
  std::map<std::string, AuthEntry> entries;
  std::optional<ServerIdentity> identity;
  std::optional<Error> fail;
  int reads = 0;

  Result<std::optional<AuthEntry>> AuthEntryByAlias(const Context&, std::string_view alias) override {
    ++reads;
    if (fail) return Fail(*fail);
    auto it = entries.find(std::string(alias));
    if (it == entries.end()) return std::optional<AuthEntry>();
    return std::optional<AuthEntry>(it->second);
  }
  Result<std::optional<AuthEntry>> DefaultAuthEntry(const Context&) override {
    ++reads;
    if (fail) return Fail(*fail);
    for (const auto& [_, e] : entries) {
      if (e.IsDefault) return std::optional<AuthEntry>(e);
    }
    return std::optional<AuthEntry>();
  }
  Result<std::optional<ServerIdentity>> ServerConfig(const Context&) override {
    ++reads;
    return identity;
  }
};

TEST(ResolveTest, OrderAndTexts) {
  auto ctx = Context::Background();
  auto cert = GenerateCert("local:7373");
  ASSERT_TRUE(cert);
  auto local_fp = *Fingerprint(cert->CertPEM);

  FakeStore s;
  // URL: unchanged, store untouched (none given at all).
  auto url = Resolve(ctx, nullptr, "wss://x:1/");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->URL, "wss://x:1/");
  EXPECT_EQ(url->Token, "");
  EXPECT_EQ(url->Fingerprint, "");

  auto none = Resolve(ctx, &s, "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "no server configured — run 'kiv-agent login' with a server's blob, or 'kiv-agent server' to set one up");
  auto named = Resolve(ctx, &s, "work");
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().message(), "no server named \"work\" — run 'kiv-agent auth list' or 'kiv-agent login'");

  s.identity = ServerIdentity{"home", "local:7373", cert->CertPEM, "tok-local"};
  auto local = Resolve(ctx, &s, "");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->URL, "wss://local:7373");
  EXPECT_EQ(local->Token, "tok-local");
  EXPECT_EQ(local->Fingerprint, local_fp);
  ASSERT_TRUE(Resolve(ctx, &s, "home"));
  EXPECT_FALSE(Resolve(ctx, &s, "work"));

  // A stored entry of the same alias wins over the local identity; the default wins for "".
  s.entries["home"] = AuthEntry{1, "home", "remote:1", "tok-remote", kFP, true, 0};
  for (const char* arg : {"", "home"}) {
    auto r = Resolve(ctx, &s, arg);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->URL, "wss://remote:1") << arg;
    EXPECT_EQ(r->Token, "tok-remote");
    EXPECT_EQ(r->Fingerprint, kFP);
  }

  // An entry stored unchecked by an older build is refused before its token reaches a header.
  s.entries["home"].Token = "tok\r\nX-Injected: 1";
  for (const char* arg : {"", "home"}) {
    auto r = Resolve(ctx, &s, arg);
    ASSERT_FALSE(r) << arg;
    EXPECT_EQ(r.error().message(),
              "stored server \"home\" is unusable: blob field \"token\" holds a control character — run "
              "'kiv-agent login' with its blob again");
  }
  s.entries["home"] = AuthEntry{1, "ho\x1bme", "remote:1", "tok-remote", "FP", true, 0};
  auto badalias = Resolve(ctx, &s, "");
  ASSERT_FALSE(badalias);
  EXPECT_THAT(badalias.error().message(), ::testing::StartsWith("stored server \"ho\\x1bme\" is unusable: "));

  s.entries.clear();
  s.identity->CertPEM = "garbage";
  auto corrupt = Resolve(ctx, &s, "");
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error().message(), "corrupted server cert in per-user DB: no CERTIFICATE pem block found");

  s.fail = Error("read default auth entry: disk on fire");
  auto failed = Resolve(ctx, &s, "");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "read default auth entry: disk on fire");
}

TEST(ResolveTest, EndpointOpensAfreshEachCall) {
  int opens = 0;
  LoginStoreOpener open = [&](const std::string& path) -> Result<std::unique_ptr<LoginStore>> {
    ++opens;
    if (path == "/missing") return Fail(std::string("open /missing read-only: no such file"));
    auto s = std::make_unique<FakeStore>();
    s->entries["a"] = AuthEntry{1, "a", "h:1", "t", kFP, true, 0};
    return std::unique_ptr<LoginStore>(std::move(s));
  };
  auto ctx = Context::Background();
  ASSERT_TRUE(ResolveEndpoint(ctx, "/db", "a", open));
  ASSERT_TRUE(ResolveEndpoint(ctx, "/db", "", open));
  EXPECT_EQ(opens, 2);
  ASSERT_TRUE(ResolveEndpoint(ctx, "/missing", "ws://127.0.0.1:1", open));
  EXPECT_EQ(opens, 2);
  auto bad = ResolveEndpoint(ctx, "/missing", "a", open);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "open /missing read-only: no such file");
}

// An address peers dial needs a host and a port they can reach; a listen address may leave the
// host empty (every interface) and take port 0 (any free one).
TEST(HostPortTest, DialAndListenAddresses) {
  struct Case {
    std::string in, dial_err, listen_err;
  };
  const Case cases[] = {
      {"box:7373", "", ""},
      {"[::1]:1", "", ""},
      {"127.0.0.1:65535", "", ""},
      {"127.0.0.1:", "address 127.0.0.1:: port \"\" is not a number from 1 to 65535",
       "port \"\" is not a number from 0 to 65535"},
      {"127.0.0.1:0", "address 127.0.0.1:0: port \"0\" is not a number from 1 to 65535", ""},
      {"box:65536", "address box:65536: port \"65536\" is not a number from 1 to 65535",
       "port \"65536\" is not a number from 0 to 65535"},
      {"box:+1", "address box:+1: port \"+1\" is not a number from 1 to 65535",
       "port \"+1\" is not a number from 0 to 65535"},
      {":7373", "address :7373: no host before the port", ""},
      {"box", "address box: missing port in address", "address box: missing port in address"},
  };
  for (const auto& c : cases) {
    auto dial = CheckDialAddress(c.in);
    EXPECT_EQ(dial ? "" : dial.error().message(), c.dial_err) << c.in;
    auto listen = ListenAddress(c.in);
    EXPECT_EQ(listen ? "" : listen.error().message(), c.listen_err) << c.in;
  }
  auto any = ListenAddress(":0");
  ASSERT_TRUE(any);
  EXPECT_EQ(any->first, "");
  EXPECT_EQ(any->second, 0);
}

// Whether an address writes a port at all, an IPv6 host's brackets read as the host's own.
TEST(HostPortTest, WritesPort) {
  for (const char* none : {"box", "[::1]", "[fe80::1]", ""}) EXPECT_FALSE(WritesPort(none)) << none;
  for (const char* some : {"box:1", "box:", "[::1]:7373", "[::1]:", "[::1]x", "::1"}) EXPECT_TRUE(WritesPort(some)) << some;
}

TEST(EndpointTest, IsURLAndDefaultPath) {
  EXPECT_TRUE(IsURL("ws://a"));
  EXPECT_TRUE(IsURL("wss://a"));
  EXPECT_FALSE(IsURL("WSS://a"));
  EXPECT_FALSE(IsURL("home"));
  EXPECT_TRUE(DefaultDBPath().ends_with(".kiv-agent/agent.db"));
}

TEST(BackoffTest, SequenceAndReset) {
  Backoff b = NewBackoff();
  std::vector<std::chrono::nanoseconds> got;
  for (int i = 0; i < 7; ++i) got.push_back(b.Failed());
  EXPECT_EQ(got, (std::vector<std::chrono::nanoseconds>{1s, 2s, 4s, 8s, 16s, 30s, 30s}));

  const SteadyTime t0 = std::chrono::steady_clock::now();
  b.NoteConnection(t0, t0 + 5s);  // exactly 5 s: no reset
  EXPECT_EQ(b.Failed(), 30s);
  b.NoteConnection(SteadyTime{}, t0 + 60s);  // no start: no reset
  EXPECT_EQ(b.Failed(), 30s);
  b.NoteConnection(t0, t0 + 6s);
  EXPECT_EQ(b.Failed(), 1s);
  EXPECT_EQ(b.Failed(), 2s);
}

TEST(BackoffTest, JitterBounds) {
  for (int i = 0; i < 1000; ++i) {
    auto j = Jitter(10s);
    EXPECT_GE(j, 8s);
    EXPECT_LT(j, 12s);
  }
}

TEST(BackoffTest, SleepCtx) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  EXPECT_TRUE(SleepCtx(ctx, 1ms));
  cancel();
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(SleepCtx(ctx, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

}  // namespace
}  // namespace kiv::netcfg
