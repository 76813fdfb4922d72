#pragma once

// The Windows side's handles. A HANDLE is a pointer-sized value of its own, never a number to be
// squeezed into an int: each open one has one owner, which closes it once.

#include <windows.h>

#include <utility>

namespace platform {

class Handle {
 public:
  Handle() = default;
  // Takes over what a system call gave: the calls that open a file give INVALID_HANDLE_VALUE for
  // none, and the others nullptr; either is no handle.
  explicit Handle(HANDLE opened) : handle_(opened == nullptr ? INVALID_HANDLE_VALUE : opened) {}
  Handle(Handle&& other) noexcept : handle_(other.release()) {}
  Handle& operator=(Handle&& other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (is_open()) {
      ::CloseHandle(handle_);
    }
  }

  bool is_open() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }
  HANDLE release() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

}  // namespace platform
