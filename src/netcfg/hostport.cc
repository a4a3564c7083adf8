/*
 * Splits and checks host:port text. CheckDialAddress and ListenAddress both split with
 * SplitHostPort and then read the port with portNumber, differing in whether an empty host and
 * port 0 pass. WritesPort scans the text by itself and validates nothing.
 */
#include "netcfg/hostport.h"

#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "base/format.h"

namespace kiv::netcfg {

namespace {

// The port's text as a number, when it is all decimal digits and no larger than 65535.
std::optional<uint16_t> portNumber(std::string_view p) {
  uint16_t port = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  // The 16-bit target makes from_chars report 65536 as out of range. The end test rejects trailing
  // text such as "80x", and a sign is not accepted either.
  if (p.empty() || ec != std::errc() || end != p.data() + p.size()) return std::nullopt;
  return port;
}

}  // namespace

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  auto fail = [&](std::string_view why) { return Fail(Errorf("address {}: {}", address, why)); };
  // The last colon separates the port: in "[::1]:80" it is at 5 and the bracket closes at 4,
  // giving host "::1" and port "80".
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    // "[::1]" gets past the colon test through its inner colons and is caught here, which also
    // keeps the index on the next line in range.
    if (close + 1 == address.size()) return fail("missing port in address");
    if (close + 1 != colon) return fail(address[close + 1] == ':' ? "too many colons in address" : "missing port in address");
    host = address.substr(1, close - 1);
    if (host.find('[') != std::string_view::npos || address.substr(close + 1).find(']') != std::string_view::npos) {
      return fail("unexpected ']' in address");
    }
  } else {
    host = address.substr(0, colon);
    // An unbracketed IPv6 host ends here: "::1" splits at its second colon and leaves ":" as the
    // host.
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (host.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
    if (host.find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  }
  std::string_view port = address.substr(colon + 1);
  if (port.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (port.find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  return std::make_pair(std::string(host), std::string(port));
}

Status CheckDialAddress(std::string_view address) {
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(hp.error());
  if (hp->first.empty()) return Fail(Errorf("address {}: no host before the port", address));
  auto port = portNumber(hp->second);
  // portNumber accepts 0 for listeners, so it is excluded separately for dialling.
  if (!port || *port == 0) {
    return Fail(Errorf("address {}: port {} is not a number from 1 to 65535", address, Quote(hp->second)));
  }
  return Ok();
}

bool WritesPort(std::string_view address) {
  if (address.starts_with('[')) {
    // A bracket that never closes counts as writing no port.
    auto close = address.find(']');
    return close != std::string_view::npos && close + 1 < address.size();
  }
  return address.find(':') != std::string_view::npos;
}

Result<std::pair<std::string, uint16_t>> ListenAddress(std::string_view address) {
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(hp.error());
  auto port = portNumber(hp->second);
  if (!port) return Fail(Errorf("port {} is not a number from 0 to 65535", Quote(hp->second)));
  return std::make_pair(hp->first, *port);
}

}  // namespace kiv::netcfg
