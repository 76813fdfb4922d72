// A neighbour for the Windows tests: holds a file open with the access and share mode it is
// given, as an indexer, a virus scanner, a backup or the application would.
//
// Usage: holder PATH ACCESS SHARE [MILLISECONDS]
//   ACCESS and SHARE are letters of "rwd" (read, write, delete); SHARE "-" shares nothing.
// Writes "held" and a line end to standard output once the file is open, then holds it until
// its standard input ends, and the milliseconds given after that. Exits 0 once it has let go;
// 1, with the system's error number, where the file does not open.
//
// Usage: holder --delete-once-there PATH
//   As a cleaner that deletes what it finds: writes "watching" once it watches, deletes PATH
//   once as soon as it exists, and writes "deleted", or "error" and the system's error number.

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

DWORD flags_of(const char* letters, DWORD read, DWORD write, DWORD remove) {
  DWORD flags = 0;
  flags |= std::strchr(letters, 'r') != nullptr ? read : 0;
  flags |= std::strchr(letters, 'w') != nullptr ? write : 0;
  flags |= std::strchr(letters, 'd') != nullptr ? remove : 0;
  return flags;
}

int delete_once_there(const char* path) {
  std::puts("watching");
  std::fflush(stdout);
  while (::GetFileAttributesA(path) == INVALID_FILE_ATTRIBUTES) {
    ::Sleep(1);
  }
  if (::DeleteFileA(path) == 0) {
    std::printf("error %lu\n", ::GetLastError());
    return 1;
  }
  std::puts("deleted");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--delete-once-there") == 0) {
    return delete_once_there(argv[2]);
  }
  if (argc < 4) {
    std::fputs("usage: holder PATH ACCESS SHARE [MILLISECONDS]\n", stderr);
    return 2;
  }
  const DWORD access = flags_of(argv[2], GENERIC_READ, GENERIC_WRITE, DELETE);
  const DWORD share = flags_of(argv[3], FILE_SHARE_READ, FILE_SHARE_WRITE, FILE_SHARE_DELETE);
  const HANDLE file =
      ::CreateFileA(argv[1], access, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    std::printf("error %lu\n", ::GetLastError());
    return 1;
  }
  std::puts("held");
  std::fflush(stdout);
  char byte = 0;
  DWORD count = 0;
  while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &count, nullptr) != 0 &&
         count != 0) {
  }
  if (argc > 4) {
    ::Sleep(static_cast<DWORD>(std::strtoul(argv[4], nullptr, 10)));
  }
  ::CloseHandle(file);
  return 0;
}
