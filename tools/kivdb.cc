// kivdb: poke a kiv-agent database from the shell while developing.
//
//   kivdb open PATH                 open read-write (creating and migrating), list the tables
//   kivdb query PATH SQL [ARG...]   run a query through a read-only handle, rows tab-separated
//   kivdb exec PATH SQL [ARG...]    run a statement through a read-write handle
//   kivdb watch PATH                read statements from stdin, one a line, run each and print
//                                   what the change feed reports after its commit
//   kivdb render NAME [JSON]        render a prompt template with a JSON object as its record
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "db/core/db.h"
#include "prompt/prompt.h"

namespace {

using kiv::Context;
using kiv::db::DB;

int Usage() {
  std::fprintf(stderr,
               "usage: kivdb open PATH | query PATH SQL [ARG...] | exec PATH SQL [ARG...] | watch PATH | "
               "render NAME [JSON]\n");
  return 2;
}

int Die(const kiv::Error& e) {
  std::fprintf(stderr, "kivdb: %s\n", e.message().c_str());
  return 1;
}

std::vector<kiv::db::Arg> Args(int argc, char** argv, int from) {
  std::vector<kiv::db::Arg> out;
  for (int i = from; i < argc; ++i) out.emplace_back(std::string(argv[i]));
  return out;
}

int PrintRows(kiv::db::Rows& rows) {
  size_t n = rows.Columns().size();
  std::vector<std::optional<std::string>> row(n);
  std::vector<kiv::db::ScanDest> dests;
  for (auto& cell : row) dests.emplace_back(&cell);
  while (rows.Next()) {
    if (auto st = rows.ScanSpan(dests); !st) return Die(st.error());
    for (size_t i = 0; i < n; ++i) std::printf("%s%s", i ? "\t" : "", row[i] ? row[i]->c_str() : "NULL");
    std::printf("\n");
  }
  if (auto st = rows.Err(); !st) return Die(st.error());
  return 0;
}

kiv::prompt::Value FromJSON(const kiv::json::Value& j) {
  using kiv::prompt::Value;
  if (j.is_boolean()) return Value(j.get<bool>());
  if (j.is_number_integer()) return Value(j.get<int64_t>());
  if (j.is_string()) return Value(j.get<std::string>());
  if (j.is_array()) {
    Value::List l;
    for (const auto& e : j) l.push_back(FromJSON(e));
    return Value(std::move(l));
  }
  if (j.is_object()) {
    Value::Record r;
    for (const auto& [k, v] : j.items()) r.push_back({k, FromJSON(v)});
    return Value(std::move(r));
  }
  return Value();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  std::string cmd = argv[1];
  auto ctx = Context::Background();
  if (cmd == "open") {
    auto db = DB::Open(argv[2]);
    if (!db) return Die(db.error());
    auto tables = (*db)->Tables(ctx);
    if (!tables) return Die(tables.error());
    for (const auto& t : *tables) std::printf("%s\n", t.c_str());
    return 0;
  }
  if (cmd == "query" && argc >= 4) {
    auto db = DB::OpenReadOnly(argv[2]);
    if (!db) return Die(db.error());
    auto args = Args(argc, argv, 4);
    auto rows = (*db)->conn().QueryArgs(ctx, argv[3], args);
    if (!rows) return Die(rows.error());
    return PrintRows(*rows);
  }
  if (cmd == "exec" && argc >= 4) {
    auto db = DB::Open(argv[2]);
    if (!db) return Die(db.error());
    auto args = Args(argc, argv, 4);
    auto r = (*db)->conn().ExecArgs(ctx, argv[3], args);
    if (!r) return Die(r.error());
    std::printf("rows affected: %lld, last insert id: %lld\n", static_cast<long long>(r->rows_affected),
                static_cast<long long>(r->last_insert_id));
    return 0;
  }
  if (cmd == "watch") {
    auto db = DB::Open(argv[2]);
    if (!db) return Die(db.error());
    auto feed = (*db)->SubscribeChanges();
    uint64_t gen = feed->Gen();
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.empty()) continue;
      if (auto r = (*db)->Exec(ctx, line); !r) {
        std::fprintf(stderr, "error: %s\n", r.error().message().c_str());
        continue;
      }
      auto [quick, cancel] = Context::WithTimeout(ctx, std::chrono::milliseconds(1));
      if (auto u = feed->Wait(quick, gen)) {
        gen = u->gen;
        std::printf("gen %llu:", static_cast<unsigned long long>(gen));
        for (const auto& t : u->tables) std::printf(" %s", t.c_str());
        std::printf("\n");
      }
    }
    return 0;
  }
  if (cmd == "render") {
    kiv::json::Value data = kiv::json::Value::object();
    if (argc >= 4) {
      auto parsed = kiv::json::Parse(argv[3]);
      if (!parsed) return Die(parsed.error());
      data = *parsed;
    }
    std::fputs(kiv::prompt::render(argv[2], FromJSON(data)).c_str(), stdout);
    std::fputs("\n", stdout);
    return 0;
  }
  return Usage();
}
