// Shared pieces of the recovery-log and lockdown-core tests: a private
// folder (also the temporary folder while the test runs), a runtime, and
// operations to log.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "lockdown_core/age_file.hpp"
#include "lockdown_core/recovery_log.hpp"
#include "lockdown_core/recovery_log_settings.hpp"
#include "runtime/runtime.hpp"

namespace lockdown_core::testing {

namespace fs = std::filesystem;

// It is a function because a location holds the passphrase as a function pointer, so tests can
// swap in one that throws or blocks.
inline SecretBytes test_passphrase() {
  return SecretBytes(std::string_view("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
}

// Sets only the identity fields and the enabled flag. With id -1 the name becomes
// "RegistryIntegerValueSetter -1", so entries in one log can be told apart.
inline ApplicableOperation logged_operation(std::int64_t id, std::int64_t definition_id = 9,
                                            std::string name = "RegistryIntegerValueSetter") {
  ApplicableOperation op;
  op.id = id;
  op.definition_id = definition_id;
  op.definition_name = name;
  op.name = name + " " + std::to_string(id);
  op.is_enabled = true;
  return op;
}

// A folder of the test's own, which is also the temporary folder (TMPDIR)
// while the fixture lives.
// NOLINTBEGIN(concurrency-mt-unsafe): the test is alone here
class RecoveryFolder {
 public:
  RecoveryFolder() {
    char tmpl[] = "/tmp/hv-recovery-XXXXXX";
    // mkdtemp overwrites the XXXXXX in place, so the template must be a writable array. Only the
    // tmp folder is created here; data() stays absent until a test or the worker makes it.
    root_ = mkdtemp(tmpl);
    fs::create_directories(root_ / "tmp");
    const char* old = std::getenv("TMPDIR");
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    if (old) old_tmpdir_ = old;
    setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
  }
  ~RecoveryFolder() {
    if (old_tmpdir_) setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    else unsetenv("TMPDIR");
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // NOLINTEND(concurrency-mt-unsafe)
  const fs::path& root() const { return root_; }
  fs::path data() const { return root_ / "data"; }
  fs::path temp() const { return root_ / "tmp"; }

  RecoveryLogLocation location(std::string name = "hv_recovery_log") const {
    RecoveryLogLocation l;
    l.name = std::move(name);
    l.folder = data();
    l.passphrase = &test_passphrase;
    l.work_factor = 10;
    return l;
  }

 private:
  fs::path root_;
  // Empty when TMPDIR was not set, so the destructor unsets it instead of leaving it empty.
  std::optional<std::string> old_tmpdir_;
};

// A file that cannot be opened gives an empty vector, just like an empty file.
inline std::vector<std::uint8_t> file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole content. The parent folder must already exist, since a failed open is not
// reported.
inline void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// The decrypted text of a log file.
inline std::string log_plaintext(const fs::path& path) {
  // A failed decryption returns the error text in angle brackets, so a comparison fails with its
  // reason on show.
  const auto passphrase = test_passphrase();
  auto plain = age::decrypt_with_passphrase(file_bytes(path), passphrase.view());
  if (!plain) return "<" + plain.error().text() + ">";
  return std::string(plain->begin(), plain->end());
}

// Uses the same passphrase and work factor as location(), so a worker or reader set up from it can
// open the file.
inline void write_log(const fs::path& path, const std::vector<ApplicableOperation>& operations) {
  write_bytes(path, *encode_recovery_log(operations, &test_passphrase, 10));
}

// Aborts on failure, because a helper that returns a value cannot use the ASSERT macros.
inline std::unique_ptr<runtime::Runtime> make_runtime(std::size_t threads = 4) {
  auto rt = runtime::Runtime::create(threads);
  if (!rt) std::abort();
  return std::move(*rt);
}

}  // namespace lockdown_core::testing
