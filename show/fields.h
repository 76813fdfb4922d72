/*
 * Walks a layout table, a tuple of field descriptors, and prints the matching part of a record for
 * each. show_fields expands the tuple, overload resolution on the descriptor's type picks a
 * show_field, and that calls the printer's byte, text, unread or table. The text printer keeps no
 * state. The JSON printer remembers whether it has written a member, so each JSON object needs a
 * fresh one; the caller opens the braces beforehand and calls end afterwards.
 */
#pragma once

// Printing a record field by field, through its layout table, as text lines or as JSON.

#include <array>
#include <cstdio>
#include <span>
#include <string_view>
#include <tuple>

#include "records/upgrade_record.h"
#include "text/escaping.h"

namespace show {

// A text value: the text, and the length byte when it claims more than the field holds.
template <std::size_t Capacity>
void put_text_value(records::ConstCountedString<Capacity> field) {
  put_text(field.text(), false);
  // A length equal to the capacity is a full field and gets no note: with a capacity of 30, a
  // length byte of 30 prints the text alone and 31 adds the note.
  if (field.length() > Capacity) {
    std::printf(" (length byte %u, more than the capacity %zu)", field.length(), Capacity);
  }
}

template <std::size_t Capacity>
void put_json_text_value(records::ConstCountedString<Capacity> field) {
  std::printf(R"({"length": %u, "capacity": %zu, "text": )", field.length(), Capacity);
  put_text(field.text(), true);
  std::putchar('}');
}

inline void put_label(std::string_view name) {
  // A string_view need not end in NUL, so the precision bounds what is printed, and printf takes
  // that precision as an int.
  std::printf("%.*s: ", static_cast<int>(name.size()), name.data());
}

class TextPrinter {
 public:
  static void byte(std::string_view name, std::uint8_t value) {
    put_label(name);
    std::printf("%u\n", value);
  }

  template <std::size_t Capacity>
  static void text(std::string_view name, records::ConstCountedString<Capacity> field) {
    put_label(name);
    put_text_value(field);
    std::putchar('\n');
  }

  static void unread(std::string_view name, std::span<const std::uint8_t> bytes) {
    // Not put_label, whose trailing space would double the one each number brings; an empty span
    // prints just the name and colon.
    std::printf("%.*s:", static_cast<int>(name.size()), name.data());
    for (const std::uint8_t byte : bytes) {
      std::printf(" %u", byte);
    }
    std::putchar('\n');
  }

  // Entries are numbered from 1; a run of empty entries takes one line.
  template <typename Record, std::size_t Count, std::size_t Capacity>
  static void table(const Record& record,
                    const records::TextTable<Record, Count, Capacity>& table) {
    const auto name = table.name;
    for (std::size_t entry = 1; entry <= Count; ++entry) {
      const auto field = record[table.entry(entry)];
      if (field.length() != 0) {
        std::printf("%.*s %zu: ", static_cast<int>(name.size()), name.data(), entry);
        put_text_value(field);
        std::putchar('\n');
        continue;
      }
      std::size_t last = entry;
      // The bound is tested first, so that entry last + 1 is never looked up past the table's end.
      while (last < Count && record[table.entry(last + 1)].length() == 0) {
        ++last;
      }
      if (last == entry) {
        std::printf("%.*s %zu: empty\n", static_cast<int>(name.size()), name.data(), entry);
      } else {
        std::printf("%.*s %zu to %zu: empty\n", static_cast<int>(name.size()), name.data(), entry,
                    last);
      }
      // The loop's own increment then steps past the run: with entries 3 to 5 empty, one line
      // covers them and the loop resumes at 6.
      entry = last;
    }
  }
};

class JsonPrinter {
 public:
  void byte(std::string_view name, std::uint8_t value) {
    member(name);
    std::printf("%u", value);
  }

  template <std::size_t Capacity>
  void text(std::string_view name, records::ConstCountedString<Capacity> field) {
    member(name);
    put_json_text_value(field);
  }

  void unread(std::string_view name, std::span<const std::uint8_t> bytes) {
    member(name);
    const char* separator = "";
    std::putchar('[');
    for (const std::uint8_t byte : bytes) {
      std::printf("%s%u", separator, byte);
      separator = ", ";
    }
    std::putchar(']');
  }

  template <typename Record, std::size_t Count, std::size_t Capacity>
  void table(const Record& record, const records::TextTable<Record, Count, Capacity>& table) {
    member(table.name);
    std::putchar('[');
    for (std::size_t entry = 1; entry <= Count; ++entry) {
      std::printf("\n      ");
      put_json_text_value(record[table.entry(entry)]);
      // JSON allows no comma after the last element; the line end there puts the closing bracket
      // on its own line.
      std::putchar(entry < Count ? ',' : '\n');
    }
    std::printf("    ]");
  }

  // Closes two objects, the fields and the one around them, both opened by the caller.
  static void end() { std::printf("\n  }\n}\n"); }

 private:
  void member(std::string_view name) {
    // The comma goes before each member but the first, so no member needs to know whether another
    // follows.
    std::printf(first_ ? "\n    " : ",\n    ");
    first_ = false;
    put_json_key(name);
    std::printf(": ");
  }

  bool first_ = true;
};

template <typename Record, typename Printer>
void show_field(const Record& record, records::ByteField<Record> field, Printer& printer) {
  printer.byte(field.name, record[field]);
}

template <typename Record, std::size_t Capacity, typename Printer>
void show_field(const Record& record, records::TextField<Record, Capacity> field,
                Printer& printer) {
  printer.text(field.name, record[field]);
}

template <typename Record, typename Printer>
void show_field(const Record& record, records::UnreadBytes<Record> field, Printer& printer) {
  printer.unread(field.name, record.raw().subspan(field.offset, field.size));
}

template <typename Record, std::size_t Count, std::size_t Capacity, typename Printer>
void show_field(const Record& record, const records::TextTable<Record, Count, Capacity>& field,
                Printer& printer) {
  printer.table(record, field);
}

template <typename Record, typename Fields, typename Printer>
void show_fields(const Record& record, const Fields& fields, Printer& printer) {
  // The fold over the comma operator runs left to right, so the output keeps the table's order.
  std::apply([&](const auto&... field) { (show_field(record, field, printer), ...); }, fields);
}

}  // namespace show
