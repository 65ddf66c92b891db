// Settings that the project supplies to the lockdown core's recovery log: the
// passphrase of each program (kept scrambled in the program) and the work
// factor it is written with.
#pragma once

#include "lockdown_core/secret_bytes.hpp"

namespace lockdown_core::settings {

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
