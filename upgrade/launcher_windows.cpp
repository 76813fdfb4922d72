// A launcher for the Windows tests: starts a program on this console as the launchers, IDEs
// and "start /b" of the operators' machines start it, or after keys that Wine's console cannot
// type.
//
// Usage: launcher new-group PROGRAM [ARGUMENT...]
//        launcher alt-numpad DIGITS CODE PROGRAM [ARGUMENT...]
//        launcher mintty PROGRAM [ARGUMENT...]
//        launcher no-window PROGRAM [ARGUMENT...]
//        launcher console-modes FILE PROGRAM [ARGUMENT...]
//        launcher keys EVENTS PROGRAM [ARGUMENT...]
//        launcher no-window-console PROGRAM [ARGUMENT...]
//   new-group: in a process group of its own (CREATE_NEW_PROCESS_GROUP), which Windows starts
//   with Ctrl-C ignored.
//   alt-numpad: after Alt held down while DIGITS are typed on the numeric keypad, which the
//   console composes into the character CODE (decimal): the input events of the console, as
//   Windows's console gives them, are put into its input before the program starts.
//   mintty: with its standard handles on named pipes as mintty without ConPTY gives them (input
//   on \\.\pipe\msys-0123456789abcdef-pty0-from-master, output and errors on ...-to-master);
//   what the program writes there goes to the launcher's standard output, and its input ends.
//   no-window: with a console of its own that has no window (CREATE_NO_WINDOW), as CI runners,
//   scheduled tasks, services and editors start console programs, and the launcher's standard
//   handles. no-window-console: the same, its standard handles those of that console.
//   console-modes: writes to FILE the console input's mode before the program starts, as the
//   program first changes it, and once it has ended, in hexadecimal, one a line.
//   keys: after key events that Wine's console cannot make, put into its input before the
//   program starts: EVENTS is a list of VK/CHARACTER, hexadecimal, separated by commas, each a
//   press and a release of the virtual key VK giving CHARACTER (0 for none: a dead key's press,
//   an IME's VK_PROCESSKEY).
// Waits for the program and exits with its exit code; Ctrl-C and Ctrl-Break leave the launcher
// itself alone, as they leave a command shell. 2 where the program does not start.
//
// Windows sends a Ctrl-C typed at the console to every process on it, and a process of a group
// of its own ignores it unless it asks for it. Wine's console sends it to the first group
// alone: the launcher passes it on to the program's group, so that the program meets it as on
// Windows.

#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

// The command line of the arguments from index on, each quoted as the C runtime splits it.
std::wstring command_line(int argc, wchar_t** argv, int index) {
  std::wstring line;
  for (; index < argc; ++index) {
    line += line.empty() ? L"\"" : L" \"";
    for (const wchar_t* character = argv[index]; *character != L'\0'; ++character) {
      line += *character == L'"' ? L"\\\"" : std::wstring(1, *character);
    }
    line += L'"';
  }
  return line;
}

// The tests name programs by their Unix paths, which Wine shows as drive Z:.
std::wstring windows_path(const wchar_t* path) {
  std::wstring windows = path[0] == L'/' ? std::wstring(L"Z:") + path : std::wstring(path);
  for (wchar_t& character : windows) {
    character = character == L'/' ? L'\\' : character;
  }
  return windows;
}

INPUT_RECORD key_event(bool down, WORD virtual_key, wchar_t character, DWORD state) {
  INPUT_RECORD record{};
  record.EventType = KEY_EVENT;
  record.Event.KeyEvent.bKeyDown = down ? TRUE : FALSE;
  record.Event.KeyEvent.wRepeatCount = 1;
  record.Event.KeyEvent.wVirtualKeyCode = virtual_key;
  record.Event.KeyEvent.uChar.UnicodeChar = character;
  record.Event.KeyEvent.dwControlKeyState = state | NUMLOCK_ON;
  return record;
}

// Alt down, each digit down and up with Alt held, then Alt up, whose event carries the
// composed character.
bool type_alt_numpad(const wchar_t* digits, wchar_t composed) {
  std::vector<INPUT_RECORD> events{key_event(true, VK_MENU, 0, LEFT_ALT_PRESSED)};
  for (const wchar_t* digit = digits; *digit != L'\0'; ++digit) {
    const auto key = static_cast<WORD>(VK_NUMPAD0 + (*digit - L'0'));
    events.push_back(key_event(true, key, 0, LEFT_ALT_PRESSED));
    events.push_back(key_event(false, key, 0, LEFT_ALT_PRESSED));
  }
  events.push_back(key_event(false, VK_MENU, composed, 0));
  const HANDLE input =
      ::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
  DWORD written = 0;
  return input != INVALID_HANDLE_VALUE &&
         ::WriteConsoleInputW(input, events.data(), static_cast<DWORD>(events.size()), &written) !=
             0 &&
         written == events.size();
}

// Each VK/CHARACTER of events pressed and released.
bool type_keys(const wchar_t* events) {
  std::vector<INPUT_RECORD> records;
  for (const wchar_t* at = events; *at != L'\0';) {
    wchar_t* end = nullptr;
    const auto virtual_key = static_cast<WORD>(std::wcstoul(at, &end, 16));
    if (*end != L'/') {
      return false;
    }
    const auto character = static_cast<wchar_t>(std::wcstoul(end + 1, &end, 16));
    records.push_back(key_event(true, virtual_key, character, 0));
    records.push_back(key_event(false, virtual_key, character, 0));
    at = *end == L',' ? end + 1 : end;
  }
  const HANDLE input =
      ::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
  DWORD written = 0;
  return input != INVALID_HANDLE_VALUE &&
         ::WriteConsoleInputW(input, records.data(), static_cast<DWORD>(records.size()),
                              &written) != 0 &&
         written == records.size();
}

DWORD console_input_mode() {
  const HANDLE input =
      ::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
  DWORD mode = 0;
  ::GetConsoleMode(input, &mode);
  ::CloseHandle(input);
  return mode;
}

// The two ends of a named pipe: the launcher's, and the program's, which it inherits.
struct Pipe {
  HANDLE launchers;
  HANDLE programs;
};

Pipe pseudo_terminal_pipe(const wchar_t* direction, DWORD launchers_access, DWORD programs) {
  const std::wstring name = std::wstring(L"\\\\.\\pipe\\msys-0123456789abcdef-pty0-") + direction;
  SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
  const HANDLE launchers =
      ::CreateNamedPipeW(name.c_str(), launchers_access, PIPE_TYPE_BYTE, 1, 4096, 4096, 0, nullptr);
  return {launchers,
          ::CreateFileW(name.c_str(), programs, 0, &inherited, OPEN_EXISTING, 0, nullptr)};
}

// Copies what comes through pipe to standard output, until the program's end closes it.
void pass_on_output(HANDLE pipe) {
  std::vector<char> bytes(4096);
  DWORD count = 0;
  while (::ReadFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), &count, nullptr) != 0 &&
         count != 0) {
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), bytes.data(), count, &written, nullptr);
  }
}

// A standard handle of the launcher's that the program inherits.
HANDLE inheritable(DWORD standard) {
  HANDLE copy = nullptr;
  const HANDLE self = ::GetCurrentProcess();
  ::DuplicateHandle(self, ::GetStdHandle(standard), self, &copy, 0, TRUE, DUPLICATE_SAME_ACCESS);
  return copy;
}

DWORD program_group = 0;

BOOL WINAPI pass_on(DWORD event) {
  if (event == CTRL_C_EVENT && program_group != 0) {
    ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, program_group);
  }
  return TRUE;
}

int usage() {
  std::fputs(
      "usage: launcher new-group PROGRAM [ARGUMENT...]\n"
      "       launcher alt-numpad DIGITS CODE PROGRAM [ARGUMENT...]\n"
      "       launcher mintty PROGRAM [ARGUMENT...]\n"
      "       launcher no-window PROGRAM [ARGUMENT...]\n"
      "       launcher console-modes FILE PROGRAM [ARGUMENT...]\n"
      "       launcher keys EVENTS PROGRAM [ARGUMENT...]\n"
      "       launcher no-window-console PROGRAM [ARGUMENT...]\n",
      stderr);
  return 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) {
    return usage();
  }
  DWORD flags = 0;
  int program = 2;
  const wchar_t* modes_file = nullptr;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  Pipe input{};
  Pipe output{};
  if (std::wcscmp(argv[1], L"mintty") == 0) {
    input = pseudo_terminal_pipe(L"from-master", PIPE_ACCESS_OUTBOUND, GENERIC_READ);
    output = pseudo_terminal_pipe(L"to-master", PIPE_ACCESS_INBOUND, GENERIC_WRITE);
    if (input.programs == INVALID_HANDLE_VALUE || output.programs == INVALID_HANDLE_VALUE) {
      std::fprintf(stderr, "launcher: no pipe: error %lu\n", ::GetLastError());
      return 2;
    }
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input.programs;
    startup.hStdOutput = output.programs;
    startup.hStdError = output.programs;
  } else if (std::wcscmp(argv[1], L"no-window") == 0) {
    flags = CREATE_NO_WINDOW;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = inheritable(STD_INPUT_HANDLE);
    startup.hStdOutput = inheritable(STD_OUTPUT_HANDLE);
    startup.hStdError = inheritable(STD_ERROR_HANDLE);
  } else if (std::wcscmp(argv[1], L"no-window-console") == 0) {
    flags = CREATE_NO_WINDOW;
  } else if (std::wcscmp(argv[1], L"console-modes") == 0 && argc >= 4) {
    modes_file = argv[2];
    program = 3;
  } else if (std::wcscmp(argv[1], L"keys") == 0 && argc >= 4) {
    if (!type_keys(argv[2])) {
      std::fprintf(stderr, "launcher: no console input: error %lu\n", ::GetLastError());
      return 2;
    }
    program = 3;
  } else if (std::wcscmp(argv[1], L"new-group") == 0) {
    flags = CREATE_NEW_PROCESS_GROUP;
  } else if (std::wcscmp(argv[1], L"alt-numpad") == 0 && argc >= 5) {
    if (!type_alt_numpad(argv[2], static_cast<wchar_t>(std::wcstoul(argv[3], nullptr, 10)))) {
      std::fprintf(stderr, "launcher: no console input: error %lu\n", ::GetLastError());
      return 2;
    }
    program = 4;
  } else {
    return usage();
  }
  ::SetConsoleCtrlHandler(pass_on, TRUE);
  const std::wstring path = windows_path(argv[program]);
  std::wstring line = command_line(argc, argv, program);
  PROCESS_INFORMATION started{};
  if (::CreateProcessW(path.c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                       &startup, &started) == 0) {
    std::fprintf(stderr, "launcher: error %lu\n", ::GetLastError());
    return 2;
  }
  ::CloseHandle(started.hThread);
  program_group = (flags & CREATE_NEW_PROCESS_GROUP) != 0 ? started.dwProcessId : 0;
  if (input.launchers != nullptr) {
    ::CloseHandle(input.programs);
    ::CloseHandle(output.programs);
    ::CloseHandle(input.launchers);
    pass_on_output(output.launchers);
  }
  if (modes_file != nullptr) {
    const DWORD before = console_input_mode();
    DWORD changed = before;
    while (changed == before && ::WaitForSingleObject(started.hProcess, 1) == WAIT_TIMEOUT) {
      changed = console_input_mode();
    }
    ::WaitForSingleObject(started.hProcess, INFINITE);
    FILE* modes = _wfopen(modes_file, L"w");
    if (modes != nullptr) {
      std::fprintf(modes, "%lx\n%lx\n%lx\n", before, changed, console_input_mode());
      std::fclose(modes);
    }
  }
  ::WaitForSingleObject(started.hProcess, INFINITE);
  DWORD status = 2;
  ::GetExitCodeProcess(started.hProcess, &status);
  return static_cast<int>(status);
}
