#include "core/files.h"

// The new file's owner, group, permission bits, access control list and extended attributes.
// Linux's own: POSIX access control lists, through libacl, and libattr.

#include <acl/libacl.h>
#include <attr/libattr.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "core/dos_error.h"
#include "system/calls/files_posix.h"

namespace platform {
namespace {

constexpr const char* access_acl = "system.posix_acl_access";

// An access control list of libacl's, freed with the object that holds it.
class Acl {
 public:
  explicit Acl(acl_t acl) : acl_(acl) {}
  Acl(const Acl&) = delete;
  Acl& operator=(const Acl&) = delete;
  ~Acl() {
    if (acl_ != nullptr) {
      acl_free(acl_);
    }
  }
  acl_t get() const { return acl_; }
  acl_t* address() { return &acl_; }

 private:
  acl_t acl_;
};

// Who may do what with a file, as the kernel decides it: the owner by the owner's entry, a
// named user by that user's entry, a member of the file's group or of a named group by the one
// entry of the user's groups that grants all that is asked, anyone else by the others' entry.
// Each entry holds what it grants in effect, the mask applied; the file's group is the first
// of the groups.
struct Rights {
  struct Entry {
    std::uint32_t id = 0;
    unsigned permissions = 0;  // rwx, as in a mode
  };
  struct Entries {
    static constexpr std::size_t capacity = 64;
    std::array<Entry, capacity> entries{};
    std::size_t count = 0;

    std::span<const Entry> all() const { return std::span(entries).first(count); }
    std::optional<unsigned> of(std::uint32_t id) const {
      for (const Entry& entry : all()) {
        if (entry.id == id) {
          return entry.permissions;
        }
      }
      return std::nullopt;
    }
    // Gives id permissions, in place of any entry it had; false when there is no room.
    bool put(std::uint32_t id, unsigned permissions) {
      for (Entry& entry : std::span(entries).first(count)) {
        if (entry.id == id) {
          entry.permissions = permissions;
          return true;
        }
      }
      if (count == capacity) {
        return false;
      }
      entries[count++] = {id, permissions};
      return true;
    }
    void remove(std::uint32_t id) {
      for (std::size_t at = 0; at < count; ++at) {
        if (entries[at].id == id) {
          entries[at] = entries[--count];
          return;
        }
      }
    }
  };

  std::uint32_t owner = 0;
  unsigned owner_permissions = 0;
  Entries users;   // named users
  Entries groups;  // the file's group, then named groups
  std::uint32_t group = 0;
  unsigned other_permissions = 0;
};

// The process's groups, by which it is a member of a file's group or of a named group.
struct ProcessGroups {
  std::array<gid_t, NGROUPS_MAX + 1> ids{};
  std::size_t count = 0;

  void look_up() {
    const int supplementary = ::getgroups(NGROUPS_MAX, ids.data());
    count = supplementary > 0 ? static_cast<std::size_t>(supplementary) : 0;
    ids[count++] = ::getegid();
  }
  bool has(std::uint32_t group) const {
    return std::ranges::any_of(std::span(ids).first(count),
                               [group](gid_t id) { return id == group; });
  }
};

unsigned permissions_of(acl_entry_t entry) {
  acl_permset_t set = nullptr;
  if (acl_get_permset(entry, &set) != 0) {
    return 0;
  }
  return (acl_get_perm(set, ACL_READ) == 1 ? 4U : 0U) |
         (acl_get_perm(set, ACL_WRITE) == 1 ? 2U : 0U) |
         (acl_get_perm(set, ACL_EXECUTE) == 1 ? 1U : 0U);
}

std::uint32_t qualifier_of(acl_entry_t entry) {
  void* qualifier = acl_get_qualifier(entry);
  auto id = static_cast<std::uint32_t>(-1);
  if (qualifier != nullptr) {
    id = *static_cast<const id_t*>(qualifier);
    acl_free(qualifier);
  }
  return id;
}

// Reads who may do what with file: its owner, group and access control list (or, without a
// list, its mode). False where the list cannot be read or holds more entries than kept here.
bool read_rights(const File& file, Rights& rights) {
  auto status = system::fstat(file.descriptor());
  if (status.is_error()) {
    return false;
  }
  const struct stat given = status.release_value();
  // The list that the mode makes, where the file has none of its own or its file system keeps
  // none.
  acl_t listed = acl_get_fd(file.descriptor());
  if (listed == nullptr && errno == EOPNOTSUPP) {
    listed = acl_from_mode(given.st_mode);
  }
  const Acl acl(listed);
  if (acl.get() == nullptr) {
    return false;
  }
  rights.users.count = 0;
  rights.groups.count = 0;
  rights.owner = given.st_uid;
  rights.group = given.st_gid;
  unsigned mask = 07U;
  std::optional<unsigned> group_permissions;
  acl_entry_t entry = nullptr;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl.get(), which, &entry) == 1;
       which = ACL_NEXT_ENTRY) {
    acl_tag_t tag = ACL_UNDEFINED_TAG;
    acl_get_tag_type(entry, &tag);
    const unsigned permissions = permissions_of(entry);
    bool kept = true;
    switch (tag) {
      case ACL_USER_OBJ:
        rights.owner_permissions = permissions;
        break;
      case ACL_USER:
        // An entry of the owner's own is never consulted.
        if (const std::uint32_t user = qualifier_of(entry); user != rights.owner) {
          kept = rights.users.put(user, permissions);
        }
        break;
      case ACL_GROUP_OBJ:
        group_permissions = permissions;
        break;
      case ACL_GROUP:
        kept = rights.groups.put(qualifier_of(entry), permissions);
        break;
      case ACL_MASK:
        mask = permissions;
        break;
      case ACL_OTHER:
        rights.other_permissions = permissions;
        break;
      default:
        return false;
    }
    if (!kept) {
      return false;
    }
  }
  // A named entry of the file's own group grants beside the group's entry; where neither holds
  // the other, no one entry says what the group may do.
  const std::optional<unsigned> named_as_group = rights.groups.of(rights.group);
  unsigned group = group_permissions.value_or(0);
  if (named_as_group) {
    if ((*named_as_group | group) != *named_as_group && (*named_as_group | group) != group) {
      return false;
    }
    group |= *named_as_group;
    rights.groups.remove(rights.group);
  }
  // The file's group first.
  if (!rights.groups.put(rights.group, group)) {
    return false;
  }
  std::swap(rights.groups.entries[0], rights.groups.entries[rights.groups.count - 1]);
  for (Rights::Entry& named : std::span(rights.users.entries).first(rights.users.count)) {
    named.permissions &= mask;
  }
  for (Rights::Entry& named : std::span(rights.groups.entries).first(rights.groups.count)) {
    named.permissions &= mask;
  }
  return true;
}

bool holds(unsigned permissions, unsigned part) { return (permissions & part) == part; }

// What user, a member of groups alone, may do with the file, where one set of permissions says
// it: the one entry of the user's groups that grants all that is asked must grant all that any
// of them grants.
std::optional<unsigned> access_of(const Rights& rights, std::uint32_t user,
                                  const ProcessGroups& groups) {
  if (user == rights.owner) {
    return rights.owner_permissions;
  }
  if (const auto named = rights.users.of(user)) {
    return named;
  }
  unsigned granted = 0;
  bool member = false;
  for (const Rights::Entry& entry : rights.groups.all()) {
    if (groups.has(entry.id)) {
      granted |= entry.permissions;
      member = true;
    }
  }
  if (!member) {
    return rights.other_permissions;
  }
  for (const Rights::Entry& entry : rights.groups.all()) {
    if (groups.has(entry.id) && entry.permissions == granted) {
      return granted;
    }
  }
  return std::nullopt;
}

// Whether an entry that grants what the others' entry grants may be added or left out without
// changing what anyone may do: so where every entry of the groups grants at least that.
bool others_below_every_group(const Rights& rights) {
  return std::ranges::all_of(rights.groups.all(), [&](const Rights::Entry& entry) {
    return holds(entry.permissions, rights.other_permissions);
  });
}

bool same_for_groups(const Rights& a, const Rights& b) {
  const bool others_below = others_below_every_group(a) && others_below_every_group(b);
  // An entry of one list only must grant what the others may, and add or take nothing so.
  const auto agree = [&](const Rights& one, const Rights& other) {
    return std::ranges::all_of(one.groups.all(), [&](const Rights::Entry& entry) {
      const std::optional<unsigned> matching = other.groups.of(entry.id);
      return matching ? *matching == entry.permissions
                      : others_below && entry.permissions == one.other_permissions;
    });
  };
  return a.other_permissions == b.other_permissions && agree(a, b) && agree(b, a);
}

std::optional<unsigned> entry_of_user(const Rights& rights, std::uint32_t user) {
  return user == rights.owner ? std::optional(rights.owner_permissions) : rights.users.of(user);
}

// What a user whose groups are not known may do where the list has no entry of the user's
// own: what the others may, where every group grants just that.
std::optional<unsigned> access_whatever_the_groups(const Rights& rights) {
  const bool all_as_others = std::ranges::all_of(
      rights.groups.all(),
      [&](const Rights::Entry& entry) { return entry.permissions == rights.other_permissions; });
  return all_as_others ? std::optional(rights.other_permissions) : std::nullopt;
}

// Whether every user may do with a file of rights b exactly what it may with one of rights a.
// This process's own user is looked at with its groups; of other users only the groups are not
// known.
bool same_access(const Rights& a, const Rights& b, const ProcessGroups& groups) {
  if (!same_for_groups(a, b)) {
    return false;
  }
  const std::uint32_t running = ::geteuid();
  const auto agree = [&](const Rights& one, const Rights& other, std::uint32_t user) {
    const std::optional<unsigned> own = entry_of_user(one, user);
    if (!own) {
      return true;
    }
    std::optional<unsigned> elsewhere = entry_of_user(other, user);
    if (!elsewhere) {
      elsewhere =
          user == running ? access_of(other, user, groups) : access_whatever_the_groups(other);
    }
    return own == elsewhere;
  };
  const auto all_agree = [&](const Rights& one, const Rights& other) {
    return agree(one, other, one.owner) &&
           std::ranges::all_of(one.users.all(), [&](const Rights::Entry& entry) {
             return agree(one, other, entry.id);
           });
  };
  return all_agree(a, b) && all_agree(b, a);
}

// Leaves out the entries that grant a user or group what it would have without them, so that
// a mode alone says rights that name no one in particular (a FAT file system's, which every
// user may read and write): that is where every group may do what everyone else may.
void leave_out_what_changes_nothing(Rights& rights) {
  if (!access_whatever_the_groups(rights)) {
    return;
  }
  for (std::size_t at = rights.users.count; at-- > 0;) {
    if (rights.users.entries[at].permissions == rights.other_permissions) {
      rights.users.remove(rights.users.entries[at].id);
    }
  }
  rights.groups.count = 1;
}

// Makes rights give every user of a file of rights model the same access where the file
// belongs to owner and group; false where no list can.
bool carried(const Rights& model, std::uint32_t owner, std::uint32_t group,
             const ProcessGroups& groups, Rights& rights) {
  rights = model;
  if (owner != model.owner) {
    const std::optional<unsigned> new_owners = access_of(model, owner, groups);
    if (!new_owners) {
      return false;
    }
    rights.owner = owner;
    rights.owner_permissions = *new_owners;
    rights.users.remove(owner);
    if (!rights.users.put(model.owner, model.owner_permissions)) {
      return false;
    }
  }
  if (group != model.group) {
    // The new group's members get what they had by an entry of that group's, or else what
    // the others had, which adds nothing for those also in another group only where every
    // group grants at least that. The data file's group keeps its rights by an entry of its
    // own.
    const std::optional<unsigned> named = model.groups.of(group);
    if (!named && !others_below_every_group(model)) {
      return false;
    }
    rights.group = group;
    rights.groups.count = 0;
    rights.groups.put(group, named.value_or(model.other_permissions));
    for (const Rights::Entry& entry : model.groups.all()) {
      if (entry.id != group && !rights.groups.put(entry.id, entry.permissions)) {
        return false;
      }
    }
  }
  leave_out_what_changes_nothing(rights);
  return same_access(model, rights, groups);
}

// Whether a mode alone says what rights say: no entry of a named user or group is needed.
bool fits_a_mode(const Rights& rights) {
  return rights.users.count == 0 && rights.groups.count == 1;
}

mode_t mode_of(const Rights& rights) {
  return static_cast<mode_t>(rights.owner_permissions << 6U |
                             rights.groups.all()[0].permissions << 3U | rights.other_permissions);
}

bool add_entry(acl_t& acl, acl_tag_t tag, const id_t* id, unsigned permissions) {
  acl_entry_t entry = nullptr;
  acl_permset_t set = nullptr;
  if (acl_create_entry(&acl, &entry) != 0 || acl_set_tag_type(entry, tag) != 0 ||
      (id != nullptr && acl_set_qualifier(entry, id) != 0) || acl_get_permset(entry, &set) != 0 ||
      acl_clear_perms(set) != 0) {
    return false;
  }
  for (const acl_perm_t permission : {ACL_READ, ACL_WRITE, ACL_EXECUTE}) {
    if ((permissions & permission) != 0 && acl_add_perm(set, permission) != 0) {
      return false;
    }
  }
  return acl_set_permset(entry, set) == 0;
}

// Gives file rights, as an access control list where a mode cannot say them. The list's mask
// is all that its named entries grant, which they grant in effect.
ErrorOr<void> give_rights(const File& file, const Rights& rights) {
  if (fits_a_mode(rights)) {
    [[maybe_unused]] const auto removed = system::fremovexattr(file.descriptor(), access_acl);
    return system::fchmod(file.descriptor(), mode_of(rights));
  }
  Acl acl(acl_init(static_cast<int>(rights.users.count + rights.groups.count + 3)));
  bool made =
      acl.get() != nullptr &&
      add_entry(*acl.address(), ACL_USER_OBJ, nullptr, rights.owner_permissions) &&
      add_entry(*acl.address(), ACL_GROUP_OBJ, nullptr, rights.groups.all()[0].permissions) &&
      add_entry(*acl.address(), ACL_OTHER, nullptr, rights.other_permissions);
  for (const Rights::Entry& entry : rights.users.all()) {
    const id_t id = entry.id;
    made = made && add_entry(*acl.address(), ACL_USER, &id, entry.permissions);
  }
  for (const Rights::Entry& entry : rights.groups.all().subspan(1)) {
    const id_t id = entry.id;
    made = made && add_entry(*acl.address(), ACL_GROUP, &id, entry.permissions);
  }
  if (!made || acl_calc_mask(acl.address()) != 0) {
    return not_enough_memory;
  }
  if (acl_set_fd(file.descriptor(), acl.get()) != 0) {
    return last_dos_error();
  }
  return {};
}

// Extended attributes, the access control list aside, are copied as `cp --preserve=xattr`
// copies them: /etc/xattr.conf names those that are not (the kernel's own, the file system's
// own), and one that the file system or this process refuses is left out.
void copy_extended_attributes(const File& model, const File& file) {
  ::attr_copy_fd(nullptr, model.descriptor(), nullptr, file.descriptor(), nullptr, nullptr);
}

// Kept off the stack, which may be small.
struct Kept {
  ProcessGroups groups;
  Rights model;
  Rights planned;
  Rights given;
};
Kept& kept() {
  static Kept rights;
  rights.groups.look_up();
  return rights;
}

// Where a file that this process makes belongs, given that of model: only root may give a
// file away, and anyone else a group only that it is a member of.
std::pair<std::uint32_t, std::uint32_t> where_a_new_file_goes(const struct stat& model,
                                                              const ProcessGroups& groups) {
  const std::uint32_t running = ::geteuid();
  const std::uint32_t owner = running == 0 ? model.st_uid : running;
  if (running == 0 || groups.has(model.st_gid)) {
    return {owner, model.st_gid};
  }
  // The directory's group where it passes its group on, else this process's.
  auto directory = system::stat(".");
  if (!directory.is_error()) {
    const struct stat status = directory.release_value();
    if ((status.st_mode & S_ISGID) != 0) {
      return {owner, status.st_gid};
    }
  }
  return {owner, ::getegid()};
}

// The bits of a mode that say what the file's owner, group and others may do, where the group
// may do what its own entry of the list allows, never the list's mask.
mode_t mode_without_list(const File& model, mode_t mode, Rights& rights) {
  const unsigned group = read_rights(model, rights) ? rights.groups.all()[0].permissions : 0;
  return (mode & ~static_cast<mode_t>(S_IRWXG)) | static_cast<mode_t>(group << 3U);
}

}  // namespace

ErrorOr<void> check_rights_can_be_kept(const File& model) {
  const struct stat status = TRY(system::fstat(model.descriptor()));
  Kept& rights = kept();
  const auto [owner, group] = where_a_new_file_goes(status, rights.groups);
  // The list is read only where it is needed: libacl takes its memory from the heap, which a
  // run otherwise never uses.
  if (owner == status.st_uid && group == status.st_gid) {
    return {};
  }
  if (!read_rights(model, rights.model) ||
      !carried(rights.model, owner, group, rights.groups, rights.planned)) {
    return access_denied;
  }
  // A file system that keeps no list gives the new file only what a mode says.
  std::array<std::uint8_t, 1> probe{};
  auto listed = system::fgetxattr(model.descriptor(), access_acl, probe);
  if (!fits_a_mode(rights.planned) && listed.is_error() &&
      listed.error().system_code == EOPNOTSUPP) {
    return access_denied;
  }
  return {};
}

ErrorOr<void> give_owner_and_mode(const File& file, const File& model) {
  auto model_status = system::fstat(model.descriptor());
  if (model_status.is_error()) {
    return {};
  }
  const struct stat wanted = model_status.release_value();
  // Only root may give a file away; anyone may try for the group.
  if (system::fchown(file.descriptor(), wanted.st_uid, wanted.st_gid).is_error()) {
    [[maybe_unused]] const auto group_given =
        system::fchown(file.descriptor(), static_cast<uid_t>(-1), wanted.st_gid);
  }
  auto file_status = system::fstat(file.descriptor());
  if (file_status.is_error()) {
    return {};
  }
  const struct stat given = file_status.release_value();
  if (given.st_uid == wanted.st_uid && given.st_gid == wanted.st_gid) {
    // The data file's own list, or none: what the directory's default gave goes.
    mode_t mode = wanted.st_mode & 0777U;
    const Acl acl(acl_extended_fd(model.descriptor()) == 1 ? acl_get_fd(model.descriptor())
                                                           : nullptr);
    if (acl.get() == nullptr || acl_set_fd(file.descriptor(), acl.get()) != 0) {
      [[maybe_unused]] const auto removed = system::fremovexattr(file.descriptor(), access_acl);
      if (acl.get() != nullptr) {
        mode = mode_without_list(model, mode, kept().model);
      }
    }
    copy_extended_attributes(model, file);
    [[maybe_unused]] const auto changed = system::fchmod(file.descriptor(), mode);
    return {};
  }
  // Another owner or group: every user keeps exactly the access the data file gave, by a list
  // that names the data file's owner and group beside the new ones, or the run goes no further.
  Kept& rights = kept();
  if (!read_rights(model, rights.model) ||
      !carried(rights.model, given.st_uid, given.st_gid, rights.groups, rights.planned)) {
    return access_denied;
  }
  [[maybe_unused]] const auto set = give_rights(file, rights.planned);
  if (!read_rights(file, rights.given) || !same_access(rights.model, rights.given, rights.groups)) {
    return access_denied;
  }
  return {};
}

}  // namespace platform
