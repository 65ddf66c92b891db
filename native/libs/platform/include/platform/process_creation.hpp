// Starting processes as a user: process/thread attribute lists, environment
// blocks of a user (userenv) and CreateProcessAsUserW (advapi32).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "platform/os_error.hpp"
#include "platform/types.hpp"

namespace platform {

// Process creation flags.
inline constexpr Dword kDetachedProcess = 0x00000008;
inline constexpr Dword kCreateNewConsole = 0x00000010;
inline constexpr Dword kCreateUnicodeEnvironment = 0x00000400;
inline constexpr Dword kExtendedStartupInfoPresent = 0x00080000;
inline constexpr Dword kCreateNoWindow = 0x08000000;

// PROC_THREAD_ATTRIBUTE_PARENT_PROCESS: the value is a pointer to a process
// handle opened with PROCESS_CREATE_PROCESS.
inline constexpr Dword kProcThreadAttributeParentProcess = 0x00020000;

// STARTUPINFOEXW as the system fills it: cb (112 on 64-bit Windows), the
// desktop and the attribute list; every other member 0.
struct StartupInfoEx {
  Dword cb = 112;
  std::u16string desktop;
  std::byte* attribute_list = nullptr;
};

// PROCESS_INFORMATION: both handles are the caller's to close.
struct ProcessInformation {
  Handle process;
  Handle thread;
  Dword process_id = 0;
  Dword thread_id = 0;
};

class ProcessCreation {
 public:
  virtual ~ProcessCreation() = default;

  // InitializeProcThreadAttributeList(list, count, 0, size): without a list,
  // fails with ERROR_INSUFFICIENT_BUFFER and sets *size to the bytes needed;
  // with a buffer of that size, initialises it for `count` attributes.
  virtual OsResult<void> initialize_proc_thread_attribute_list(std::byte* list, Dword count, std::size_t* size) = 0;
  // UpdateProcThreadAttribute(list, 0, attribute, value, size, null, null).
  virtual OsResult<void> update_proc_thread_attribute(std::byte* list, Dword attribute, const void* value,
                                                      std::size_t size) = 0;
  // DeleteProcThreadAttributeList (cannot fail).
  virtual void delete_proc_thread_attribute_list(std::byte* list) = 0;

  // CreateEnvironmentBlock(token or null, inherit): the system's block of
  // NUL-terminated "NAME=value" strings ending with one more NUL; it stays
  // the system's until destroy_environment_block.
  virtual OsResult<const char16_t*> create_environment_block(Handle token, bool inherit) = 0;
  // DestroyEnvironmentBlock.
  virtual OsResult<void> destroy_environment_block(const char16_t* block) = 0;

  // CreateProcessAsUserW(token, no application name, command line, no
  // process or thread attributes, handles not inherited, flags, environment,
  // working folder, startup information). The command line may be changed
  // by the call, as on Windows.
  virtual OsResult<ProcessInformation> create_process_as_user(Handle token, std::u16string& command_line, Dword flags,
                                                              const char16_t* environment,
                                                              std::optional<std::u16string_view> working_dir,
                                                              const StartupInfoEx& startup) = 0;
};

}  // namespace platform
