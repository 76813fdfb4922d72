// duradud-show --verify on any two files: the input's first byte picks the options, the next
// two the length of the backup, then come the backup's bytes and the data file's. With the
// options' upgrade bit, the data file is the upgrade of the backup instead, which --verify must
// find exact, or, with one byte changed, not. Whatever the files, it ends with 0 or 1 and
// writes nothing that could control a terminal.

#include <algorithm>

#include "records/upgrade_record.h"
#include "show/fuzz_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  if (input.size() < 3) {
    return 0;
  }
  const std::uint8_t options = input[0];
  const std::size_t backup_length =
      std::min<std::size_t>(input[1] | (std::size_t{input[2]} << 8U), input.size() - 3);
  const auto backup = input.subspan(3, backup_length);
  const auto rest = input.subspan(3 + backup_length);
  show_fuzz::put("DURADUD.OLD", backup);

  const bool json = (options & 1U) != 0;
  const bool upgrade = (options & 2U) != 0 && backup.size() >= records::LegacyRecord::size;
  if (upgrade) {
    records::LegacyRecord legacy;
    std::ranges::copy(backup.first(records::LegacyRecord::size), legacy.raw().begin());
    records::DataRecord upgraded = records::upgrade_record(legacy);
    // The rest's first two bytes, if any, say which byte of the upgrade to change.
    const bool changed = rest.size() >= 2;
    if (changed) {
      upgraded.raw()[(rest[0] | (std::size_t{rest[1]} << 8U)) % records::DataRecord::size] ^= 0xA5;
    }
    show_fuzz::put("DURADUD.DAT", upgraded.raw());
    const auto output =
        show_fuzz::run({"--verify", json ? "--json" : "--", show_fuzz::directory()});
    show_fuzz::check(output, json);
    show_fuzz::require(output.status == (changed ? 1 : 0));
  } else {
    show_fuzz::put("DURADUD.DAT", rest);
    show_fuzz::check(show_fuzz::run({"--verify", json ? "--json" : "--", show_fuzz::directory()}),
                     json);
  }
  show_fuzz::remove("DURADUD.DAT");
  show_fuzz::remove("DURADUD.OLD");
  return 0;
}
