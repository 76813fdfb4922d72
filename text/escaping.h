#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string_view>

namespace show {

// Writes a file name as ls and the core utilities quote it: as it is when every byte is plain,
// in single quotes when it holds a space or a character the shell treats specially, and with
// $'\n'-style escapes for control characters and bytes outside ASCII, so that what reaches a
// terminal is always safe to show and can be pasted back into a shell.
void put_quoted_name(std::FILE* stream, const char* name);

// Writes bytes (a file name, a message) as a JSON string: UTF-8 as it is, a byte that is not
// part of valid UTF-8 as the lone surrogate U+DC80 to U+DCFF (as Python's surrogateescape
// decodes it), and the quote, the backslash and every control character escaped: C0, DEL and C1
// (U+0080 to U+009F, whose CSI a terminal would act on) as \u00XX, so that the output never
// controls a terminal.
void put_json_string(const char* bytes);

// Writes a record's text in double quotes. Texts are bytes in the application's own character
// set: they are shown as ASCII, everything else escaped (\xHH, or \u00HH in JSON), so the
// output is always plain text.
void put_text(std::span<const std::uint8_t> text, bool json);

// Writes a field's name as a JSON key: "carried byte 1" becomes "carried_byte_1".
void put_json_key(std::string_view name);

}  // namespace show
