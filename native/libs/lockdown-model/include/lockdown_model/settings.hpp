// Settings that the project supplies to the lockdown model: the three lists of
// the built-in process monitor operation. They are kept scrambled in the
// program and restored each time one is asked for.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lockdown_model::settings {

// Programs the process monitor lets run: bare file names (matched without
// regard to ASCII case) or full paths.
std::vector<std::string> allowed_processes();

// SHA-256 thumbprints of the signer certificates whose programs are allowed,
// as 64 upper-case hexadecimal digits.
std::vector<std::string> allowed_signer_certificates();

// SHA-256 digests of the whitelisted files that may run unsigned, as 64
// lower-case hexadecimal digits.
std::vector<std::string> allowed_unsigned_file_hashes();

}  // namespace lockdown_model::settings
