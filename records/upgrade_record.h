#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "records/data_record.h"
#include "records/legacy_record.h"

namespace records {

// Builds the version 2.4 record from a version 1.9 to 2.3 one. Every byte pattern is accepted.
DataRecord upgrade_record(const LegacyRecord& legacy);
// The same, made in an image the caller holds, which need not be fresh: a caller with little
// stack keeps its images elsewhere.
void upgrade_record(const LegacyRecord& legacy, DataRecord& data);

// The first DataRecord::size bytes of image, read as the version 2.4 record.
DataRecord data_record_at_start(const LegacyRecord& image);

// True when data carries the six fixed bytes that upgrade_record writes into every record
// whatever its source (offsets 37, 39, 40, 44, 45 and 46). The added texts are not looked at:
// the application may rewrite them, and grow the file, once it runs on the upgrade.
bool is_upgraded(const DataRecord& data);

// True when the first DataRecord::size bytes of image hold an upgraded record: a data file
// that the application grew after its upgrade, which must not be upgraded again.
bool starts_with_upgraded_record(const LegacyRecord& image);

// What the start of a file holds, told once for the run, its look at the files and
// duradud-show alike. The legacy layout carries no mark of its own: a file long enough for it
// is taken for a legacy record unless it starts an upgraded record, or a length byte claims
// more than its field holds, which no version writes (then it is no record of either layout,
// and the run refuses it as the operator's to look at).
enum class RecordKind : std::uint8_t { legacy, upgraded, too_short, overlong_text };
struct Classified {
  RecordKind kind;
  std::optional<OverlongText> overlong;  // for overlong_text: the first such field
};
// start holds the first count bytes of the file.
Classified classify_record(const LegacyRecord& start, std::size_t count);

}  // namespace records
