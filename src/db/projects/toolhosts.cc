/*
 * Stores tool hosts, each a name with a hostname and a user, and finds the projects and live
 * sessions tied to one. The record operations are separate statements with no transaction around
 * them, so an update and its read-back are two steps. Reading, updating or deleting an absent name
 * gives ErrNotFound, which HostPins turns into empty pins. Projects and sessions refer to a host
 * by name: ProjectsPinningHost reads the stored project column, whereas SessionsOnHost resolves
 * the project for a session that names no host itself.
 */
#include "db/projects/toolhosts.h"

#include <map>
#include <optional>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/log.h"
#include "db/core/db.h"
#include "db/projects/projects.h"

namespace kiv::db {

nlohmann::ordered_json HostRecord::ToJSON() const {
  nlohmann::ordered_json j;
  j["name"] = Name;
  j["hostname"] = Hostname;
  j["user"] = User;
  return j;
}

Result<std::vector<HostRecord>> HostRecords(DB& db, const Context& ctx) {
  // user is quoted because it is a reserved word in standard SQL.
  auto rows = db.Query(ctx, R"(SELECT name, hostname, "user" FROM tool_hosts ORDER BY name)");
  if (!rows) return Fail(rows.error());
  std::vector<HostRecord> out;
  while (rows->Next()) {
    HostRecord r;
    if (auto st = rows->Scan({&r.Name, &r.Hostname, &r.User}); !st) return Fail(st.error());
    out.push_back(std::move(r));
  }
  if (auto st = rows->Err(); !st) return Fail(st.error());
  return out;
}

Result<HostRecord> GetHostRecord(DB& db, const Context& ctx, std::string_view name) {
  HostRecord r;
  auto st = db.QueryRow(ctx, R"(SELECT name, hostname, "user" FROM tool_hosts WHERE name = ?)", name)
                .Scan({&r.Name, &r.Hostname, &r.User});
  if (!st) {
    if (Is(st.error(), ErrNoRows)) return Fail(ErrNotFound);
    return Fail(st.error());
  }
  return r;
}

// An unknown name is not an error here: it gives the same empty values as a record whose two
// fields are empty, so a caller cannot tell the two apart.
Result<HostPinValues> HostPins(DB& db, const Context& ctx, std::string_view name) {
  auto rec = GetHostRecord(db, ctx, name);
  if (!rec) {
    if (Is(rec.error(), ErrNotFound)) return HostPinValues{};
    return Fail(rec.error());
  }
  return HostPinValues{.Hostname = rec->Hostname, .User = rec->User};
}

// There is no look-up first; whatever the insert fails on comes back with the host's name in the
// message.
Status CreateHostRecord(DB& db, const Context& ctx, const HostRecord& rec) {
  auto r = db.Exec(ctx, R"(INSERT INTO tool_hosts(name, hostname, "user") VALUES(?, ?, ?))",
                   rec.Name, rec.Hostname, rec.User);
  if (!r) {
    return Fail(WrapText(
        fmt::format("record tool host {}: {}", Quote(rec.Name), r.error().message()), r.error()));
  }
  return Ok();
}

namespace {

Error ToolHostNotFound(std::string_view name) {
  Error nf(ErrNotFound);
  return WrapText(fmt::format("tool host {}: {}", Quote(name), nf.message()), nf);
}

}  // namespace

Result<HostRecord> SetHostRecordField(DB& db, const Context& ctx, std::string_view name,
                                      std::string_view field, std::string_view value) {
  // The column comes from this fixed pair only, never from the caller's text.
  std::string_view sql;
  if (field == "hostname") {
    sql = "UPDATE tool_hosts SET hostname = ? WHERE name = ?";
  } else if (field == "user") {
    sql = R"(UPDATE tool_hosts SET "user" = ? WHERE name = ?)";
  } else {
    return Fail(fmt::format("unknown tool host field {} (want hostname or user)", Quote(field)));
  }
  auto r = db.Exec(ctx, sql, value, name);
  if (!r) return Fail(r.error());
  if (r->rows_affected == 0) return Fail(ToolHostNotFound(name));
  // If the row is deleted between the update and this read, the caller gets the bare ErrNotFound,
  // without the host's name.
  return GetHostRecord(db, ctx, name);
}

Status DeleteHostRecord(DB& db, const Context& ctx, std::string_view name) {
  auto r = db.Exec(ctx, "DELETE FROM tool_hosts WHERE name = ?", name);
  if (!r) return Fail(r.error());
  if (r->rows_affected == 0) return Fail(ToolHostNotFound(name));
  return Ok();
}

Result<std::vector<std::string>> ProjectsPinningHost(DB& db, const Context& ctx,
                                                     std::string_view name) {
  // Matches the host a project row sets itself, so a child that inherits the pin is not listed: if
  // myapp sets h1 and myapp/review sets nothing, only myapp comes back.
  auto rows = db.Query(ctx, "SELECT name FROM projects WHERE host = ? ORDER BY name", name);
  if (!rows) return Fail(rows.error());
  return ColumnValues<std::string>(*rows);
}

Result<std::vector<int64_t>> SessionsOnHost(DB& db, const Context& ctx, std::string_view host) {
  if (host.empty() || host == "caller") return std::vector<int64_t>{};

  struct Live {
    int64_t id = 0;
    std::string host;
    std::optional<int64_t> project_id;
  };
  // All rows first: each project read below needs the connection the cursor holds.
  std::vector<Live> live;
  {
    auto rows =
        db.Query(ctx, "SELECT id, host, project_id FROM sessions WHERE ended_at = 0 ORDER BY id");
    if (!rows) return Fail(rows.error());
    while (rows->Next()) {
      Live s;
      if (auto st = rows->Scan({&s.id, &s.host, &s.project_id}); !st) return Fail(st.error());
      live.push_back(std::move(s));
    }
    if (auto st = rows->Err(); !st) return Fail(Wrap("read live sessions", st.error()));
  }

  // Resolved host (or the failure to resolve it) per project id: each project is read once.
  std::map<int64_t, Result<std::string>> by_project;
  std::vector<int64_t> out;
  // A session's own host decides alone; the project is asked only when it is empty. For h1:
  // session 4 with host h1 is taken, session 5 without a host is taken if its project resolves to
  // h1, and session 6 with host h2 is skipped whatever its project says.
  for (const Live& s : live) {
    if (!s.host.empty()) {
      if (s.host == host) out.push_back(s.id);
      continue;
    }
    // With neither a host nor a project, nothing ties the session to this host.
    if (!s.project_id) continue;
    auto it = by_project.find(*s.project_id);
    if (it == by_project.end()) {
      auto resolved = ProjectByID(db, ctx, *s.project_id);
      if (!resolved) {
        // When the context has ended, the read failure says nothing about the project, so the
        // whole call fails instead of counting the session in.
        if (auto cst = ctx.Err(); !cst) return Fail(cst.error());
        // The failure is kept as well, so further sessions of this project are counted in without
        // a second read. A project id without a row ends up here too.
        it = by_project.emplace(*s.project_id, Fail(resolved.error())).first;
      } else {
        it = by_project.emplace(*s.project_id, std::move(resolved->Host)).first;
      }
    }
    if (!it->second) {
      // The caller cancels turns with this list after a pin moved: a session that might run on
      // the host is cancelled rather than left running against the old pin.
      DefaultLogger()->Warn("sessions on tool host: project unreadable, counting session in",
                            {{"host", std::string(host)},
                             {"session", s.id},
                             {"project_id", *s.project_id},
                             {"err", it->second.error()}});
      out.push_back(s.id);
    } else if (*it->second == host) {
      out.push_back(s.id);
    }
  }
  return out;
}

}  // namespace kiv::db
