#pragma once

// What the fuzz targets of duradud-show share: a fresh directory for the files of one input,
// the program's own main run on them with its output caught, and the checks that must hold for
// any input: the program ends with a status of its own, and nothing it writes can control a
// terminal.

#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

int duradud_show_main(int argc, char** argv);  // show/main.cpp's main, renamed for fuzzing

namespace show_fuzz {

inline void require(bool condition) {
  if (!condition) {
    std::abort();
  }
}

// The directory every input's files are written in, emptied before each input.
inline const std::string& directory() {
  static const std::string path = [] {
    // The tests give TMPDIR as the build tree, so that a run leaves nothing in /tmp.
    const char* temporary = std::getenv("TMPDIR");
    std::string made =
        std::string(temporary != nullptr ? temporary : "/tmp") + "/duradud-show-fuzz-XXXXXX";
    require(::mkdtemp(made.data()) != nullptr);
    return made;
  }();
  return path;
}

inline void put(const std::string& name, std::span<const std::uint8_t> content) {
  const std::string path = directory() + "/" + name;
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  require(file >= 0);
  require(::write(file, content.data(), content.size()) == static_cast<ssize_t>(content.size()));
  ::close(file);
}

inline void remove(const std::string& name) { ::unlink((directory() + "/" + name).c_str()); }

struct Output {
  int status;
  std::string out;
  std::string err;
};

// Runs duradud-show with arguments, its standard output and error caught in memory.
inline Output run(const std::vector<std::string>& arguments) {
  std::vector<std::string> words{"duradud-show"};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  char* out_bytes = nullptr;
  char* err_bytes = nullptr;
  std::size_t out_size = 0;
  std::size_t err_size = 0;
  FILE* const saved_out = stdout;
  FILE* const saved_err = stderr;
  stdout = ::open_memstream(&out_bytes, &out_size);
  stderr = ::open_memstream(&err_bytes, &err_size);
  optind = 0;                                                        // getopt starts afresh
  const int here = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);  // --verify moves away
  const int status = duradud_show_main(static_cast<int>(words.size()), argv.data());
  require(::fchdir(here) == 0);
  ::close(here);
  std::fclose(stdout);
  std::fclose(stderr);
  stdout = saved_out;
  stderr = saved_err;
  Output output{status, std::string(out_bytes, out_size), std::string(err_bytes, err_size)};
  std::free(out_bytes);
  std::free(err_bytes);
  return output;
}

// Plain text: printable ASCII and line ends, nothing else.
inline bool is_plain_text(const std::string& text) {
  return std::ranges::all_of(text, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\n' || (byte >= 0x20 && byte < 0x7F);
  });
}

// JSON text that no terminal acts on: well-formed UTF-8 with no control character but the line
// end, C1 controls (U+0080 to U+009F) included.
inline bool is_inert_utf8(const std::string& text) {
  for (std::size_t at = 0; at < text.size();) {
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) {
      if (lead != '\n' && (lead < 0x20 || lead == 0x7F)) {
        return false;
      }
      ++at;
      continue;
    }
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
    if (length == 0 || at + length > text.size()) {
      return false;
    }
    std::uint32_t code = lead & (0x7FU >> length);
    for (std::size_t i = 1; i < length; ++i) {
      const auto next = static_cast<unsigned char>(text[at + i]);
      if ((next & 0xC0U) != 0x80) {
        return false;
      }
      code = (code << 6U) | (next & 0x3FU);
    }
    const std::uint32_t shortest = length == 2 ? 0xA0 : length == 3 ? 0x800 : 0x10000;
    if (code < shortest || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) {
      return false;
    }
    at += length;
  }
  return true;
}

// What any run must give: a status of its own, messages in plain text, and output that cannot
// control a terminal.
inline void check(const Output& output, bool json) {
  require(output.status == 0 || output.status == 1);
  require(is_plain_text(output.err));
  require(json ? is_inert_utf8(output.out) : is_plain_text(output.out));
}

}  // namespace show_fuzz
