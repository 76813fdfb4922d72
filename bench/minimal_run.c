/* The floor for a whole run: only the system calls the file steps need, with no dialogue,
 * no checks beyond a failed call, and no conversion. */

#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

static char record[6260];

int main(void) {
  int data = open("DURADUD.DAT", O_RDWR);
  int new_file = open("DURADUD.NEW", O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (data < 0 || new_file < 0 || read(data, record, 6260) != 6260 ||
      write(new_file, record, 6247) != 6247 || fsync(new_file) != 0 || close(new_file) != 0 ||
      close(data) != 0) {
    return 1;
  }
  int backup = open("DURADUD.OLD", O_RDONLY);
  if (backup >= 0 && (close(backup) != 0 || unlink("DURADUD.OLD") != 0)) {
    return 1;
  }
  if (renameat2(AT_FDCWD, "DURADUD.DAT", AT_FDCWD, "DURADUD.OLD", RENAME_NOREPLACE) != 0 ||
      renameat2(AT_FDCWD, "DURADUD.NEW", AT_FDCWD, "DURADUD.DAT", RENAME_NOREPLACE) != 0) {
    return 1;
  }
  int directory = open(".", O_RDONLY | O_DIRECTORY);
  return directory < 0 || fsync(directory) != 0 || close(directory) != 0;
}
