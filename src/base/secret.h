// Secrets (API keys, the values of credential headers) kept out of what is stored, logged or
// shown: each is replaced by one fixed marker.
#pragma once

#include <string>
#include <string_view>

namespace kiv {

// What stands in for a secret wherever text that held one is kept or shown.
inline constexpr std::string_view kRedacted = "<redacted>";

// text with every spelling of secret replaced by kRedacted; an empty secret hides nothing.
//
// A spelling is the secret as it is or as a JSON string may write it: a provider that echoes a key
// inside a JSON body may escape any of its characters, so each character also matches its \uXXXX
// escape (hex digits in either case, a character outside the basic plane as a surrogate pair) and,
// for '"', '\' and '/', its short escape. JSON carried inside a JSON string escapes again (the
// backslash of "\u0073" written "\\u0073" or "\u005cu0073"), so the text is also read as a
// decoder would turn it back, once, twice and so on, and a run of the text that any of those
// readings turns into the secret is replaced whole. Text still holding escapes after ten readings
// is hidden from its first such escape to its last. Only a run of text that reads as the whole
// secret is otherwise replaced. So is a run that spells it with ASCII letters in another case, or
// with any of its bytes as a URL's %XX escape (an echoed query string, a lower-cased log line).
// The cost is linear in the text times the secret's length, times at most twelve.
std::string MaskSecret(std::string_view text, std::string_view secret);

}  // namespace kiv
