// The elision engine's per-session memory, kept on the store handle and lost at restart. The
// engine fills these records in; until then they carry nothing.
#pragma once

namespace kiv::db {

struct ElideNoopMemo {};
struct ElideRentClock {};
struct ElideCostEntry {};

}  // namespace kiv::db
