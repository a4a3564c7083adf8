// The record of what a family that only reads and writes the store is given.
#pragma once

namespace kiv::db {
class DB;
}
namespace kiv::agent {
class Service;
}

namespace kiv::rpc {

// What the families that only read and write the store use of the server ("catalog.",
// "credential.").
struct StoreFamily {
  db::DB* db;
  agent::Service* agent;
};

}  // namespace kiv::rpc
