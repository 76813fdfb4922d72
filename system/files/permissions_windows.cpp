#include "core/files.h"

// The new file's access control list and attributes, from the data file's.

#include <aclapi.h>
#include <windows.h>

#include "system/calls/system_call_windows.h"

namespace platform {
namespace {

// The attributes the upgraded file keeps. Read-only is not among them: a read-only data file
// is no usable data file.
constexpr DWORD kept_attributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

void copy_access_control(const File& model, const File& file) {
  PACL access_list = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // It gives no descriptor where it fails.
  system_calls.GetSecurityInfo(model.handle(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                               nullptr, &access_list, nullptr, &descriptor);
  if (descriptor == nullptr) {
    return;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(descriptor, &control, &revision);
  // The entries the data file inherits from the folder, the new file inherits too.
  const SECURITY_INFORMATION inheritance = (control & SE_DACL_PROTECTED) != 0
                                               ? PROTECTED_DACL_SECURITY_INFORMATION
                                               : UNPROTECTED_DACL_SECURITY_INFORMATION;
  system_calls.SetSecurityInfo(file.handle(), SE_FILE_OBJECT,
                               DACL_SECURITY_INFORMATION | inheritance, nullptr, nullptr,
                               access_list, nullptr);
  ::LocalFree(descriptor);
}

}  // namespace

// The new file's list names each user and group that the data file's names, whoever owns it,
// so that every user keeps the access it had.
ErrorOr<void> check_rights_can_be_kept(const File& /*model*/) { return {}; }

ErrorOr<void> give_owner_and_mode(const File& file, const File& model) {
  auto wanted = system::file_information(model.handle());
  if (wanted.is_error()) {
    return {};
  }
  copy_access_control(model, file);
  const DWORD attributes = wanted.release_value().dwFileAttributes & kept_attributes;
  FILE_BASIC_INFO basic{};
  if (system_calls.GetFileInformationByHandleEx(file.handle(), FileBasicInfo, &basic,
                                                sizeof basic) != 0) {
    basic.FileAttributes = attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
    system_calls.SetFileInformationByHandle(file.handle(), FileBasicInfo, &basic, sizeof basic);
  }
  return {};
}
}  // namespace platform
