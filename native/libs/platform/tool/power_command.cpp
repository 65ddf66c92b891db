// hv-platform power: power requests, the active scheme's button settings,
// and power events as Windows broadcasts them.
#include <optional>
#include <string>

#include "args.hpp"
#include "platform/sim/power_admin.hpp"

namespace hv_platform {

namespace {

namespace admin = platform::sim::admin;
using platform::Dword;
using platform::Guid;

// Together with a setting's GUID this addresses a value inside a scheme; the reads, writes and
// removals below all use this one subgroup.
constexpr Guid kButtonSubgroup = platform::guid("4f971e89-eebd-4455-a8de-9e59040e7347");

// Pairs a short command-line name with the GUID of a stored button setting. power_buttons walks
// the table in order, so its order is also the order of the output.
struct NamedSetting {
  const char* name;
  Guid guid;
};
constexpr NamedSetting kButtonSettings[] = {
    {"lid", platform::guid("5ca83367-6e45-459f-a27b-476b1d01c936")},
    {"power", platform::guid("7648efa3-dd9c-4e3e-b566-50f929386280")},
    {"sleep", platform::guid("96996bc0-ad50-47ec-923b-6f41874dd9eb")},
};

// A plain power event, which carries a type and no data; the type goes to post_power_event
// unchanged.
struct NamedEvent {
  const char* name;
  Dword type;
};
constexpr NamedEvent kEvents[] = {
    {"query-suspend", 0x0000},    {"query-suspend-failed", 0x0002},
    {"suspend", 0x0004},          {"resume-critical", 0x0006},
    {"resume", 0x0007},           {"battery-low", 0x0009},
    {"status-change", 0x000A},    {"oem", 0x000B},
    {"resume-automatic", 0x0012},
};

// Setting changes by name: the setting and the value names in order.
struct NamedChange {
  // "lid" stands here and in kButtonSettings with different GUIDs: there it is a stored setting of
  // a scheme, here the reported change to closed or open.
  const char* name;
  Guid setting;
  std::vector<const char*> values;  // value i is data i; empty: a number
};
// The position of a name is the number sent, so reordering a list changes its meaning: "display
// dimmed" sends 2. In "presence" the entry "1" holds the place of value 1, so that "inactive"
// comes out as 2.
const NamedChange kChanges[] = {
    {"source", platform::guid("5d3e9a59-e9d5-4b00-a6bd-ff34ff516548"), {"ac", "dc", "hot"}},
    {"battery", platform::guid("a7ad8041-b45a-4cae-87a3-eecbb468a9e1"), {}},
    {"display", platform::guid("6fe69556-704a-47a0-8f24-c28d936fda47"), {"off", "on", "dimmed"}},
    {"presence", platform::guid("786e8a1d-b427-4344-9207-09e70bdcbea9"), {"present", "1", "inactive"}},
    {"monitor", platform::guid("02731015-4510-4526-99e6-e5a17ebd1aea"), {"off", "on"}},
    {"saving", platform::guid("e00958c0-c213-4ace-ac77-fecced2eeea5"), {"off", "on"}},
    {"away", platform::guid("98a7f580-01f7-48aa-9c0f-44352c29e5c0"), {"exiting", "entering"}},
    {"lid", platform::guid("ba3e0f4d-b817-4094-a2d1-d56379e6a0f3"), {"closed", "open"}},
};

// Short names are tried first and other text is read as a GUID, so settings beyond the table can
// be reached too. The result is empty when neither fits.
std::optional<Guid> setting_by_name(const std::string& name) {
  for (const auto& s : kButtonSettings)
    if (name == s.name) return s.guid;
  return platform::parse_guid(name);
}

int print_delivery(const platform::OsResult<admin::PowerDelivery>& d) {
  if (!d) return fail_with(d.error());
  fmt::print("delivered to {} window(s) and {} service(s)\n", d->windows, d->services);
  return kExitOk;
}

// Lays the value out lowest byte first, as Windows stores a DWORD, whatever the byte order of the
// host: 0x01020304 becomes 04 03 02 01.
std::vector<std::uint8_t> dword_bytes(Dword v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

// The number of words selects the form, with "event" itself counted: two for a plain event, three
// for a named change with its value, four for a raw setting GUID. A name that is not found in its
// form falls through to the usage error at the end.
int power_event(platform::sim::Machine& machine, const std::vector<std::string>& w) {
  if (w.size() == 2)
    for (const auto& e : kEvents)
      if (w[1] == e.name) return print_delivery(admin::post_power_event(machine, e.type));
  if (w.size() == 3) {
    for (const auto& c : kChanges) {
      if (w[1] != c.name) continue;
      std::optional<Dword> value;
      for (std::size_t i = 0; i < c.values.size(); ++i)
        if (w[2] == c.values[i]) value = static_cast<Dword>(i);
      // A number is accepted only for changes without value names. "battery 80" sends 80, but
      // "display 1" is refused and has to be written "display on".
      if (c.values.empty())
        if (auto n = parse_number(w[2])) value = static_cast<Dword>(*n);
      // Once the name has matched, the loop always returns, either with this error or with the
      // delivery.
      if (!value) return usage_error("unknown value " + w[2] + " for " + w[1]);
      return print_delivery(admin::post_power_setting_change(machine, c.setting, dword_bytes(*value)));
    }
  }
  if (w.size() == 4 && w[1] == "setting") {
    auto setting = platform::parse_guid(w[2]);
    auto value = parse_number(w[3]);
    if (!setting || !value) return usage_error("power event setting GUID VALUE");
    return print_delivery(admin::post_power_setting_change(machine, *setting, dword_bytes(static_cast<Dword>(*value))));
  }
  return usage_error("unknown power event (see hv-platform --help)");
}

int power_requests(platform::sim::Machine& machine) {
  auto rows = admin::power_requests(machine);
  if (!rows) return fail_with(rows.error());
  for (const auto& r : *rows) {
    std::string counts;
    for (auto [kind, count] : r.counts) counts += fmt::format(" type {}: {}", kind, count);
    // A request without any counts is still listed, marked "(not set)".
    fmt::print("{:>4}  pid {}  \"{}\"{}\n", r.id, r.pid, r.reason, counts.empty() ? " (not set)" : counts);
  }
  return kExitOk;
}

int power_buttons(platform::sim::Machine& machine) {
  auto scheme = admin::active_power_scheme(machine);
  if (!scheme) return fail_with(scheme.error());
  fmt::print("scheme {}\n", platform::guid_text(*scheme));
  for (const auto& s : kButtonSettings) {
    auto v = admin::power_setting(machine, *scheme, kButtonSubgroup, s.guid);
    if (!v) return fail_with(v.error());
    // The result has two layers: a failed read ended the command above, while a successful read
    // may still hold no value, which prints as "(none)".
    if (*v) fmt::print("{:<6} ac {}  dc {}\n", s.name, (*v)->ac, (*v)->dc);
    else fmt::print("{:<6} (none)\n", s.name);
  }
  return kExitOk;
}

// Expects exactly the two words "setting NAME", which power_command checks before the call;
// words[1] is read here without a test.
int power_setting(platform::sim::Machine& machine, const Args& args) {
  auto setting = setting_by_name(args.words[1]);
  if (!setting) return usage_error("unknown setting " + args.words[1]);
  const auto scheme_text = args.option("scheme");
  auto scheme = scheme_text ? platform::parse_guid(*scheme_text) : std::nullopt;
  // Without --scheme the change applies to the scheme that is active at this moment.
  if (!scheme) {
    auto active = admin::active_power_scheme(machine);
    if (!active) return fail_with(active.error());
    scheme = *active;
  }
  // Removal is handled before the values are looked at, so it needs neither --ac nor --dc.
  if (args.flag("remove")) {
    auto r = admin::remove_power_setting(machine, *scheme, kButtonSubgroup, *setting);
    return r ? kExitOk : fail_with(r.error());
  }
  const auto ac_text = args.option("ac");
  const auto dc_text = args.option("dc");
  auto ac = ac_text ? parse_number(*ac_text) : std::nullopt;
  auto dc = dc_text ? parse_number(*dc_text) : std::nullopt;
  // Both values are required because they are written as one pair; there is no way to change just
  // one and keep the other.
  if (!ac || !dc) return usage_error("power setting SETTING --ac N --dc N [--scheme GUID] | --remove");
  auto r = admin::set_power_setting(machine, *scheme, kButtonSubgroup, *setting,
                                    {static_cast<Dword>(*ac), static_cast<Dword>(*dc)});
  return r ? kExitOk : fail_with(r.error());
}

}  // namespace

int power_command(platform::sim::Machine& machine, const Args& args) {
  const auto& w = args.words;
  if (w.size() == 1 && w[0] == "requests") return power_requests(machine);
  if (w.size() == 1 && w[0] == "buttons") return power_buttons(machine);
  if (w.size() == 2 && w[0] == "setting") return power_setting(machine, args);
  if (w.size() >= 2 && w[0] == "event") return power_event(machine, w);
  if (w.size() == 1 && w[0] == "notifications") {
    auto rows = admin::power_notifications(machine);
    if (!rows) return fail_with(rows.error());
    for (const auto& r : *rows)
      fmt::print("{:>6}  pid {}  {} {}  {}\n", r.handle, r.pid, r.kind == 1 ? "service" : "window", r.recipient,
                 platform::guid_text(r.setting));
    return kExitOk;
  }
  // This size test also admits an empty word list, so the check for empty must stand before w[0]
  // is read. One word prints the active scheme, two words switch to the given one.
  if (w.size() <= 2 && !w.empty() && w[0] == "scheme") {
    if (w.size() == 2) {
      auto g = platform::parse_guid(w[1]);
      if (!g) return usage_error("not a GUID: " + w[1]);
      auto r = admin::set_active_power_scheme(machine, *g);
      return r ? kExitOk : fail_with(r.error());
    }
    auto scheme = admin::active_power_scheme(machine);
    if (!scheme) return fail_with(scheme.error());
    fmt::print("{}\n", platform::guid_text(*scheme));
    return kExitOk;
  }
  return usage_error("power requests|buttons|scheme|setting|event|notifications");
}

}  // namespace hv_platform
