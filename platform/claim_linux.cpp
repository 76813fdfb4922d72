#include "platform/files.h"

// The claim of the data file, as files.h describes it. Linux's own calls: fcntl's F_SETLEASE
// and F_GETLEASE.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>

#include "platform/files_posix.h"

namespace platform {
namespace {

// A write lease is granted only while no other process has the file open. Gives 0 once
// granted, or why it was refused.
int write_lease_refusal(const File& file) {
  return ::fcntl(file.descriptor(), F_SETLEASE, F_WRLCK) == 0 ? 0 : errno;
}

// Another run that opened the file just after this one lets it go as soon as it finds the lock
// taken, and a backup tool reading it lets it go soon, so a refused lease is asked for again
// for a fifth of a second before the file counts as in use: otherwise two runs answered
// together could both give up. Gives whether the lease was granted.
ErrorOr<bool> take_write_lease(const File& file) {
  constexpr int attempts = 40;
  constexpr timespec pause{0, 5'000'000};
  // The system tells a lease holder that its lease is being broken with SIGIO, whose default
  // is to end the process; a broken lease is found by check_claim instead.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGIO, &ignore, nullptr);
  int refusal = write_lease_refusal(file);
  for (int attempt = 1; refusal == EAGAIN && attempt < attempts; ++attempt) {
    ::nanosleep(&pause, nullptr);
    refusal = write_lease_refusal(file);
  }
  if (refusal == EAGAIN) {
    return sharing_violation;
  }
  // Where no lease is to be had (another user's file, a network file system), nobody can tell.
  return refusal == 0;
}

// A file system without locks (a network one without its lock service) cannot keep two runs
// apart; the run goes on there as it would have without the claim.
bool locks_unsupported(int errno_value) {
  return errno_value == ENOLCK || errno_value == EINVAL || errno_value == EOPNOTSUPP ||
         errno_value == ENOSYS;
}

}  // namespace

ErrorOr<File> lock_directory() {
  File directory = File::adopt(sys::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Only another run's lock refuses the run: a directory that cannot be opened or locked (a
  // network file system locks only what may be written) leaves the data file's own lock.
  if (directory.descriptor() >= 0 && sys::flock(directory.descriptor(), LOCK_EX | LOCK_NB) != 0 &&
      errno == EWOULDBLOCK) {
    return sharing_violation;
  }
  return directory;
}

ErrorOr<Claim> claim(const File& data_file, const DosName& data) {
  // A lock belongs to the open file, which this second descriptor keeps open to the end.
  File claim = File::adopt(::fcntl(data_file.descriptor(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
  if (claim.descriptor() < 0) {
    return last_dos_error();
  }
  if (sys::flock(claim.descriptor(), LOCK_EX | LOCK_NB) != 0 && !locks_unsupported(errno)) {
    return errno == EWOULDBLOCK ? sharing_violation : last_dos_error();
  }
  struct stat opened {};
  struct stat named {};
  TRY(checked(sys::fstat(data_file.descriptor(), &opened)));
  if (sys::stat(data.spelling.c_str(), &named) != 0 || !same_file(opened, named)) {
    return sharing_violation;
  }
  const bool leased = TRY(take_write_lease(claim));
  return Claim{std::move(claim), leased};
}

ErrorOr<void> check_claim(const Claim& claim) {
  if (!claim.leased || ::fcntl(claim.file.descriptor(), F_GETLEASE) == F_WRLCK) {
    return {};
  }
  ::fcntl(claim.file.descriptor(), F_SETLEASE, F_UNLCK);
  return sharing_violation;
}

}  // namespace platform
