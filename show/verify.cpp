#include "show/verify.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <string_view>
#include <tuple>

#include "core/files.h"
#include "show/data_file.h"
#include "show/fields.h"
#include "show/messages.h"
#include "system/files/reading.h"

namespace show {
namespace {

using records::DataRecord;

// Prints each field in which the record found differs from the upgrade, as a line of text or
// as a JSON object, the upgrade's value beside the one found.
class Differences {
 public:
  Differences(const DataRecord& upgrade, const Contents& found, bool json)
      : upgrade_(upgrade),
        found_(records::data_record_at_start(found.start)),
        found_count_(found.count),
        json_(json) {}

  bool any() const { return any_; }

  void size(std::uint64_t found) {
    if (found == DataRecord::size) {
      return;
    }
    begin("size");
    std::printf(json_ ? "%zu, \"found\": %" PRIu64 "}" : "%zu | %" PRIu64 " bytes\n",
                DataRecord::size, found);
  }

  void check(records::ByteField<DataRecord> field) {
    if (!differs(field.extent())) {
      return;
    }
    begin(field.name);
    std::printf(json_ ? "%u, \"found\": " : "%u | ", upgrade_[field]);
    if (!present(field.extent())) {
      return past_the_end();
    }
    std::printf(json_ ? "%u}" : "%u\n", found_[field]);
  }

  template <std::size_t Capacity>
  void check(records::TextField<DataRecord, Capacity> field, std::string_view name) {
    if (!differs(field.extent())) {
      return;
    }
    begin(name);
    const auto expected = upgrade_[field];
    const auto found = found_[field];
    json_ ? put_json_text_value(expected) : put_text_value(expected);
    std::printf(json_ ? ", \"found\": " : " | ");
    if (!present(field.extent())) {
      return past_the_end();
    }
    json_ ? put_json_text_value(found) : put_text_value(found);
    // The same text may still differ in the bytes after it, which belong to no text.
    const bool same_text =
        expected.length() == found.length() && std::ranges::equal(expected.text(), found.text());
    if (json_) {
      std::printf(same_text ? ", \"filler_differs\": true}" : "}");
    } else {
      std::printf(same_text ? " (other bytes after the text)\n" : "\n");
    }
  }

  template <std::size_t Capacity>
  void check(records::TextField<DataRecord, Capacity> field) {
    check(field, field.name);
  }

  template <std::size_t Count, std::size_t Capacity>
  void check(const records::TextTable<DataRecord, Count, Capacity>& table) {
    for (std::size_t entry = 1; entry <= Count; ++entry) {
      std::array<char, 64> label{};
      std::snprintf(label.data(), label.size(), "%.*s %zu", static_cast<int>(table.name.size()),
                    table.name.data(), entry);
      check(table.entry(entry), label.data());
    }
  }

 private:
  bool present(records::Extent extent) const { return extent.offset + extent.size <= found_count_; }

  bool differs(records::Extent extent) const {
    const auto expected = upgrade_.raw().subspan(extent.offset, extent.size);
    return !present(extent) ||
           !std::ranges::equal(expected, found_.raw().subspan(extent.offset, extent.size));
  }

  void begin(std::string_view name) {
    if (json_) {
      std::printf(any_ ? ",\n    {\"field\": " : "\n    {\"field\": ");
      put_json_key(name);
      std::printf(", \"upgrade\": ");
    } else {
      put_label(name);
    }
    any_ = true;
  }

  void past_the_end() const { std::printf(json_ ? "null}" : "(past the end of the file)\n"); }

  const DataRecord& upgrade_;
  const DataRecord found_;
  std::size_t found_count_;
  bool json_;
  bool any_ = false;
};

// A file of the directory as the user named it: DIR/NAME, or NAME in the current directory.
// A longer DIR than the system takes never got this far: changing into it failed first.
class ShownName {
 public:
  ShownName(const char* directory, const platform::FileName& name) {
    if (directory != nullptr) {
      append(directory);
      if (length_ > 0 && text_[length_ - 1] != '/') {
        append("/");
      }
    }
    append(name.c_str());
  }
  const char* c_str() const { return text_.data(); }

 private:
  void append(std::string_view part) {
    length_ += part.copy(text_.data() + length_, text_.size() - 1 - length_);
  }

  // The longest path the system takes, and a name.
  std::array<char, 4096 + 256> text_{};
  std::size_t length_ = 0;
};

// Reads a file that the upgrade would use, or says why it cannot.
std::optional<Contents> read_found(const platform::FileName& name, const ShownName& shown) {
  auto read = read_data_file(name.c_str(), Source::found);
  if (read.is_error()) {
    fail(shown.c_str(), read.error());
    return std::nullopt;
  }
  const Read found = read.release_value();
  if (!found.contents) {
    fail(shown.c_str(), "%s", found.instead);
  }
  return found.contents;
}

}  // namespace

int verify(const char* directory, bool json) {
  if (directory != nullptr) {
    if (const auto moved = platform::change_directory(directory); moved.is_error()) {
      return fail(directory, moved.error());
    }
  }
  const platform::FileName data_name = platform::look_up("DURADUD.DAT").spelling;
  const platform::FileName backup_name = platform::look_up("DURADUD.OLD").spelling;
  // Both are read whatever the first gives, so that every file that is missing is named.
  const auto backup = read_found(backup_name, ShownName(directory, backup_name));
  const auto data = read_found(data_name, ShownName(directory, data_name));
  if (!backup || !data) {
    return failed;
  }
  const Contents& legacy = *backup;
  if (legacy.count < records::LegacyRecord::size) {
    return fail(ShownName(directory, backup_name).c_str(),
                "%" PRIu64 " bytes, too short for a legacy record (%u bytes)", legacy.size,
                unsigned{records::LegacyRecord::size});
  }
  const Contents& found = *data;

  const DataRecord upgrade = records::upgrade_record(legacy.start);
  Differences differences(upgrade, found, json);
  if (json) {
    std::printf("{\n  \"data_file\": ");
    put_json_string(data_name.c_str());
    std::printf(",\n  \"backup\": ");
    put_json_string(backup_name.c_str());
    std::printf(",\n  \"differences\": [");
  } else {
    // The verdict comes first; the differences follow it.
    const bool exact =
        found.size == DataRecord::size &&
        std::ranges::equal(upgrade.raw(), records::data_record_at_start(found.start).raw());
    put_quoted_name(stdout, data_name.c_str());
    std::printf(exact ? " is the upgrade of " : " is not the upgrade of ");
    put_quoted_name(stdout, backup_name.c_str());
    std::printf(exact ? ", byte for byte\n" : "; what differs (upgrade | found):\n");
  }
  differences.size(found.size);
  std::apply([&](const auto&... field) { (differences.check(field), ...); },
             records::data_layout::fields);
  if (json) {
    std::printf(differences.any() ? "\n  ],\n  \"exact\": false\n}\n"
                                  : "],\n  \"exact\": true\n}\n");
  }
  return differences.any() ? failed : done;
}

}  // namespace show
