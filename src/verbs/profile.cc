// The session profile report: the store's per-call token accounting arranged as text, with the
// token, cost, wall-clock, input, transcript, re-fetch, alias and elision lines over a table of
// the calls.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "verbs/reports.h"
#include "verbs/sessions.h"

namespace kiv::verbs {

using Json = nlohmann::ordered_json;

namespace {

// Reads a number leniently: a missing key, a null or a value of another type gives 0, so a partial
// record still yields a report. A fraction is cut toward zero, 2.9 becoming 2. Where absent and
// zero must look different, the callers ask Has first.
int64_t I(const Json& o, const char* k) {
  auto it = o.find(k);
  if (it == o.end() || !it->is_number()) return 0;
  return it->is_number_integer() ? it->get<int64_t>() : static_cast<int64_t>(it->get<double>());
}
double D(const Json& o, const char* k) {
  auto it = o.find(k);
  return it != o.end() && it->is_number() ? it->get<double>() : 0.0;
}
std::string S(const Json& o, const char* k) {
  auto it = o.find(k);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}
// Only a JSON true counts; a number 1 or the string "true" reads as false.
bool B(const Json& o, const char* k) {
  auto it = o.find(k);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}
// A null counts as absent, the same as a missing key.
bool Has(const Json& o, const char* k) {
  auto it = o.find(k);
  return it != o.end() && !it->is_null();
}
// Returns a reference so that callers can loop without copying the array. The fallback is static
// for that reason, and the result otherwise lives only as long as o does.
const Json& Arr(const Json& o, const char* k) {
  static const Json empty = Json::array();
  auto it = o.find(k);
  return it != o.end() && it->is_array() ? *it : empty;
}

// The shortest text that reads back as v, in exponent form below 1e-4 and from 1e6 on.
std::string shortestG(double v) {
  if (!std::isfinite(v)) return std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf");
  // Handled on its own so that negative zero also prints as "0".
  if (v == 0) return "0";
  char buf[64];
  // Without a precision argument to_chars writes the fewest digits that read back exactly. The
  // scientific form comes first because its exponent decides between the two notations.
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, p);
  const auto e = sci.find('e');
  const int exp = std::stoi(sci.substr(e + 1));
  // The test is on the decimal exponent: 1500000 has exponent 6 and prints as 1.5e+06, 0.00002
  // prints as 2e-05, and 250 falls through to the fixed form.
  if (exp < -4 || exp >= 6) {
    const std::string mant = sci.substr(0, e);
    return fmt::format("{}e{}{:02d}", mant, exp < 0 ? '-' : '+', std::abs(exp));
  }
  auto [q, ec2] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, q);
}

// Counts UTF-8 code points by skipping continuation bytes, whose top two bits are 10. A two-byte
// letter therefore counts once, where the byte length would make its column too narrow by one
// blank.
size_t Chars(const std::string& s) {
  size_t n = 0;
  for (unsigned char ch : s) n += (ch & 0xC0) != 0x80;
  return n;
}

// Cells left-aligned in columns as wide as their widest cell plus two blanks; the last cell of a
// line is not padded.
std::string elastic(const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> width;
  for (const auto& r : rows) {
    // Written as i + 1 < size because size - 1 would wrap around for an empty row. Leaving out the
    // last cell keeps a long final column from widening anything.
    for (size_t i = 0; i + 1 < r.size(); ++i) {
      if (width.size() <= i) width.resize(i + 1, 0);
      width[i] = std::max(width[i], Chars(r[i]));
    }
  }
  std::string out;
  for (const auto& r : rows) {
    for (size_t i = 0; i < r.size(); ++i) {
      out += r[i];
      // The subtraction cannot go below zero, since the first pass made width[i] at least as large
      // as this cell.
      if (i + 1 < r.size()) out.append(width[i] + 2 - Chars(r[i]), ' ');
    }
    out += '\n';
  }
  return out;
}

}  // namespace

// Groups digits in threes, 1234567 becoming "1,234,567"; a negative number comes back without
// separators.
std::string sep(int64_t n) {
  if (n < 0) return std::to_string(n);
  const std::string d = std::to_string(n);
  std::string out;
  for (size_t i = 0; i < d.size(); ++i) {
    // A comma goes in where the digits still to come are a multiple of three. For "12345" that is
    // at i = 2, with three left, giving "12,345".
    if (i > 0 && (d.size() - i) % 3 == 0) out += ',';
    out += d[i];
  }
  return out;
}

// Works in tenths of a second, so 1234 ms becomes 12 tenths and prints as "1.2s", while 75400 ms
// prints as "1m15s".
std::string fmtSpan(int64_t ms) {
  int64_t tenths = std::llround(static_cast<double>(ms) / 100.0);
  // From ten seconds on the tenths are dropped, and the rounding starts again from the
  // milliseconds. Rounding the tenths a second time would turn 12450 ms into 12.5 and then 13
  // seconds, where the direct way gives 12.
  if (tenths >= 100 || tenths <= -100) tenths = std::llround(static_cast<double>(ms) / 1000.0) * 10;
  // Tested before the sign is taken, so a tiny negative span prints "0s" and not "-0s".
  if (tenths == 0) return "0s";
  std::string sign;
  if (tenths < 0) {
    sign = "-";
    tenths = -tenths;
  }
  // Below one second the result is a multiple of 100 ms: 460 ms rounds to 5 tenths and prints
  // "500ms".
  if (tenths < 10) return fmt::format("{}{}ms", sign, tenths * 100);
  // An hour is 36000 tenths and a minute 600. Once there are hours the minutes are printed even
  // when zero, so exactly one hour reads "1h0m0s".
  const int64_t h = tenths / 36000, m = tenths / 600 % 60, st = tenths % 600;
  const std::string secs = st % 10 == 0 ? fmt::format("{}s", st / 10) : fmt::format("{}.{}s", st / 10, st % 10);
  if (h > 0) return fmt::format("{}{}h{}m{}", sign, h, m, secs);
  if (m > 0) return fmt::format("{}{}m{}", sign, m, secs);
  return sign + secs;
}

std::string perMin(double rate) {
  if (rate >= 100) return sep(std::llround(rate));
  return fmt::format("{:.1f}", rate);
}

// The cases are ordered: one unpriced call is enough to withhold the amount, so a partial sum
// never passes for the session's cost. Mixed currencies come next, and a single amount is printed
// only when neither applies. The line has no newline; the caller adds it.
std::string profileCostLine(const Json& p) {
  std::string line = "  cost: ";
  const int64_t unpriced = I(p, "unpriced_calls");
  if (unpriced > 0) {
    std::vector<std::string> names;
    std::set<std::string> seen;
    for (const Json& c : Arr(p, "calls")) {
      if (!c.is_object() || Has(c, "cost")) continue;
      const std::string provider = S(c, "provider"), model = S(c, "model");
      std::string name = provider.empty() ? model : provider + "/" + model;
      if (model.empty() && provider.empty()) name = "(unknown model)";
      // The set drops repeats while the vector keeps the order in which the models first appear in
      // the calls.
      if (seen.insert(name).second) names.push_back(name);
    }
    std::string joined;
    for (const auto& n : names) joined += (joined.empty() ? "" : ", ") + n;
    line += fmt::format("unavailable — no cost set for {} ({} of {} calls unpriced; `model cost list` lists the priced models)", joined, unpriced,
                        I(p, "call_count"));
  } else if (B(p, "cost_mixed")) {
    auto it = p.find("cost_by_currency");
    line += mixedCurrencies(it != p.end() ? *it : Json());
  } else {
    line += S(p, "cost_currency") + formatAmount(D(p, "cost_amount"));
  }
  if (B(p, "cost_clamped")) line += " (clamped: a call reported more cached tokens than input)";
  return line;
}

// Pure formatting over the JSON record. Sections whose figures are zero or absent are mostly left
// out, and the returned text has no trailing newline.
std::string formatSessionProfile(const Json& p) {
  const int64_t id = I(p, "session_id");
  const int64_t calls = I(p, "call_count");
  if (calls == 0) return fmt::format("session {}: no model calls", id);
  std::string out;
  const std::string title = S(p, "title");
  out += fmt::format("session {} ({}): {} calls", id, title.empty() ? "(untitled)" : title, calls);
  if (const std::string at = S(p, "priced_at"); !at.empty()) out += ", priced at " + at;
  if (Has(p, "parent_id")) out += fmt::format(" (subagent of {})", I(p, "parent_id"));
  out += '\n';

  const int64_t in = I(p, "input_total"), outp = I(p, "output_total");
  const int64_t cw = I(p, "cache_write_total");
  // Adding half the divisor rounds the ratio to the nearest whole number: 1000 in and 300 out give
  // (1000 + 150) / 300 = 3, shown as "3:1". With no output the ratio is left out, which also
  // avoids dividing by zero.
  out += fmt::format("  input {}, output {}, cached {}{} tokens{}\n", sep(in), sep(outp), sep(I(p, "cached_total")),
                     cw > 0 ? ", cache-written " + sep(cw) : "",
                     outp > 0 ? fmt::format(" (in:out {}:1)", (in + outp / 2) / outp) : "");
  out += profileCostLine(p) + '\n';

  // The rates divide the span counters, not the session totals, by the minutes: 12 span calls in
  // 90 seconds are 12 / 1.5 = 8.0 calls/min. A zero wall time skips the line and the division.
  if (const int64_t wall = I(p, "wall_seconds"); wall > 0) {
    const double minutes = static_cast<double>(wall) / 60.0;
    out += fmt::format("  wall {}: {:.1f} calls/min, out {} tok/min, in {} tok/min\n", fmtSpan(wall * 1000),
                       static_cast<double>(I(p, "span_calls")) / minutes,
                       perMin(static_cast<double>(I(p, "span_output")) / minutes),
                       perMin(static_cast<double>(I(p, "span_input")) / minutes));
  }
  out += fmt::format("  input per call: first {}, max {}, last {}\n", sep(I(p, "first_in")), sep(I(p, "max_in")),
                     sep(I(p, "last_in")));

  struct part {
    std::string label;
    int64_t bytes;
  };
  std::vector<part> parts;
  int64_t total = 0;
  if (auto it = p.find("bytes_by_role"); it != p.end() && it->is_object()) {
    for (const auto& [role, n] : it->items()) {
      const int64_t b = n.is_number_integer() ? n.get<int64_t>() : 0;
      parts.push_back({role, b});
      total += b;
    }
  }
  const int64_t args = I(p, "tool_arg_bytes");
  // Tool call arguments count toward the transcript total, so the percentages below are shares of
  // roles and arguments together.
  total += args;
  if (args > 0) parts.push_back({"assistant tool_calls", args});
  if (total > 0) {
    // Largest part first. The label settles ties, because std::sort promises no order for equal
    // elements and the report should not vary between runs.
    std::sort(parts.begin(), parts.end(), [](const part& a, const part& b) {
      return a.bytes != b.bytes ? a.bytes > b.bytes : a.label < b.label;
    });
    std::string joined;
    for (const auto& pt : parts) {
      if (!joined.empty()) joined += ", ";
      joined += fmt::format("{} {} ({:.1f}%)", pt.label, sep(pt.bytes),
                            100.0 * static_cast<double>(pt.bytes) / static_cast<double>(total));
    }
    out += fmt::format("  transcript {} bytes: {}", sep(total), joined);
    // These bytes stay outside the total and the percentages, which is why they are appended as a
    // separate remark.
    if (const int64_t ob = I(p, "tool_output_bytes"); ob > 0) {
      out += fmt::format(" (+ {} out-of-band in tool_calls.output)", sep(ob));
    }
    out += '\n';
  }

  const int64_t re = I(p, "refetch_elide"), rd = I(p, "refetch_digest"), rp = I(p, "refetch_plain"),
                ro = I(p, "refetch_other");
  if (re + rd + rp + ro > 0) {
    out += fmt::format("  tool_output re-fetches: {} ({} elided, {} digest-capped, {} verbatim{})\n", re + rd + rp + ro,
                       re, rd, rp, ro > 0 ? fmt::format(", {} unresolved", ro) : "");
  }

  for (const Json& a : Arr(p, "arg_aliases")) {
    if (!a.is_object()) continue;
    out += fmt::format("  argument aliases: {} {} of {} calls", S(a, "tool"), I(a, "drifted"), I(a, "calls"));
    const Json& list = Arr(a, "aliases");
    if (!list.empty()) {
      std::string joined;
      for (const Json& al : list) {
        if (!joined.empty()) joined += ", ";
        joined += fmt::format("{}->{} {}", S(al, "alias"), S(al, "argument"), I(al, "calls"));
      }
      out += " (" + joined + ")";
    }
    out += '\n';
  }

  if (auto it = p.find("last_elide"); it != p.end() && it->is_object()) {
    const Json& e = *it;
    out += fmt::format("  elision {}: bytes {}, tail {}, freed {}, r {}, n_remaining {}, rent {}, shrunk {}\n",
                       S(e, "verdict"), sep(I(e, "bytes")), sep(I(e, "tail")), sep(I(e, "freed")), shortestG(D(e, "r")),
                       I(e, "n_remaining"), sep(I(e, "rent")), I(e, "shrunk"));
    // Asks for presence and not for a positive value, since a realized count of 0 is a result
    // worth printing.
    if (Has(e, "realized_uncached")) {
      out += fmt::format("  elision realized: uncached {}, next_uncached {}\n", sep(I(e, "realized_uncached")),
                         Has(e, "realized_next_uncached") ? sep(I(e, "realized_next_uncached")) : "not observed");
    }
    if (I(e, "usable_context") > 0) {
      out += fmt::format("  elision headroom: tokens_in {}, usable_context {}, pressure {:.3f}{}\n",
                         sep(I(e, "tokens_in")), sep(I(e, "usable_context")), D(e, "pressure"),
                         B(e, "overrode") ? " (ran over the brake)" : "");
    }
  }
  out += '\n';

  std::vector<std::vector<std::string>> rows;
  rows.push_back({"call", "in", "out", "cached", "tool", "took", "model", "cost"});
  int64_t n = 0;
  for (const Json& c : Arr(p, "calls")) {
    if (!c.is_object()) continue;
    // The cells must follow the header's order, as elastic lines them up by position alone. A
    // missing duration prints "-" and a missing cost "unpriced", which keeps both apart from a
    // real zero. Numbering starts at 1 and skips elements that are no objects.
    rows.push_back({std::to_string(++n), sep(I(c, "tokens_in")), sep(I(c, "tokens_out")), sep(I(c, "tokens_cached")),
                    B(c, "tool_calls") ? "yes" : "no", Has(c, "duration_ms") ? fmtSpan(I(c, "duration_ms")) : "-",
                    Has(c, "purpose") ? S(c, "model") + " (" + S(c, "purpose") + ")" : S(c, "model"),
                    Has(c, "cost") ? S(c, "currency") + formatAmount(D(c, "cost")) : "unpriced"});
  }
  out += elastic(rows);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

Result<std::string> SessionProfile(const Context& ctx, Caller& c, int64_t session_id, const std::string& price) {
  Json params{{"session_id", session_id}};
  // Without a price the key is left out of the request altogether, not sent as an empty string.
  if (!price.empty()) params["price"] = price;
  Json out;
  if (auto st = c.Call(ctx, "session.profile", params, &out); !st) return Fail(st.error());
  // An answer without a usable profile becomes an empty object, which the formatter reads as zero
  // calls.
  const Json profile = out.is_object() && out.contains("profile") && out["profile"].is_object() ? out["profile"]
                                                                                               : Json::object();
  return formatSessionProfile(profile);
}

Result<std::string> SessionProfileArgs(const Context& ctx, Caller& c, const Args& args) {
  if (args.empty()) return Fail(UsageError("usage: session profile <id> [--price <provider>/<model>]"));
  auto id = ParseSessionID(args[0]);
  if (!id) return Fail(id.error());
  std::string price;
  if (args.size() == 3 && args[1] == "--price") {
    price = args[2];
    const auto slash = price.find('/');
    // Needs text on both sides of the first slash: "/m" and "p/" are refused, while "p/a/b" passes
    // with further slashes left in the model part.
    if (slash == std::string::npos || slash == 0 || slash + 1 == price.size()) {
      return Fail(UsageError(fmt::format("--price takes <provider>/<model>, got {}", Quote(price))));
    }
  } else if (args.size() != 1) {
    return Fail(UsageError("usage: session profile <id> [--price <provider>/<model>]"));
  }
  return SessionProfile(ctx, c, *id, price);
}

}  // namespace kiv::verbs
