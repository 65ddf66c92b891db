// hv-platform battery: the batteries the battery reader enumerates.
#include "args.hpp"
#include "platform/sim/battery_admin.hpp"

namespace hv_platform {

namespace admin = platform::sim::admin;

namespace {

// Lists the batteries of the machine, or replaces them with one described on the command line,
// with none, or with the host's own. A battery set as unreadable carries an error code, and list
// then prints that error in place of its charge. Input is checked before anything is stored, so a
// usage error leaves the batteries as they were.
int list_batteries(platform::sim::Machine& machine) {
  auto list = admin::batteries(machine);
  if (!list) return fail_with(list.error());
  if (list->empty()) fmt::print("no battery\n");
  for (const auto& b : *list) {
    if (b.unreadable) {
      fmt::print("unreadable  {}\n", platform::display(platform::OsError(*b.unreadable)));
      continue;
    }
    fmt::print("{:.1f}%  {}  {} of {} Wh\n",
               platform::BatteryInfo{b.energy, b.energy_full, b.state}.state_of_charge() * 100,
               admin::battery_state_name(b.state), b.energy, b.energy_full);
  }
  return kExitOk;
}

}  // namespace

int battery_command(platform::sim::Machine& machine, const Args& args) {
  const auto& w = args.words;
  if (w.size() == 1 && w[0] == "list") return list_batteries(machine);
  if (w.size() == 1 && w[0] == "none") {
    auto done = admin::set_batteries(machine, {});
    return done ? kExitOk : fail_with(done.error());
  }
  if (w.size() == 1 && (w[0] == "from-host" || w[0] == "simulated")) {
    auto done = admin::use_host_batteries(machine, w[0] == "from-host");
    return done ? kExitOk : fail_with(done.error());
  }
  if (w.size() == 2 && w[0] == "set") {
    auto percent = parse_number(w[1]);
    // The parsed number is unsigned, so just the upper bound needs a test.
    if (!percent || *percent > 100) return usage_error("the level is a percentage from 0 to 100");
    admin::SimBattery b;
    b.energy_full = 50.0;
    // The level is stored as energy out of a fixed 50 Wh: 40 percent becomes 20 Wh, and list works
    // the percentage out again from the two.
    b.energy = b.energy_full * static_cast<double>(*percent) / 100.0;
    auto state = admin::battery_state_from_name(args.option("state").value_or("discharging"));
    if (!state) return usage_error("the state is unknown, charging, discharging, empty or full");
    b.state = *state;
    if (auto code = args.option("unreadable")) {
      auto value = parse_number(*code);
      if (!value) return usage_error("the error is a Win32 code or an HRESULT");
      // Values up to 0xFFFF are taken as Win32 codes and wrapped, so 5 becomes 0x80070005;
      // anything larger is kept as an HRESULT already.
      b.unreadable = *value <= 0xFFFF ? platform::hresult_from_win32(static_cast<platform::Dword>(*value))
                                      : static_cast<platform::Hresult>(*value);
    }
    // Replaces the whole list, so a second set does not add a second battery.
    auto done = admin::set_batteries(machine, {b});
    return done ? kExitOk : fail_with(done.error());
  }
  return usage_error("battery list|set PERCENT [--state S] [--unreadable CODE]|none|from-host|simulated");
}

}  // namespace hv_platform
