// The programs of the system steps and their arguments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace diagnostics::detail {

inline constexpr const char* kProxyProgram = "netsh";
inline constexpr const char* kAgentsProgram = "powershell";

// Lists the installed services whose name or display name matches one of
// the agent names, as a text table.
inline constexpr std::string_view kAgentsScript =
    "\n"
    "$names = @('Lightspeed','Relay','ZEN','ZSA','ZCM')\n"
    "Get-Service | Where-Object {\n"
    "  ($_.DisplayName -match ($names -join '|')) -or ($_.Name -match ($names -join '|'))\n"
    "} | Select-Object Status, Name, DisplayName | Format-Table -AutoSize | Out-String\n";
static_assert(kAgentsScript.size() == 248);

inline std::vector<std::string> proxy_arguments() { return {"winhttp", "show", "proxy"}; }
inline std::vector<std::string> agents_arguments() {
  return {"-NoProfile", "-NonInteractive", "-Command", std::string(kAgentsScript)};
}

}  // namespace diagnostics::detail
