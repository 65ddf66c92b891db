// The simulated machine's student account.
#pragma once

inline constexpr const char* kStudentSid = "S-1-5-21-3623811015-3361044348-30300820-1001";
