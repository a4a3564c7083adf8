// The purpose look-ups that project writes need. The seeds of the built-in purposes are in
// schema/purpose_seeds.cc.
#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json.h"
#include "db/core/db.h"
#include "db/projects/purposes.h"
#include "db/core/string_list.h"

namespace kiv::db {

// Keys come out in the order assigned here, since ordered_json keeps insertion order. FromJSON
// reads the same key names except the two times, so a key renamed here has to be renamed there
// too.
nlohmann::ordered_json Purpose::ToJSON() const {
  nlohmann::ordered_json j;
  j["name"] = Name;
  j["description"] = Description;
  j["write"] = Write;
  if (Tools) {
    j["tools"] = *Tools;
  } else {
    j["tools"] = nullptr;
  }
  j["instructions"] = Instructions;
  j["bare"] = Bare;
  j["created_at"] = CreatedAt;
  j["updated_at"] = UpdatedAt;
  return j;
}

// Reads one row through the given executor, so inside a transaction the look-up belongs to that
// transaction. tools is scanned as nullable text first: NULL leaves Tools absent, while a stored
// empty list gives a present, empty one.
Result<Purpose> purposeByNameOn(Executor& ex, const Context& ctx, std::string_view name) {
  Purpose p;
  std::optional<std::string> tools;
  auto st = ex.QueryRow(ctx,
                        "SELECT name, description, write, tools, instructions, bare, created_at, updated_at "
                        "FROM purposes WHERE name = ?",
                        name)
                .Scan({&p.Name, &p.Description, &p.Write, &tools, &p.Instructions, &p.Bare, &p.CreatedAt,
                       &p.UpdatedAt});
  if (!st) {
    if (Is(st.error(), ErrNoRows)) return Fail(ErrNotFound);
    return Fail(st.error());
  }
  if (tools) {
    auto fail = [&](const Error& cause) {
      return Fail(WrapText(fmt::format("purpose {}: decode tools: {}", Quote(p.Name), cause.message()), cause));
    };
    auto list = DecodeStringList(*tools);
    if (!list) return fail(list.error());
    p.Tools = std::move(*list);
  }
  return p;
}

Result<Purpose> PurposeByName(DB& db, const Context& ctx, std::string_view name) {
  return purposeByNameOn(db.conn(), ctx, name);
}

// Expects the error of a failed PurposeByName or purposeByNameOn, where ErrNotFound means that no
// row has the name and anything else is a read or decode failure.
Error purposeMustExist(std::string_view name, const Error& err) {
  if (Is(err, ErrNotFound)) {
    // Not a wrap: the project write failed on its value, not on a missing project.
    return Errorf("no purpose {}; `purpose list` shows the ones that exist", Quote(name));
  }
  return WrapText(fmt::format("purpose {}: {}", Quote(name), err.message()), err);
}

}  // namespace kiv::db
