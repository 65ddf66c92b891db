// UTF-8 checks shared by the readers and writers (the base package's).
#pragma once

#include "base/utf8.hpp"

namespace strict_json {

using base::append_code_point;
using base::append_utf8_lossy;
using base::is_valid_utf8;
using base::utf8_sequence_length;

}  // namespace strict_json
