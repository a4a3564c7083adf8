#pragma once
// The harnesses linked into the replaying executable, by name (the table is generated).
#include <cstddef>
#include <cstdint>
#include <span>

struct ReplayHarness {
  const char* name;
  int (*run)(const uint8_t* data, size_t size);
};

std::span<const ReplayHarness> ReplayHarnesses();
