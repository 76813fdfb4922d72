// duradud-show on any file under any name: the input's first byte picks the options, the second
// the length of the name, then come the name's bytes and the file's. Whatever they are, the
// program ends with 0 or 1 and writes nothing that could control a terminal.

#include <algorithm>

#include "show/fuzz_harness.h"

namespace {

// A name an entry may have: no slash, no NUL, neither "." nor "..", at most 255 bytes.
std::string entry_name(std::span<const std::uint8_t> bytes) {
  std::string name(bytes.begin(), bytes.end());
  std::ranges::replace(name, '/', '_');
  std::ranges::replace(name, '\0', '_');
  if (name.empty() || name == "." || name == "..") {
    name.insert(0, "f");
  }
  return name.substr(0, 255);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  if (input.size() < 2) {
    return 0;
  }
  const std::uint8_t options = input[0];
  const std::size_t name_length = std::min<std::size_t>(input[1], input.size() - 2);
  const std::string name = entry_name(input.subspan(2, name_length));
  show_fuzz::put(name, input.subspan(2 + name_length));

  std::vector<std::string> arguments;
  const bool json = (options & 1U) != 0;
  if (json) {
    arguments.emplace_back("--json");
  }
  if ((options & 2U) != 0) {
    arguments.emplace_back("--format=legacy");
  } else if ((options & 4U) != 0) {
    arguments.emplace_back("--format=upgraded");
  }
  arguments.emplace_back("--");
  arguments.push_back(show_fuzz::directory() + "/" + name);
  show_fuzz::check(show_fuzz::run(arguments), json);
  show_fuzz::remove(name);
  return 0;
}
