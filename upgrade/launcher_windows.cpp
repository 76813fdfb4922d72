// A launcher for the Windows tests: starts a program on this console as the launchers,
// IDEs and "start /b" of the operators' machines start it.
//
// Usage: launcher new-group PROGRAM [ARGUMENT...]
//   new-group: in a process group of its own (CREATE_NEW_PROCESS_GROUP), which Windows starts
//   with Ctrl-C ignored.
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

DWORD program_group = 0;

BOOL WINAPI pass_on(DWORD event) {
  if (event == CTRL_C_EVENT && program_group != 0) {
    ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, program_group);
  }
  return TRUE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3 || std::wcscmp(argv[1], L"new-group") != 0) {
    std::fputs("usage: launcher new-group PROGRAM [ARGUMENT...]\n", stderr);
    return 2;
  }
  ::SetConsoleCtrlHandler(pass_on, TRUE);
  const std::wstring program = windows_path(argv[2]);
  std::wstring line = command_line(argc, argv, 2);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  if (::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                       CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &startup, &started) == 0) {
    std::fprintf(stderr, "launcher: error %lu\n", ::GetLastError());
    return 2;
  }
  ::CloseHandle(started.hThread);
  program_group = started.dwProcessId;
  ::WaitForSingleObject(started.hProcess, INFINITE);
  DWORD status = 2;
  ::GetExitCodeProcess(started.hProcess, &status);
  return static_cast<int>(status);
}
