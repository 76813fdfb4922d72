#include "core/files.h"

// The new file's owner, group, permission bits, access control list and extended attributes.
// Linux's own: the access control list as the kernel keeps it in an extended attribute, and
// libattr.

#include <attr/libattr.h>
#include <linux/limits.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <span>

#include "system/calls/files_posix.h"

namespace platform {
namespace {

constexpr const char* access_acl = "system.posix_acl_access";

// An access control list as the kernel keeps it in its attribute: a version number, then
// entries of a tag, the rights and an id, little-endian.
constexpr std::size_t acl_header_size = 4;
constexpr std::size_t acl_entry_size = 8;
constexpr std::uint16_t acl_group_obj = 0x04;
constexpr std::uint16_t acl_mask = 0x10;

// The rights, rwx, that the entry tagged tag grants, or absent where acl has none.
unsigned acl_rights(std::span<const std::uint8_t> acl, std::uint16_t tag, unsigned absent) {
  for (std::size_t at = acl_header_size; at + acl_entry_size <= acl.size(); at += acl_entry_size) {
    if ((acl[at] | acl[at + 1] << 8U) == tag) {
      return (acl[at + 2] | acl[at + 3] << 8U) & 07U;
    }
  }
  return absent;
}

// With an access control list the group's bits of a mode are its mask, the most that any
// named user or group may have; without the list, they are what the file's group may do.
mode_t group_bits_without(std::span<const std::uint8_t> acl, mode_t mode) {
  const unsigned group = acl_rights(acl, acl_group_obj, 0) & acl_rights(acl, acl_mask, 07U);
  return (mode & ~static_cast<mode_t>(S_IRWXG)) | (group << 3);
}

// Extended attributes, the access control list aside, are copied as `cp --preserve=xattr`
// copies them: /etc/xattr.conf names those that are not (the kernel's own, the file system's
// own), and one that the file system or this process refuses is left out.
void copy_extended_attributes(const File& model, const File& file) {
  ::attr_copy_fd(nullptr, model.descriptor(), nullptr, file.descriptor(), nullptr, nullptr);
}

}  // namespace

void give_owner_and_mode(const File& file, const File& model) {
  auto model_status = system::fstat(model.descriptor());
  if (model_status.is_error()) {
    return;
  }
  const struct stat wanted = model_status.release_value();
  // Only root may give a file away; anyone may try for the group.
  if (system::fchown(file.descriptor(), wanted.st_uid, wanted.st_gid).is_error()) {
    [[maybe_unused]] const auto group_given =
        system::fchown(file.descriptor(), static_cast<uid_t>(-1), wanted.st_gid);
  }
  auto file_status = system::fstat(file.descriptor());
  if (file_status.is_error()) {
    return;
  }
  const struct stat given = file_status.release_value();
  // Rights given to the data file's owner and group must not go to another user or group.
  const bool same_group = given.st_gid == wanted.st_gid;
  const bool same_owner = same_group && given.st_uid == wanted.st_uid;
  mode_t mode = wanted.st_mode & 0777U;
  // Kept off the stack, which may be small.
  static std::array<std::uint8_t, XATTR_SIZE_MAX> acl;
  auto acl_size = system::fgetxattr(model.descriptor(), access_acl, acl);
  if (acl_size.is_error()) {
    // What the directory's default gave goes.
    [[maybe_unused]] const auto removed = system::fremovexattr(file.descriptor(), access_acl);
  } else if (const auto model_acl = std::span(acl).first(acl_size.release_value());
             !same_owner ||
             system::fsetxattr(file.descriptor(), access_acl, model_acl, 0).is_error()) {
    [[maybe_unused]] const auto removed = system::fremovexattr(file.descriptor(), access_acl);
    mode = group_bits_without(model_acl, mode);
  }
  if (same_owner) {
    copy_extended_attributes(model, file);
  }
  [[maybe_unused]] const auto changed =
      system::fchmod(file.descriptor(), mode & (same_group ? 0777U : 0707U));
}

}  // namespace platform
