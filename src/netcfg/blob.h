// The login blob: the five lines that carry a server's alias, address, bearer token and
// certificate fingerprint from the server to a client.
//
//   kiv-agent login
//   alias: home
//   host: box.lan:7373
//   token: <64 hex digits>
//   fingerprint: <64 hex digits>
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kiv::netcfg {

struct Blob {
  std::string Alias;        // the server's alias
  std::string Host;         // host and port clients use, no scheme
  std::string Token;        // the bearer token
  std::string Fingerprint;  // lower-case hex SHA-256 of the certificate's DER

  // The five-line text form, each line ended by a line feed.
  std::string String() const;

  bool operator==(const Blob&) const = default;
};

// Reads a blob from its text form. Tolerates a missing title line, blank lines, carriage
// returns and surrounding spaces; ignores unknown keys; a repeated key keeps the last value.
Result<Blob> ParseBlob(std::string_view text);

}  // namespace kiv::netcfg
