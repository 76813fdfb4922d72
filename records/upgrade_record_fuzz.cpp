// Feeds arbitrary legacy images to upgrade_record and checks what must hold for any of them.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "records/upgrade_record.h"

namespace {

using records::DataRecord;
using records::LegacyRecord;
namespace to = records::data_layout;
namespace from = records::legacy_layout;

// Unlike assert, this still fires when NDEBUG is defined, and libFuzzer treats the abort as a
// crash and keeps the input.
void require(bool condition) {
  if (!condition) {
    std::abort();
  }
}

// Checks every byte of the result against its source and marks the bytes that hold something;
// whatever is left unmarked must be zero.
class Checker {
 public:
  explicit Checker(const DataRecord& result) : result_(result) {}

  void byte(records::ByteField<DataRecord> field, std::uint8_t expected) {
    require(result_[field] == expected);
    // at() throws if a layout offset lies outside the record, which also ends the run.
    held_.at(field.offset) = true;
  }

  template <std::size_t Capacity, typename Source>
  void text(records::TextField<DataRecord, Capacity> field, const Source& source) {
    const auto text = result_[field];
    require(text.length() <= Capacity);
    // A source longer than the field must be cut to the capacity and a shorter one kept whole: 12
    // bytes into a capacity of 8 must give length 8.
    require(text.length() == std::min<std::size_t>(source.size(), Capacity));
    for (std::size_t i = 0; i < text.length(); ++i) {
      require(text.text()[i] == static_cast<std::uint8_t>(source[i]));
    }
    // The extra one is the length byte, which sits at the field's offset ahead of the text, so a
    // 5-byte text marks 6 bytes. The unused tail stays unmarked and so must be zero.
    std::fill_n(held_.begin() + static_cast<std::ptrdiff_t>(field.offset), text.length() + 1, true);
  }

  void rest_is_zero() const {
    for (std::size_t i = 0; i < DataRecord::size; ++i) {
      require(held_.at(i) || result_.raw()[i] == 0);
    }
  }

 private:
  // Held by reference, so the record must outlive the checker.
  const DataRecord& result_;
  std::array<bool, DataRecord::size> held_{};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  LegacyRecord legacy;
  // Input past the record's size is ignored, and a shorter input sets just the front of the image.
  std::copy_n(data, std::min(size, LegacyRecord::size), legacy.raw().begin());
  const DataRecord result = records::upgrade_record(legacy);
  // Converting the same image twice must give equal records, which catches a result that depends
  // on leftover memory.
  require(records::upgrade_record(legacy) == result);

  Checker check(result);
  check.text(to::leading_text, legacy[from::leading_text].text());
  check.byte(to::fixed_byte_37, 'A');
  check.byte(to::carried_byte_1, legacy[from::carried_byte_1]);
  check.byte(to::fixed_byte_39, 'C');
  check.byte(to::fixed_byte_40, 0);
  check.byte(to::carried_byte_2, legacy[from::carried_byte_2]);
  check.byte(to::carried_byte_3, legacy[from::carried_byte_3]);
  check.byte(to::carried_byte_4, legacy[from::carried_byte_4]);
  check.byte(to::fixed_byte_44, 0);
  check.byte(to::fixed_byte_45, 0);
  check.byte(to::fixed_byte_46, 1);
  check.byte(to::carried_byte_5, legacy[from::carried_byte_5]);
  check.byte(to::carried_byte_6, legacy[from::carried_byte_6]);
  check.text(to::short_text, legacy[from::short_text].text());
  for (std::size_t entry = 1; entry <= to::text_table.count(); ++entry) {
    check.text(to::text_table.entry(entry), legacy[from::text_table.entry(entry)].text());
  }
  check.text(to::closing_text, legacy[from::closing_text].text());
  // The two texts are spelled out again because the constants in upgrade_record.cpp are local to
  // it; a change there needs the same change here.
  check.text(to::added_text_1, std::string_view("DOZIZ"));
  check.text(to::added_text_2, std::string_view("NEWUSER.ASW"));
  // This has to run after every other check, since it relies on their marks. A field written by
  // upgrade_record but not checked above aborts here once it holds a nonzero byte.
  check.rest_is_zero();
  return 0;
}
