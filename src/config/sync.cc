/*
 * Compares a repository's configuration text with the install and, as the options allow, pins,
 * creates and updates to settle the differences. Sync drives it: an importRun holds the parsed
 * document and the rows read at the start, while one SyncResult is passed from step to step and
 * gathers the outcome. The order matters, because pins reclass entries of the comparison before
 * creations and updates are planned from it, and the provenance comes last, when what is still
 * outstanding is known. A plan with refusals goes back to the caller as an ordinary result, before
 * the creates-and-updates transaction.
 */
#include "config/sync.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/format.h"
#include "db/core/db.h"
#include "db/projects/project_fields.h"

namespace kiv::config {

// ---- the store adapter ----

Result<std::vector<std::string>> DBSyncStore::ImportConfig(const Context& ctx, const db::ImportConfig& rec) {
  return db::ApplyImportConfig(db_, ctx, rec);
}

Result<std::optional<db::ConfigSyncRecord>> DBSyncStore::ConfigSyncState(const Context& ctx, std::string_view root) {
  return db::ConfigSyncState(db_, ctx, root);
}

Status DBSyncStore::PinConfigKeepLocal(const Context& ctx, std::string_view root, const std::vector<std::string>& keys) {
  return db::PinConfigKeepLocal(db_, ctx, root, keys);
}

Status DBSyncStore::SetConfigSync(const Context& ctx, const db::ConfigSyncRecord& rec) {
  return db::SetConfigSync(db_, ctx, rec);
}

Status DBSyncStore::SetConfigSyncProvenance(const Context& ctx, std::string_view root, const std::string& commit,
                                            const std::string& blob, int64_t synced_at,
                                            const std::vector<std::string>& drift) {
  return db::SetConfigSyncProvenance(db_, ctx, root, commit, blob, synced_at, drift);
}

// Sync makes this call on every applied run, so both the creates and the updates may be empty.
Result<std::vector<std::string>> DBSyncStore::SyncConfig(const Context& ctx, const db::ImportConfig& creates,
                                                         const std::vector<db::ImportSet>& updates) {
  return db::SyncConfig(db_, ctx, creates, updates);
}

// ---- helpers ----

std::string blobHash(std::string_view text) {
  std::string data = fmt::format("blob {}", text.size());
  // Added on its own because the zero byte is part of the hashed header; the text "hello" is
  // hashed as "blob 5", a zero byte, then its five bytes.
  data.push_back('\0');
  data.append(text);
  return Sha1Hex(data);
}

std::tuple<std::string, std::string, bool> cutLast(std::string_view s, std::string_view sep) {
  // Searching from the end leaves earlier separators in the first part: "a.b.lint" cut at "."
  // gives "a.b" and "lint". Without a separator the whole input comes back as the first part, with
  // false.
  size_t at = s.rfind(sep);
  if (at == std::string_view::npos) return {std::string(s), "", false};
  return {std::string(s.substr(0, at)), std::string(s.substr(at + sep.size())), true};
}

std::vector<std::string> SyncResult::Outstanding() const {
  // Created holds store paths such as "projects/kiv/review", while a diff names the node
  // "kiv/review", so the prefix is cut before the two are compared.
  std::set<std::string> created;
  for (const std::string& path : Created) {
    created.insert(path.starts_with("projects/") ? path.substr(std::string_view("projects/").size()) : path);
  }
  std::vector<std::string> out;
  for (const DiffEntry& d : Check.Diffs) {
    if (d.Class != kDrift && d.Class != kFileOnly) continue;
    // An entry without a field stands for a whole node and is settled by the node's creation.
    // Created stays empty until a run applies, so a dry run reports such nodes as outstanding.
    if (d.Field.empty()) {
      if (!created.contains(d.Node)) out.push_back(d.Node);
      continue;
    }
    // An update counts as settled only once written: a run that records without applying
    // leaves its proposed updates outstanding.
    if (Applied && std::find(Updated.begin(), Updated.end(), d.Key()) != Updated.end()) continue;
    out.push_back(d.Key());
  }
  return out;
}

std::string SyncResult::Report() const {
  std::string out;
  for (const std::string& r : Refusals) {
    if (!out.empty()) out += "\n\n";
    out += r;
  }
  return out;
}

namespace {

// The two classes a sync can settle; Outstanding tests for the same pair, so a change to one
// belongs in the other.
bool resolvable(const DiffEntry& d) { return d.Class == kDrift || d.Class == kFileOnly; }

// An empty field finds the whole-node entry. The pointer leads into check.Diffs and holds only
// while that vector is neither resized nor destroyed.
const DiffEntry* entryOf(const CheckResult& check, std::string_view node, std::string_view field) {
  for (const DiffEntry& d : check.Diffs) {
    if (d.Node == node && d.Field == field) return &d;
  }
  return nullptr;
}

// "kiv/review" gives "kiv"; a node without a slash is its own root, as substr then takes the whole
// string.
std::string rootOf(std::string_view node) { return std::string(node.substr(0, node.find('/'))); }

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Validates every argument before any pin is written, then pins per root in tree order.
Status recordKeepLocal(const Context& ctx, syncStore& st, const importRun& r, const std::vector<std::string>& args,
                       SyncResult& out) {
  // The keys that may be pinned. Whole-node entries stay out, since a pin names one field of a
  // node.
  std::set<std::string> open;
  for (const DiffEntry& d : out.Check.Diffs) {
    if (resolvable(d) && !d.Field.empty()) open.insert(d.Key());
  }
  std::map<std::string, std::vector<std::string>> by_root;
  for (const std::string& arg : args) {
    auto [node, field, found] = cutLast(arg, ".");
    if (!found || node.empty() || field.empty()) {
      return Fail(Errorf("--keep-local {}: want <node>.<field>, for example kiv/review.context_budget", Quote(arg)));
    }
    // A short name (test, lint, build, setup) pins the field it stands for.
    if (std::string canonical = db::CanonicalProjectField(field); !canonical.empty()) field = canonical;
    // Built from the canonical field name, so a short name and its full name give the same key and
    // the duplicate test below drops the second.
    std::string key = node + "." + field;
    if (!open.contains(key)) {
      return Fail(Errorf(
          "--keep-local {}.{}: the file sets no differing value for it: a pin keeps a difference the file and "
          "the install disagree on, and is refused for a field they agree on or one the file does not set",
          node, field));
    }
    if (contains(out.KeptLocal, key)) continue;
    out.KeptLocal.push_back(key);
    by_root[rootOf(node)].push_back(key);
  }
  // Going by Check.Roots rather than by the map gives the file's order of roots, and one store
  // call carries all pins of a root.
  for (const std::string& root : out.Check.Roots) {
    auto it = by_root.find(root);
    if (it == by_root.end() || !r.rows.contains(root)) continue;
    if (auto s = st.PinConfigKeepLocal(ctx, root, it->second); !s) return s;
  }
  // The comparison was made before these pins existed, so its entries are brought up to date here.
  // Clearing Update keeps collectUpdates from overwriting the pinned value, and the new class
  // takes the entry out of Outstanding.
  for (DiffEntry& d : out.Check.Diffs) {
    if (resolvable(d) && contains(out.KeptLocal, d.Key())) {
      d.Class = kPinnedLocal;
      d.Update = false;
    }
  }
  return Ok();
}

// Sets the flag of each named root that has a row and differs from want.
Status recordNotice(const Context& ctx, syncStore& st, const std::vector<std::string>& roots, bool want,
                    SyncResult& out) {
  for (const std::string& root : roots) {
    auto cur = st.ConfigSyncState(ctx, root);
    if (!cur) return Fail(cur.error());
    db::ConfigSyncRecord rec;
    // The record is read first and written back whole, so the other values stored for the root
    // survive the change of the flag. A root without a record starts from a fresh one that bears
    // only its name.
    if (*cur) {
      rec = std::move(**cur);
    } else {
      rec.Root = root;
    }
    // A root already in the wanted state is not written, and Notice stays empty when that holds
    // for every root.
    if (rec.NoticeOnly == want) continue;
    rec.NoticeOnly = want;
    if (auto s = st.SetConfigSync(ctx, rec); !s) return s;
    out.Notice = want ? "on" : "off";
  }
  return Ok();
}

Status recordRunProvenance(const Context& ctx, syncStore& st, const std::vector<std::string>& roots,
                           const SyncOptions& opts, std::string_view text, const SyncResult& out) {
  std::string blob = opts.SourceBlob.empty() ? blobHash(text) : opts.SourceBlob;
  // Computed once for the whole run: each root's record gets the same list, the same blob id and
  // the same time.
  const std::vector<std::string> outstanding = out.Outstanding();
  const int64_t now = db::ConfigSyncNow();
  for (const std::string& root : roots) {
    if (auto s = st.SetConfigSyncProvenance(ctx, root, opts.SourceCommit, blob, now, outstanding); !s) return s;
  }
  return Ok();
}

}  // namespace

Status importRun::planCreates(SyncResult& out) {
  // A run limited to named fields creates no nodes, so it skips the planning altogether.
  if (!syncFields.empty()) return Ok();
  std::vector<fragNode> missing;
  for (const fragNode& n : frag) {
    if (!rows.contains(n.path)) missing.push_back(n);
  }
  if (missing.empty()) return Ok();
  // The import's own checks run on a copy, so that narrowing the nodes to the missing ones leaves
  // this run's frag whole for collectUpdates. The result is cleared for the same reason, and
  // refScope still points at the full list, so references are checked against all nodes of the
  // file.
  importRun c = *this;
  c.frag = std::move(missing);
  c.res = ImportResult{};
  c.refScope = &frag;
  c.checkNodeKeys();
  c.planNodes();
  c.checkReferences();
  c.checkGuards();
  c.checkPlaceholders();
  c.summarize();
  // Nodes the install lacks cannot conflict; should one ever, the plan is refused with it.
  if (!c.res.Conflicts.empty()) {
    ImportResult conflicts;
    conflicts.Conflicts = c.res.Conflicts;
    out.Refusals.push_back(conflicts.Report());
  }
  out.Refusals.insert(out.Refusals.end(), c.res.Refusals.begin(), c.res.Refusals.end());
  out.Creates = c.res.Nodes;
  out.Summary.insert(out.Summary.end(), c.res.Summary.begin(), c.res.Summary.end());
  out.Warnings.insert(out.Warnings.end(), c.res.Warnings.begin(), c.res.Warnings.end());
  // The refusals are already in out, where Sync looks for them; the writes are prepared only for a
  // plan that passed.
  if (c.res.Refused()) return Ok();
  // Prepared without --apply too, so that a dry run meets what --apply would.
  auto rec = c.importWrites();
  if (!rec) return Fail(rec.error());
  if (opts.Apply) out.creates = std::move(*rec);
  return Ok();
}

Result<std::vector<db::ImportSet>> importRun::collectUpdates(SyncResult& out) const {
  std::vector<db::ImportSet> updates;
  for (const fragNode& n : frag) {
    auto row = rows.find(n.path);
    // Nodes without a row belong to planCreates; only nodes the install already has get field
    // updates.
    if (row == rows.end()) continue;
    for (const Field& f : n.node->Fields) {
      std::string name = db::CanonicalProjectField(f.Name);
      if (name.empty()) continue;
      const DiffEntry* d = entryOf(out.Check, n.path, name);
      // The comparison decides what is updated: a field that agrees, is pinned or is not marked
      // for update is passed over. The last test keeps a field given under two names from being
      // written twice; the first one in the file wins.
      if (d == nullptr || !d->Update || contains(out.Updated, d->Key())) continue;
      auto eff = effectiveValue("projects", f.Name, f.Value);
      if (!eff) return Fail(WrapText(fmt::format("{}: {}", n.addr, eff.error().message()), eff.error()));
      Value v = std::move(*eff);
      if (name == "env" && v.kind == ValueMap) {
        // An entry the file leaves to an unanswered placeholder keeps the install's own value.
        std::vector<MapEntry> entries;
        // With A="1" and B left to a placeholder in the file, and B="x" in the install, the
        // written map is A="1", B="x". If the install has no B either, the entry is dropped.
        for (MapEntry& e : v.m) {
          if (e.Value.kind != ValueRef) {
            entries.push_back(std::move(e));
            continue;
          }
          const auto& env = row->second.Env;
          if (!env) continue;
          if (auto it = env->find(e.Name); it != env->end()) entries.push_back({e.Name, Str(it->second)});
        }
        v.m = std::move(entries);
      }
      auto text = setFieldString(name, v);
      if (!text) return Fail(WrapText(fmt::format("{}: {}", n.addr, text.error().message()), text.error()));
      updates.push_back({n.path, name, std::move(*text)});
      // Updated is filled at planning time, in a dry run too; Applied tells whether these keys
      // were written.
      out.Updated.push_back(d->Key());
    }
  }
  return updates;
}

std::vector<PlanSummaryGroup> updateSummary(const CheckResult& check, const std::vector<std::string>& updated) {
  const auto& table = summaryGroups();
  std::vector<PlanSummaryGroup> groups;
  // One group per table row, in the same order, so an index into the table is also an index into
  // groups. Empty groups may be erased only after all lines are placed.
  for (const summaryGroup& g : table) groups.push_back({g.Group, {}});
  for (const std::string& key : updated) {
    auto [node, field, found] = cutLast(key, ".");
    if (!found) continue;
    const DiffEntry* d = entryOf(check, node, field);
    if (d == nullptr) continue;
    // A field that no group lists falls to the last one, which requires a table with at least one
    // row.
    size_t at = table.size() - 1;
    for (size_t i = 0; i < table.size(); ++i) {
      if (contains(table[i].Fields, field)) {
        at = i;
        break;
      }
    }
    groups[at].Lines.push_back({"projects/" + node, field, d->File});
  }
  std::erase_if(groups, [](const PlanSummaryGroup& g) { return g.Lines.empty(); });
  return groups;
}

Result<SyncResult> Sync(const Context& ctx, syncStore& st, std::string_view text, const SyncOptions& opts) {
  auto doc = Parse(text);
  if (!doc) return Fail(doc.error());
  importRun r;
  r.ctx = ctx;
  r.st = &st;
  r.doc = std::move(*doc);
  r.opts.Set = opts.Set;
  r.opts.Apply = opts.Apply;
  r.answers = opts.Set;
  r.syncFields = opts.Fields;
  // The rows must be loaded before the comparison and are not read again, so later tests against
  // r.rows tell how the install stood before this run.
  if (auto s = r.loadCompareRows(); !s) return Fail(s.error());
  if (auto s = validateAnswers(r.doc, opts.Set); !s) return Fail(s.error());
  SyncResult out;
  out.Check = r.driftAgainst();
  out.Warnings = out.Check.Warnings;

  // Pins are written even without Apply, and they stay when the planning below ends in a refusal.
  if (!opts.KeepLocal.empty()) {
    if (auto s = recordKeepLocal(ctx, st, r, opts.KeepLocal, out); !s) return Fail(s.error());
  }
  if (auto s = r.planCreates(out); !s) return Fail(s.error());
  if (out.Refused()) return out;
  auto updates = r.collectUpdates(out);
  if (!updates) return Fail(updates.error());
  auto groups = updateSummary(out.Check, out.Updated);
  out.Summary.insert(out.Summary.end(), groups.begin(), groups.end());

  // The flag, pin and provenance records hang off a root project: a root the install lacks
  // gets them only once this run has created it.
  std::vector<std::string> present, created_roots;
  for (const std::string& root : out.Check.Roots) {
    if (r.rows.contains(root)) present.push_back(root);
  }
  if (opts.Notice) {
    if (auto s = recordNotice(ctx, st, present, *opts.Notice, out); !s) return Fail(s.error());
    if (!opts.Apply) {
      for (const std::string& root : out.Check.Roots) {
        if (!contains(present, root)) out.NoticeWaits.push_back(root);
      }
    }
  }
  // Creates and updates go to the store in one call. Applied is set only after it succeeds,
  // because Outstanding trusts that flag to count the updates as settled.
  if (opts.Apply) {
    auto created = st.SyncConfig(ctx, out.creates, *updates);
    if (!created) return Fail(created.error());
    out.Created.insert(out.Created.end(), created->begin(), created->end());
    out.Applied = true;
    for (const std::string& root : out.Check.Roots) {
      // Both tests are needed: the root had no row at the start, and the store reports it as
      // created now.
      if (!r.rows.contains(root) && contains(out.Created, "projects/" + root)) created_roots.push_back(root);
    }
    if (opts.Notice) {
      if (auto s = recordNotice(ctx, st, created_roots, *opts.Notice, out); !s) return Fail(s.error());
    }
  }
  // A dry run leaves provenance only when it names a source commit. This step follows the writes
  // so that the outstanding list reflects them.
  if (out.Applied || !opts.SourceCommit.empty()) {
    std::vector<std::string> roots;
    for (const std::string& root : out.Check.Roots) {
      if (contains(present, root) || contains(created_roots, root)) roots.push_back(root);
    }
    if (auto s = recordRunProvenance(ctx, st, roots, opts, text, out); !s) return Fail(s.error());
  }
  return out;
}

}  // namespace kiv::config
