#include "system/console/console.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <initializer_list>

#include "core/dos_error.h"
#include "system/calls/handle_windows.h"
#include "system/console/break_request_windows.h"
#include "system/console/console_mode_windows.h"

namespace platform::console {
namespace {

constexpr std::string_view line_end = "\r\n";

HANDLE screen = INVALID_HANDLE_VALUE;
HANDLE keyboard = INVALID_HANDLE_VALUE;
bool is_console = false;
// Whether standard input can give no key: the console of no window.
bool input_ended = false;
// Whether standard output is the console too (the failure report is then on the screen); the
// last two characters shown on the console, for where the cursor stands.
bool report_on_screen = false;
std::array<char, 2> last_shown{'\r', '\n'};

void note_shown(std::string_view text) {
  for (const char character : text) {
    last_shown = {last_shown[1], character};
  }
}

ErrorOr<void> write_bytes(HANDLE output, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    if (::WriteFile(output, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ==
        0) {
      return last_dos_error();
    }
    if (written == 0) {
      return write_ended_early;
    }
    bytes.remove_prefix(written);
  }
  return {};
}

// The console takes text as characters, whatever its code page: the program's own texts are
// ASCII, and a key's echo is UTF-8.
ErrorOr<void> write_characters(std::string_view text) {
  std::array<wchar_t, 128> characters{};
  auto count = static_cast<DWORD>(
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                            characters.data(), static_cast<int>(characters.size())));
  if (count == 0) {
    return last_dos_error();
  }
  for (DWORD first = 0; first < count;) {
    DWORD written = 0;
    if (::WriteConsoleW(screen, &characters[first], count - first, &written, nullptr) == 0) {
      return last_dos_error();
    }
    if (written == 0) {
      return write_ended_early;
    }
    first += written;
  }
  return {};
}

// Writes text and then after to the screen.
ErrorOr<void> write_screen(std::string_view text, std::string_view after = {}) {
  for (const std::string_view piece : {text, after}) {
    if (!piece.empty()) {
      TRY(is_console ? write_characters(piece) : write_bytes(screen, piece));
      note_shown(piece);
    }
  }
  return {};
}

// Acts on a break requested since the last look: the run ends with the break request.
ErrorOr<void> check_for_break() {
  if (!break_requested()) {
    return {};
  }
  if (is_console) {
    ::FlushConsoleInputBuffer(keyboard);
  }
  // Nothing more can be reported if this fails; the break ends the run all the same.
  [[maybe_unused]] const auto shown = write_screen("^C", line_end);
  return break_request;
}

Handle open_console(const wchar_t* name) {
  return Handle(::CreateFileW(name, GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                              nullptr));
}

bool is_modifier(WORD virtual_key) {
  switch (virtual_key) {
    case VK_SHIFT:
    case VK_CONTROL:
    case VK_MENU:
    case VK_CAPITAL:
    case VK_NUMLOCK:
    case VK_SCROLL:
    case VK_LWIN:
    case VK_RWIN:
      return true;
    default:
      return false;
  }
}

// Alt without Ctrl: AltGr, which types characters, comes as Alt with Ctrl.
bool with_alt_only(const KEY_EVENT_RECORD& key) {
  const DWORD alt = LEFT_ALT_PRESSED | RIGHT_ALT_PRESSED;
  const DWORD control = LEFT_CTRL_PRESSED | RIGHT_CTRL_PRESSED;
  return (key.dwControlKeyState & alt) != 0 && (key.dwControlKeyState & control) == 0;
}

// A key of the numeric keypad pressed with Alt is a digit of a character code that the console
// composes, as DOS did. Without Num Lock the keypad's keys come as the cursor keys they are
// then, told from the cursor block's by its enhanced-key flag.
bool is_alt_code_digit(const KEY_EVENT_RECORD& key) {
  if (!with_alt_only(key)) {
    return false;
  }
  const WORD virtual_key = key.wVirtualKeyCode;
  if (virtual_key >= VK_NUMPAD0 && virtual_key <= VK_NUMPAD9) {
    return true;
  }
  switch (virtual_key) {
    case VK_INSERT:
    case VK_END:
    case VK_DOWN:
    case VK_NEXT:
    case VK_LEFT:
    case VK_CLEAR:
    case VK_RIGHT:
    case VK_HOME:
    case VK_UP:
    case VK_PRIOR:
      return (key.dwControlKeyState & ENHANCED_KEY) == 0;
    default:
      return false;
  }
}

// A key press that gives no character yet: a dead key (the accent of a key that follows, as
// ^ then e gives ê), which only a key of the typing area can be, pressed without Ctrl or Alt
// alone; a key that turns an input method on or off; or any key while an input method
// composes (VK_PROCESSKEY). The character comes with a later key event.
bool is_awaiting_character(const KEY_EVENT_RECORD& key) {
  if (key.bKeyDown == 0 || key.uChar.UnicodeChar != 0) {
    return false;
  }
  const WORD virtual_key = key.wVirtualKeyCode;
  // VK_KANA (VK_HANGUL) to VK_MODECHANGE: the keys that turn an input method on or off or
  // change its mode, as Caps Lock changes the letters'.
  constexpr WORD first_input_method_key = 0x15;
  constexpr WORD last_input_method_key = 0x1F;
  if (virtual_key == VK_PROCESSKEY ||
      (virtual_key >= first_input_method_key && virtual_key <= last_input_method_key &&
       virtual_key != VK_ESCAPE)) {
    return true;
  }
  const DWORD alt = LEFT_ALT_PRESSED | RIGHT_ALT_PRESSED;
  const DWORD control = LEFT_CTRL_PRESSED | RIGHT_CTRL_PRESSED;
  const DWORD held = key.dwControlKeyState & (alt | control);
  if (held != 0 && ((held & alt) == 0 || (held & control) == 0)) {
    return false;  // Ctrl or Alt alone: a key of its own; Ctrl with Alt is AltGr
  }
  const bool letter_or_digit =
      (virtual_key >= '0' && virtual_key <= '9') || (virtual_key >= 'A' && virtual_key <= 'Z');
  const bool punctuation = (virtual_key >= VK_OEM_1 && virtual_key <= VK_OEM_3) ||
                           (virtual_key >= VK_OEM_4 && virtual_key <= VK_OEM_8) ||
                           virtual_key == VK_OEM_102;
  return letter_or_digit || punctuation || virtual_key == VK_SPACE;
}

// The console gives the character composed from an Alt code as Alt is let go.
bool is_composed_character(const KEY_EVENT_RECORD& key) {
  return key.bKeyDown == 0 && key.wVirtualKeyCode == VK_MENU && key.uChar.UnicodeChar != 0;
}

// The next key from the console input buffer: a press, or the character an Alt code composed.
// Releases, the modifier keys alone, the digits of an Alt code, dead keys and the keys an input
// method takes, and other events are passed over. A break request ends the wait at once.
ErrorOr<KEY_EVENT_RECORD> next_key_press() {
  const std::array<HANDLE, 2> waits{keyboard, break_wakeup()};
  while (true) {
    const DWORD woken = ::WaitForMultipleObjects(waits.size(), waits.data(), FALSE, INFINITE);
    TRY(check_for_break());
    if (woken == WAIT_FAILED) {
      return last_dos_error();
    }
    INPUT_RECORD record{};
    DWORD count = 0;
    if (::ReadConsoleInputW(keyboard, &record, 1, &count) == 0) {
      return last_dos_error();
    }
    if (count != 1 || record.EventType != KEY_EVENT) {
      continue;
    }
    const KEY_EVENT_RECORD& key = record.Event.KeyEvent;
    if ((key.bKeyDown != 0 && !is_modifier(key.wVirtualKeyCode) && !is_alt_code_digit(key) &&
         !is_awaiting_character(key)) ||
        is_composed_character(key)) {
      return key;
    }
  }
}

// The key as DOS gives it: code 0 for a function or cursor key, which has no character, and
// for a key pressed with Alt; any other key, and the character of an Alt code, as its
// character in UTF-8, as the Linux build reads it.
ErrorOr<Key> read_console_key() {
  const KEY_EVENT_RECORD press = TRY(next_key_press());
  std::array<wchar_t, 2> character{press.uChar.UnicodeChar, 0};
  if (character[0] == 0 || (press.bKeyDown != 0 && with_alt_only(press))) {
    return Key{0};
  }
  // A character beyond the first 65536 comes as two presses, one for each half.
  int length = 1;
  if (IS_HIGH_SURROGATE(character[0])) {
    character[1] = TRY(next_key_press()).uChar.UnicodeChar;
    length = 2;
  }
  std::array<char, 4> bytes{};
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, character.data(), length, bytes.data(),
                                         static_cast<int>(bytes.size()), nullptr, nullptr);
  Key key{static_cast<std::uint8_t>(size > 0 ? bytes[0] : '?')};
  for (int index = 1; index < size; ++index) {
    key.rest[key.rest_size++] = static_cast<std::uint8_t>(bytes[index]);
  }
  return key;
}

// One byte of standard input a key; nothing at its end, which a pipe reports as broken.
ErrorOr<std::optional<Key>> read_input_key() {
  TRY(check_for_break());
  if (input_ended) {
    return std::optional<Key>{};
  }
  std::uint8_t byte = 0;
  DWORD count = 0;
  const BOOL read = ::ReadFile(keyboard, &byte, 1, &count, nullptr);
  TRY(check_for_break());
  if (read == 0 && ::GetLastError() != ERROR_BROKEN_PIPE) {
    return last_dos_error();
  }
  if (read == 0 || count == 0) {
    return std::optional<Key>{};
  }
  return std::optional<Key>{Key{byte}};
}

// The terminals of Cygwin and MSYS2 give a program their pseudo-terminal as named pipes, such as
// \msys-1888ae32e00d56aa-pty0-from-master and \cygwin-...-pty1-to-master.
bool is_pseudo_terminal_pipe(HANDLE handle) {
  if (::GetFileType(handle) != FILE_TYPE_PIPE) {
    return false;
  }
  struct {
    FILE_NAME_INFO info;
    std::array<wchar_t, MAX_PATH> room;
  } name{};
  if (::GetFileInformationByHandleEx(handle, FileNameInfo, &name, sizeof name) == 0) {
    return false;
  }
  const std::wstring_view text(name.info.FileName, name.info.FileNameLength / sizeof(wchar_t));
  return (text.starts_with(L"\\msys-") || text.starts_with(L"\\cygwin-")) &&
         text.find(L"-pty") != std::wstring_view::npos;
}

}  // namespace

bool is_unseen() {
  return std::ranges::any_of(
      std::array{STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE},
      [](DWORD standard) { return is_pseudo_terminal_pipe(::GetStdHandle(standard)); });
}

Session::Session() {
  watch_for_break();
  // The failure's reasons go to standard error through the C runtime, in the characters of the
  // console's output code page (system_words) where it is the console: a runtime that decoded
  // them again itself in text mode (Wine's does, as Latin-1) would garble them. The console
  // ends a line at a line feed alone.
  DWORD error_mode = 0;
  if (::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &error_mode) != 0) {
    ::_setmode(::_fileno(stderr), _O_BINARY);
  }
  // The process's console, even where standard input and output are redirected; held open for
  // the whole run. A console without a window (a program started with CREATE_NO_WINDOW, as CI
  // runners, scheduled tasks, services and editors start one) shows nothing and takes no key:
  // it is no console. A console that a pseudo-console (ConPTY) serves has a window of its own.
  const bool seen = ::GetConsoleWindow() != nullptr;
  static Handle input = seen ? open_console(L"CONIN$") : Handle();
  static Handle output = seen ? open_console(L"CONOUT$") : Handle();
  if (input.is_open() && output.is_open() && enter_key_mode(input.get())) {
    keyboard = input.get();
    screen = output.get();
    is_console = true;
    DWORD mode = 0;
    report_on_screen = ::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
    return;
  }
  input = Handle();
  output = Handle();
  keyboard = ::GetStdHandle(STD_INPUT_HANDLE);
  screen = ::GetStdHandle(STD_ERROR_HANDLE);
  // Standard input left on that unseen console would wait for a key no one can type: it has
  // ended.
  DWORD mode = 0;
  input_ended = !seen && ::GetConsoleMode(keyboard, &mode) != 0;
}

Session::~Session() {
  // A shell's prompt must not land on the question or the answer: PowerShell writes its own at
  // the cursor.
  if (is_console && last_shown != std::array{'\r', '\n'}) {
    [[maybe_unused]] const auto ended = write_characters(line_end);
  }
  discard_keys_until_quiet();
  restore_console_mode();
}

ErrorOr<void> write(std::string_view text) {
  TRY(check_for_break());
  return write_screen(text);
}

ErrorOr<void> write_line(std::string_view text) {
  TRY(check_for_break());
  return write_screen(text, line_end);
}

ErrorOr<std::optional<Key>> read_key() {
  if (!is_console) {
    return read_input_key();
  }
  return std::optional<Key>{TRY(read_console_key())};
}

bool standard_error_mid_line() { return !is_console && last_shown[1] != '\n'; }

ErrorOr<void> write_standard_output(std::string_view text) {
  TRY(write_bytes(::GetStdHandle(STD_OUTPUT_HANDLE), text));
  if (report_on_screen) {
    note_shown(text);
  }
  return {};
}

}  // namespace platform::console
