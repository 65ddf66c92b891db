// Settings that the project supplies to the lockdown core: the three lists of
// the built-in process monitor operation. They are kept scrambled in the
// program and restored each time one is asked for.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lockdown_core/secret_bytes.hpp"

namespace lockdown_core::settings {

// Programs the process monitor lets run: bare file names (matched without
// regard to ASCII case) or full paths.
std::vector<std::string> allowed_processes();

// SHA-256 thumbprints of the signer certificates whose programs are allowed,
// as 64 upper-case hexadecimal digits.
std::vector<std::string> allowed_signer_certificates();

// SHA-256 digests of the whitelisted files that may run unsigned, as 64
// lower-case hexadecimal digits.
std::vector<std::string> allowed_unsigned_file_hashes();

// The recovery log's passphrase of each program: 64 bytes, rebuilt for every
// write and read and wiped when the value ends. A program reads back only its
// own file.
SecretBytes desktop_recovery_log_passphrase();
SecretBytes service_recovery_log_passphrase();

// The scrypt work factor (log2 of N) with which the recovery log is written.
// The passphrase is a 64-byte key, not a person's password, so a low factor
// loses nothing, while age's usual 18 costs about a second per rewrite and
// would hold up a lockdown of 20 operations for tens of seconds. At 10 a
// rewrite costs a few milliseconds.
inline constexpr int kRecoveryLogWorkFactor = 10;

}  // namespace lockdown_core::settings
