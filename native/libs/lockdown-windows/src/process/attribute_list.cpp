/*
 * Builds and owns the attribute list that Windows takes when a process is created with extended
 * startup information. The list is opaque memory whose size only the system knows, so it is
 * measured, allocated and initialised before attributes can be set. Its capacity is fixed at
 * creation, and the destructor deletes the list while the buffer still exists.
 */
#include "lockdown_windows/process/attribute_list.hpp"

#include "platform/backends.hpp"

namespace lockdown_windows::process {

ProcThreadAttributeList::ProcThreadAttributeList(ProcThreadAttributeList&& other) noexcept
    : buffer_(std::move(other.buffer_)), count_(other.count_), attributes_(std::move(other.attributes_)) {}

ProcThreadAttributeList::~ProcThreadAttributeList() {
  if (buffer_.data()) platform::process_creation()->delete_proc_thread_attribute_list(buffer_.data());
}

std::expected<void, std::string> ProcThreadAttributeList::set(std::uint32_t attribute, const void* value,
                                                              std::size_t size) {
  // Only a new attribute uses up a slot. With a count of 1, setting the same attribute twice
  // passes this check, while a second, different one is refused.
  if (!attributes_.contains(attribute) && attributes_.size() >= count_) return std::unexpected("not enough capacity");
  auto updated = platform::process_creation()->update_proc_thread_attribute(buffer_.data(), attribute, value, size);
  if (!updated) return std::unexpected(platform::display(updated.error()));
  // Only the pointer is recorded. Windows also keeps the pointer rather than the data, so the
  // value must stay alive until the list is destroyed.
  attributes_[attribute] = value;
  return {};
}

platform::OsResult<util::Win32Buffer> init_proc_thread_attribute_list(std::uint32_t count) {
  auto creation = platform::process_creation();
  std::size_t size = 0;
  auto query = creation->initialize_proc_thread_attribute_list(nullptr, count, &size);
  // The sizing call has no buffer and is expected to fail with the insufficient buffer error.
  // Success would mean that no usable size was reported, so it is treated as an error.
  if (query) return platform::os_fail(platform::kErrorInvalidParameter);
  if (!query.error().is_win32(platform::kErrorInsufficientBuffer)) return std::unexpected(query.error());
  util::Win32Buffer buffer;
  // The buffer counts its size in 32 bits, so a larger size is capped instead of wrapping round to
  // a small number.
  buffer.requested_size = static_cast<std::uint32_t>(std::min<std::size_t>(size, 0xFFFFFFFF));
  util::resize_win32_buffer(buffer);
  std::size_t length = buffer.len();
  auto made = creation->initialize_proc_thread_attribute_list(buffer.data(), count, &length);
  if (!made) return std::unexpected(made.error());
  return buffer;
}

platform::OsResult<ProcThreadAttributeList> new_attribute_list(std::uint32_t count) {
  auto buffer = init_proc_thread_attribute_list(count);
  if (!buffer) return std::unexpected(buffer.error());
  return ProcThreadAttributeList(std::move(*buffer), count);
}

}  // namespace lockdown_windows::process
