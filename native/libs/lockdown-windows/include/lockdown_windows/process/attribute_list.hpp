// Process/thread attribute lists for new processes (the parent process).
#pragma once

#include <cstdint>
#include <expected>
#include <map>

#include "lockdown_windows/error.hpp"
#include "lockdown_windows/util.hpp"
#include "platform/os_error.hpp"

namespace lockdown_windows::process {

// A list initialised for a fixed number of attributes, in a 128-byte aligned
// buffer; released (DeleteProcThreadAttributeList, buffer freed) when it goes.
class ProcThreadAttributeList {
 public:
  ProcThreadAttributeList(util::Win32Buffer buffer, std::uint32_t count) : buffer_(std::move(buffer)), count_(count) {}
  ProcThreadAttributeList(ProcThreadAttributeList&& other) noexcept;
  ProcThreadAttributeList& operator=(ProcThreadAttributeList&&) = delete;
  ProcThreadAttributeList(const ProcThreadAttributeList&) = delete;
  ~ProcThreadAttributeList();

  // UpdateProcThreadAttribute; "not enough capacity" when a new attribute
  // does not fit the count the list was made for. The value must live as
  // long as the list.
  std::expected<void, std::string> set(std::uint32_t attribute, const void* value, std::size_t size);
  std::byte* data() { return buffer_.data(); }

 private:
  util::Win32Buffer buffer_;
  std::uint32_t count_;
  std::map<std::uint32_t, const void*> attributes_;
};

// InitializeProcThreadAttributeList for `count` attributes: its size query,
// then the list (a request over 1 MiB is warned about and capped).
platform::OsResult<util::Win32Buffer> init_proc_thread_attribute_list(std::uint32_t count);
// The list for `count` attributes with no attribute set.
platform::OsResult<ProcThreadAttributeList> new_attribute_list(std::uint32_t count);

}  // namespace lockdown_windows::process
