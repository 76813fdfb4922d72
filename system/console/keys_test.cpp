// The key reader and the key echo, over bytes alone. What a terminal sends for each key is
// written out here as its bytes.

#include "system/console/keys.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace platform::console {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

std::string key_bytes(const Key& key) {
  std::string bytes(1, static_cast<char>(key.code));
  bytes.append(key.rest.begin(), key.rest.begin() + static_cast<std::ptrdiff_t>(key.rest_size));
  return bytes;
}

struct Scan {
  std::string_view bytes;
  bool paused;
  // The key's bytes (code, then the rest), and how many of the bytes it takes; nothing: the
  // reader waits for more.
  std::optional<std::string_view> key;
  std::size_t length;
};

TEST(ScanKey, TakesOneKeyWholeAndNothingOfTheNext) {
  const std::vector<Scan> cases = {
      {"y", false, "y", 1},
      {"yes\r", false, "y", 1},
      {"\r", false, "\r", 1},
      // a lone Escape waits for a key's time, then is a key of its own
      {"\x1b", false, {}, 0},
      {"\x1b", true, "\x1b", 1},
      {"\x1by", false, std::string_view("\0", 1), 2},  // Alt-y
      {"\x1b\x1b", false, {}, 0},
      {"\x1b\x1b", true, std::string_view("\0", 1), 2},
      // function and cursor keys: a code of 0, the whole sequence taken
      {"\x1b[A\x1b[A", false, std::string_view("\0", 1), 3},
      {"\x1bOPy", false, std::string_view("\0", 1), 3},
      {"\x1b[11~y", false, std::string_view("\0", 1), 5},
      {"\x1b[[Ay", false, std::string_view("\0", 1), 4},  // the Linux console's F1
      {"\x1b[1;5Ay", false, std::string_view("\0", 1), 6},
      {"\x1b\x1b[Ay", false, std::string_view("\0", 1), 4},
      {"\x1b[200~y\x1b[201~", false, std::string_view("\0", 1), 6},  // a bracketed paste
      // a sequence cut short by a pause ends there
      {"\x1b[1;", false, {}, 0},
      {"\x1b[1;", true, std::string_view("\0", 1), 4},
      {"\x1bO", true, std::string_view("\0", 1), 2},
      // Alt with a character of several bytes, whole; with a broken one, the lead byte only
      {"\x1b\xc3\xa9y", false, std::string_view("\0", 1), 3},
      {"\x1b\xc3y", false, std::string_view("\0", 1), 2},
      // characters of several bytes
      {"\xc3\xa9y", false, "\xc3\xa9", 2},
      {"\xe2\x82\xac", false, "\xe2\x82\xac", 3},
      {"\xe2\x82", false, {}, 0},
      {"\xe2\x82", true, "\xe2", 1},  // the rest never came: the lead byte alone
      {"\xf0\x9f\x98\x80y", false, "\xf0\x9f\x98\x80", 4},
      {"\xc3y", false, "\xc3", 1},  // a byte that cannot go on a character is the next key
  };
  for (const Scan& scan : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(scan.bytes)) + (scan.paused ? " paused" : ""));
    const auto bytes = bytes_of(scan.bytes);
    const auto scanned = scan_key(bytes, scan.paused);
    ASSERT_EQ(scanned.has_value(), scan.key.has_value());
    if (scanned) {
      EXPECT_EQ(key_bytes(scanned->key), *scan.key);
      EXPECT_EQ(scanned->length, scan.length);
    }
  }
}

TEST(ScanKey, AnEscapeSequenceEndsAtTheLongestKey) {
  const std::string endless = "\x1b[" + std::string(100, '1');
  const auto scanned = scan_key(bytes_of(endless), false);
  ASSERT_TRUE(scanned);
  EXPECT_EQ(scanned->key.code, 0);
  EXPECT_EQ(scanned->length, longest_key);
}

// Which second bytes make a character with each kind of lead byte: no overlong form, no
// surrogate (U+D800 to U+DFFF), nothing past U+10FFFF; C0, C1 and F5 to FF lead nothing.
TEST(ScanKey, Utf8LeadBytesTakeOnlyWellFormedCharacters) {
  struct Lead {
    std::uint8_t lead;
    int lowest_second;  // -1: no character begins with it
    int highest_second;
  };
  const std::vector<Lead> leads = {
      {0x80, -1, 0},      {0xBF, -1, 0},      {0xC0, -1, 0},      {0xC1, -1, 0},
      {0xC2, 0x80, 0xBF}, {0xDF, 0x80, 0xBF}, {0xE0, 0xA0, 0xBF}, {0xE1, 0x80, 0xBF},
      {0xEC, 0x80, 0xBF}, {0xED, 0x80, 0x9F}, {0xEE, 0x80, 0xBF}, {0xEF, 0x80, 0xBF},
      {0xF0, 0x90, 0xBF}, {0xF1, 0x80, 0xBF}, {0xF4, 0x80, 0x8F}, {0xF5, -1, 0},
      {0xFF, -1, 0},
  };
  for (const Lead& lead : leads) {
    for (int second = 0x00; second <= 0xFF; ++second) {
      SCOPED_TRACE(testing::Message() << std::hex << int{lead.lead} << " " << second);
      std::vector<std::uint8_t> bytes{lead.lead, static_cast<std::uint8_t>(second), 0x80, 0x80};
      const auto scanned = scan_key(bytes, true);
      ASSERT_TRUE(scanned);
      const bool whole =
          lead.lowest_second >= 0 && second >= lead.lowest_second && second <= lead.highest_second;
      const std::size_t size = lead.lead >= 0xF0 ? 4 : lead.lead >= 0xE0 ? 3 : 2;
      EXPECT_EQ(scanned->length, whole ? size : 1);
      EXPECT_EQ(scanned->key.rest_size, whole ? size - 1 : 0);
    }
  }
}

TEST(KeyEcho, ShowsEveryKeyWithoutControllingTheTerminal) {
  struct Echo {
    std::string_view key;
    std::string_view shown;
  };
  const std::vector<Echo> cases = {
      {"Y", "Y"},
      {std::string_view("\0", 1), std::string_view("\0", 1)},  // a function or cursor key
      {"\a", "\a"},
      {"\b", "\b"},
      {"\t", "\t"},
      {"\n", "\n"},
      {"\r", "\r"},
      {"\x01", "^A"},
      {"\x0e", "^N"},
      {"\x1b", "^["},
      {"\x1f", "^_"},
      {"\x7f", "^?"},
      {"\x80", "M-^@"},
      {"\x9b", "M-^["},
      {"\x9f", "M-^_"},
      {"\xa0", "\xa0"},
      {"\xff", "\xff"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"\xc2\x80", "M-^@"},  // the C1 controls as UTF-8 characters show as their code
      {"\xc2\x9b", "M-^["},
      {"\xc2\x9f", "M-^_"},
      {"\xc2\xa0", "\xc2\xa0"},
      {"\xe2\x82\xac", "\xe2\x82\xac"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  for (const auto& [bytes, shown] : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(bytes)));
    Key key{static_cast<std::uint8_t>(bytes[0])};
    for (const char byte : bytes.substr(1)) {
      key.rest[key.rest_size++] = static_cast<std::uint8_t>(byte);
    }
    EXPECT_EQ(KeyEcho(key).text(), shown);
  }
}

}  // namespace
}  // namespace platform::console
