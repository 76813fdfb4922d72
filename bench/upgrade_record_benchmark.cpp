// upgrade_record beside the floor it cannot beat: copying a whole record with memcpy.

#include <benchmark/benchmark.h>

#include <cstring>

#include "records/upgrade_record.h"

namespace {

// Every text of the legacy record in use, table entries of all lengths, stale filler behind.
records::LegacyRecord full_legacy_record() {
  records::LegacyRecord legacy;
  for (std::size_t i = 0; i < records::LegacyRecord::size; ++i) {
    legacy.raw()[i] = static_cast<std::uint8_t>('a' + i % 26);
  }
  legacy.raw()[0] = 60;
  legacy.raw()[82] = 12;
  for (std::size_t k = 0; k < 24; ++k) {
    legacy.raw()[95 + 256 * k] = static_cast<std::uint8_t>(k * 11);
  }
  legacy.raw()[6239] = 20;
  return legacy;
}

void upgrade(benchmark::State& state) {
  const records::LegacyRecord legacy = full_legacy_record();
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop idiom
    benchmark::DoNotOptimize(&legacy);
    records::DataRecord data = records::upgrade_record(legacy);
    benchmark::DoNotOptimize(&data);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(upgrade);

void memcpy_of_a_record(benchmark::State& state) {
  const records::LegacyRecord legacy = full_legacy_record();
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop idiom
    records::DataRecord data;
    benchmark::DoNotOptimize(&legacy);
    std::memcpy(data.raw().data(), legacy.raw().data(), records::DataRecord::size);
    benchmark::DoNotOptimize(&data);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(memcpy_of_a_record);

}  // namespace

BENCHMARK_MAIN();
