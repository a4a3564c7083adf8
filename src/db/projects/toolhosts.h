// Tool-host records: per tool-host name, the hostname and unix user that the name stands for, so
// a session's commands never quietly run on another machine or as another user.
//
// A record is made at a host's first registration (by the tool-host registry) and pins exactly
// two values; an empty pin accepts any value. Names are compared byte for byte. Every operation
// is a plain statement (or two) on the handle; none opens a transaction. Thread-safe as the
// handle is.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"

namespace kiv::db {

class DB;

// One row of tool_hosts; its JSON keys are used on the wire.
struct HostRecord {
  std::string Name;
  std::string Hostname;  // empty pins no machine
  std::string User;      // empty pins no user

  // {"name", "hostname", "user"}, all always present.
  nlohmann::ordered_json ToJSON() const;
  bool operator==(const HostRecord&) const = default;
};

// The two pinned values of a host; both empty when the name has no record.
struct HostPinValues {
  std::string Hostname;
  std::string User;
};

// Every record, ascending name order.
Result<std::vector<HostRecord>> HostRecords(DB& db, const Context& ctx);
// The record of name; ErrNotFound itself (unwrapped) when there is none.
// (Not named HostRecord: the record type carries that name.)
Result<HostRecord> GetHostRecord(DB& db, const Context& ctx, std::string_view name);
// The pinned values; two empty strings and no error when the name has no record.
Result<HostPinValues> HostPins(DB& db, const Context& ctx, std::string_view name);
// Inserts the record as given; a name that has a record is refused by the table's key.
Status CreateHostRecord(DB& db, const Context& ctx, const HostRecord& rec);
// Sets "hostname" or "user" (exactly these words) to value ("" unpins) and returns the record
// read back. A name without a record fails wrapping ErrNotFound.
Result<HostRecord> SetHostRecordField(DB& db, const Context& ctx, std::string_view name,
                                      std::string_view field, std::string_view value);
// Deletes the record; a name without one fails wrapping ErrNotFound. Projects are not looked at.
Status DeleteHostRecord(DB& db, const Context& ctx, std::string_view name);
// Ids (ascending) of the live sessions whose tools run on the named host: a session's own host
// when set, else its project's resolved host. A session whose project cannot be read is
// included (cancel on doubt) and logged as a warning. Empty for "" and "caller".
Result<std::vector<int64_t>> SessionsOnHost(DB& db, const Context& ctx, std::string_view host);
// Names (ascending) of the projects whose own host column equals name; inheritors are not listed.
Result<std::vector<std::string>> ProjectsPinningHost(DB& db, const Context& ctx,
                                                     std::string_view name);

}  // namespace kiv::db
