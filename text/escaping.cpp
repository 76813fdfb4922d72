#include "text/escaping.h"

#include <cstdint>
#include <cstring>
#include <string_view>

#include "text/utf8.h"

namespace show {
namespace {

bool is_printable(unsigned char byte) { return byte >= 0x20 && byte < 0x7F; }

bool is_plain(unsigned char byte) {
  return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
         (byte >= '0' && byte <= '9') || std::strchr("%+,-./:@_", byte) != nullptr;
}

// The escape that $'...' takes for a byte that is not printable ASCII.
void put_escape(std::FILE* stream, unsigned char byte) {
  constexpr std::string_view controls = "\a\b\t\n\v\f\r";
  constexpr std::string_view letters = "abtnvfr";
  if (const auto at = controls.find(static_cast<char>(byte)); at != std::string_view::npos) {
    std::fprintf(stream, "\\%c", letters[at]);
  } else {
    std::fprintf(stream, "\\%03o", byte);
  }
}

unsigned char byte_at(std::string_view text, std::size_t at) {
  return at < text.size() ? static_cast<unsigned char>(text[at]) : 0;
}

}  // namespace

void put_quoted_name(std::FILE* stream, const char* name) {
  const std::string_view text = name;
  bool plain = !text.empty();
  for (const char c : text) {
    plain = plain && is_plain(static_cast<unsigned char>(c));
  }
  if (plain) {
    std::fputs(name, stream);
    return;
  }
  // Printable runs go in single quotes, everything else in $'...'.
  enum class Quote { none, single, escaped } open = Quote::none;
  const auto switch_to = [&](Quote wanted) {
    if (open == wanted) {
      return;
    }
    if (open != Quote::none) {
      std::fputc('\'', stream);
    }
    if (wanted != Quote::none) {
      std::fputs(wanted == Quote::single ? "'" : "$'", stream);
    }
    open = wanted;
  };
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '\'') {
      if (open == Quote::escaped) {
        std::fputs("\\'", stream);
      } else {
        switch_to(Quote::none);
        std::fputs("\\'", stream);
      }
    } else if (is_printable(byte)) {
      switch_to(Quote::single);
      std::fputc(byte, stream);
    } else {
      switch_to(Quote::escaped);
      put_escape(stream, byte);
    }
  }
  if (text.empty()) {
    std::fputs("''", stream);
  }
  switch_to(Quote::none);
}

void put_json_string(const char* bytes) {
  std::putchar('"');
  std::string_view text = bytes;
  while (!text.empty()) {
    const unsigned char byte = byte_at(text, 0);
    std::size_t taken = 1;
    if (byte == '"' || byte == '\\') {
      std::printf("\\%c", byte);
    } else if (byte < 0x20 || byte == 0x7F) {
      std::printf("\\u%04x", byte);
    } else if (byte < 0x80) {
      std::putchar(byte);
    } else if ((taken = platform::utf8::length(text)) == 2 && byte == 0xC2 &&
               byte_at(text, 1) < 0xA0) {
      std::printf("\\u%04x", byte_at(text, 1));  // a C1 control
    } else if (taken != 0) {
      std::fwrite(text.data(), 1, taken, stdout);
    } else {
      taken = 1;
      std::printf("\\udc%02x", byte);
    }
    text.remove_prefix(taken);
  }
  std::putchar('"');
}

void put_text(std::span<const std::uint8_t> text, bool json) {
  std::putchar('"');
  for (const std::uint8_t byte : text) {
    if (byte == '"' || byte == '\\') {
      std::printf("\\%c", byte);
    } else if (is_printable(byte)) {
      std::putchar(byte);
    } else {
      std::printf(json ? "\\u%04x" : "\\x%02X", byte);
    }
  }
  std::putchar('"');
}

void put_json_key(std::string_view name) {
  std::putchar('"');
  for (const char c : name) {
    std::putchar(c == ' ' ? '_' : c);
  }
  std::putchar('"');
}

}  // namespace show
