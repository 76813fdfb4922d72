#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include "records/upgrade_record.h"

// Expected bytes are worked out from the record tables with the offsets written out by hand,
// so a wrong offset in a layout cannot hide behind the same offset in a test.

namespace {

using records::DataRecord;
using records::LegacyRecord;

std::uint8_t pattern(std::size_t offset) { return static_cast<std::uint8_t>(offset * 7 + 3); }

std::string bytes_of(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

TEST(Assign, CutsTheTextToTheCapacityAndWritesNothingElse) {
  struct Case {
    std::string_view name;
    std::uint8_t source_length;
    std::uint8_t expected_length;
  };
  // The source is a capacity-255 field full of pattern bytes; the destination is the short
  // text of a record whose every byte is 0xEE, so any stray write shows.
  for (const Case& c : {Case{"empty", 0, 0}, Case{"shorter", 5, 5}, Case{"exact", 12, 12},
                        Case{"longer", 40, 12}, Case{"damaged length", 200, 12}}) {
    SCOPED_TRACE(c.name);
    LegacyRecord source;
    std::ranges::fill(source.raw(), 0);
    for (std::size_t i = 0; i < 256; ++i) {
      source.raw()[95 + i] = pattern(i);
    }
    source.raw()[95] = c.source_length;
    DataRecord destination;
    std::ranges::fill(destination.raw(), 0xEE);

    assign(destination[records::data_layout::short_text],
           source[records::legacy_layout::text_table.entry(1)]);

    std::array<std::uint8_t, DataRecord::size> expected{};
    std::ranges::fill(expected, 0xEE);
    expected[49] = c.expected_length;
    for (std::size_t i = 1; i <= c.expected_length; ++i) {
      expected[49 + i] = pattern(i);
    }
    EXPECT_EQ(bytes_of(destination.raw()), bytes_of(expected));
  }
}

TEST(Assign, CapacityTwoFiftyFiveTakesEveryLength) {
  for (int length = 0; length <= 255; ++length) {
    LegacyRecord source;
    source.raw()[95] = static_cast<std::uint8_t>(length);
    DataRecord destination;
    assign(destination[records::data_layout::text_table.entry(1)],
           source[records::legacy_layout::text_table.entry(1)]);
    ASSERT_EQ(destination.raw()[62], length);
  }
}

TEST(Assign, LiteralsFillTheAddedTexts) {
  DataRecord data;
  assign(data[records::data_layout::added_text_1], "DOZIZ");
  assign(data[records::data_layout::added_text_2], "NEWUSER.ASW");
  EXPECT_EQ(bytes_of(data.raw().subspan(6227, 7)), std::string("\5DOZIZ\0", 7));
  EXPECT_EQ(bytes_of(data.raw().subspan(6234, 13)), std::string("\13NEWUSER.ASW\0", 13));
}

std::array<std::uint8_t, DataRecord::size> fixed_bytes_only() {
  std::array<std::uint8_t, DataRecord::size> expected{};
  expected[37] = 'A';
  expected[39] = 'C';
  expected[46] = 1;
  const std::string_view added_1 = "\5DOZIZ";
  const std::string_view added_2 = "\13NEWUSER.ASW";
  std::ranges::copy(added_1, expected.begin() + 6227);
  std::ranges::copy(added_2, expected.begin() + 6234);
  return expected;
}

TEST(UpgradeRecord, AllZeroLegacyGivesOnlyTheFixedBytes) {
  EXPECT_EQ(bytes_of(records::upgrade_record(LegacyRecord{}).raw()), bytes_of(fixed_bytes_only()));
}

// Every legacy byte set, the texts with lengths that must be cut (leading 60 > 36, short
// 200 > 12, closing 21 > 20) and table entries of different lengths, so that dropped
// bytes, stale filler and a swapped entry would all show.
LegacyRecord full_legacy() {
  LegacyRecord legacy;
  for (std::size_t i = 0; i < LegacyRecord::size; ++i) {
    legacy.raw()[i] = pattern(i);
  }
  legacy.raw()[0] = 60;
  legacy.raw()[82] = 200;
  for (std::size_t k = 1; k <= 24; ++k) {
    legacy.raw()[95 + 256 * (k - 1)] = static_cast<std::uint8_t>(k == 24 ? 255 : k * 9);
  }
  legacy.raw()[6239] = 21;
  return legacy;
}

TEST(UpgradeRecord, CarriesTextsAndBytesToTheirNewPlaces) {
  const LegacyRecord legacy = full_legacy();
  const auto from = legacy.raw();
  auto expected = fixed_bytes_only();
  auto copy_text = [&](std::size_t to, std::size_t source, std::size_t length) {
    expected[to] = static_cast<std::uint8_t>(length);
    std::copy_n(from.begin() + static_cast<std::ptrdiff_t>(source + 1), length,
                expected.begin() + static_cast<std::ptrdiff_t>(to + 1));
  };
  copy_text(0, 0, 36);
  expected[38] = from[74];
  expected[41] = from[75];
  expected[42] = from[76];
  expected[43] = from[77];
  expected[47] = from[80];
  expected[48] = from[81];
  copy_text(49, 82, 12);
  for (std::size_t k = 1; k <= 24; ++k) {
    copy_text(62 + 256 * (k - 1), 95 + 256 * (k - 1), k == 24 ? 255 : k * 9);
  }
  copy_text(6206, 6239, 20);

  EXPECT_EQ(bytes_of(records::upgrade_record(legacy).raw()), bytes_of(expected));
}

TEST(UpgradeRecord, DroppedLegacyBytesChangeNothing) {
  const DataRecord reference = records::upgrade_record(full_legacy());
  for (const std::size_t offset : {37, 50, 73, 78, 79}) {
    for (const std::uint8_t value : {0x00, 0x5A, 0xFF}) {
      LegacyRecord legacy = full_legacy();
      legacy.raw()[offset] = value;
      EXPECT_EQ(records::upgrade_record(legacy), reference) << "legacy byte " << offset;
    }
  }
}

TEST(Recognition, TheSixFixedBytesAloneMarkAnUpgradedRecord) {
  // The upgrade of a full record, its added texts rewritten by the application and bytes
  // appended: still upgraded.
  LegacyRecord image;
  const DataRecord upgrade = records::upgrade_record(full_legacy());
  std::ranges::copy(upgrade.raw(), image.raw().begin());
  std::ranges::copy(std::string_view("\3ABC\0\0\0\7RENAMED"), image.raw().begin() + 6227);
  std::ranges::fill(image.raw().subspan(DataRecord::size), 0x5A);
  EXPECT_TRUE(records::starts_with_upgraded_record(image));
  // No added texts at all, and nothing else: the fixed bytes decide.
  LegacyRecord fixed_only;
  fixed_only.raw()[37] = 'A';
  fixed_only.raw()[39] = 'C';
  fixed_only.raw()[46] = 1;
  EXPECT_TRUE(records::starts_with_upgraded_record(fixed_only));

  // Any one of the six bytes changed, and it is not.
  struct Case {
    std::size_t offset;
    std::uint8_t value;
  };
  for (const Case& c : {Case{37, 'a'}, Case{37, 0}, Case{39, 'c'}, Case{40, ' '}, Case{44, 1},
                        Case{45, 0xFF}, Case{46, 0}, Case{46, 2}}) {
    LegacyRecord changed = image;
    changed.raw()[c.offset] = c.value;
    EXPECT_FALSE(records::starts_with_upgraded_record(changed)) << "offset " << c.offset;
  }
}

// Legacy records that the programs would take for upgraded ones, out of count drawn with
// make_leading (the leading span is where the six bytes fall; the rest is random bytes).
template <typename MakeLeading>
int taken_for_upgraded(int count, MakeLeading make_leading) {
  std::mt19937_64 random(20261225);
  static LegacyRecord legacy;  // large for the stack
  int taken = 0;
  for (int i = 0; i < count; ++i) {
    for (std::size_t offset = 74; offset < 160; ++offset) {
      legacy.raw()[offset] = static_cast<std::uint8_t>(random());
    }
    make_leading(random, legacy.raw().first<74>());
    taken += records::starts_with_upgraded_record(legacy) ? 1 : 0;
  }
  return taken;
}

TEST(Recognition, RandomLegacyRecordsAreNotTakenForUpgradedOnes) {
  // Uniformly random bytes match the six with a chance of 1 in 2^48; a leading text of
  // printable characters never does: a text that reaches offset 40 puts no 0 there, and one
  // that ends before offset 37 leaves filler, which must hold "A", "C", 0, 0, 0 and 1.
  constexpr int count = 200'000;
  EXPECT_EQ(taken_for_upgraded(count,
                               [](std::mt19937_64& random, std::span<std::uint8_t, 74> span) {
                                 for (auto& byte : span) {
                                   byte = static_cast<std::uint8_t>(random());
                                 }
                               }),
            0);
  for (const int filler : {0x00, int{'#'}, -1}) {  // zero, stale text, random bytes
    SCOPED_TRACE(filler);
    EXPECT_EQ(
        taken_for_upgraded(count,
                           [filler](std::mt19937_64& random, std::span<std::uint8_t, 74> span) {
                             const auto length = static_cast<std::uint8_t>(random() % 74);
                             span[0] = length;
                             for (std::size_t i = 1; i < span.size(); ++i) {
                               const auto drawn = static_cast<std::uint8_t>(random());
                               span[i] = i <= length  ? static_cast<std::uint8_t>(' ' + drawn % 95)
                                         : filler < 0 ? drawn
                                                      : static_cast<std::uint8_t>(filler);
                             }
                           }),
        0);
  }
}

}  // namespace
