#pragma once

#include "records/data_record.h"
#include "records/legacy_record.h"

namespace records {

// Builds the version 2.4 record from a version 1.9 to 2.3 one. Every byte pattern is accepted.
DataRecord upgrade_record(const LegacyRecord& legacy);
// The same, made in an image the caller holds, which need not be fresh: a caller with little
// stack keeps its images elsewhere.
void upgrade_record(const LegacyRecord& legacy, DataRecord& data);

// True when data carries what upgrade_record writes into every record whatever its source:
// the fixed bytes and the added texts.
bool is_upgraded(const DataRecord& data);

// The first DataRecord::size bytes of image, read as the version 2.4 record.
DataRecord data_record_at_start(const LegacyRecord& image);

// True when the first DataRecord::size bytes of image hold an upgraded record: a data file
// that the application grew after its upgrade, which must not be upgraded again.
bool starts_with_upgraded_record(const LegacyRecord& image);

}  // namespace records
