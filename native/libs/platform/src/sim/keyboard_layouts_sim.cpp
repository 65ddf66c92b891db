// The input state of the simulated machine: the enabled keyboard layouts and
// text-service profiles of the student, the active one, the default input
// language and the locales; the layouts' texts and the profiles' descriptions
// are registry keys.
#include <cstring>

#include <fmt/format.h>

#include "platform/reg_data.hpp"
#include "platform/sim/keyboard_admin.hpp"
#include "platform/utf16.hpp"
#include "sim/facilities.hpp"
#include "sim/machine_impl.hpp"
#include "sim/registry_store.hpp"

namespace platform::sim {

namespace {

constexpr std::string_view kKeyboardLayoutsFacility = "keyboard_layouts";

// input_state is held to a single row by the check on id, so the code reads and updates it with id
// = 1. A NULL active_profile means that a plain layout is active and no text service. list_order
// keeps the enabled entries in their listed order.
constexpr std::string_view kKeyboardLayoutsSchema = R"sql(
CREATE TABLE IF NOT EXISTS input_enabled (
  list_order INTEGER PRIMARY KEY, profile_type INTEGER NOT NULL, sz_id TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS input_state (
  id INTEGER PRIMARY KEY CHECK (id = 1), active_layout TEXT NOT NULL, active_profile TEXT,
  default_layout TEXT NOT NULL, language_tag TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS locales (lcid INTEGER PRIMARY KEY, name TEXT NOT NULL, language TEXT NOT NULL);
)sql";

constexpr std::string_view kKeyboardLayoutsTableNames[] = {"input_enabled", "input_state", "locales"};

// The Japanese IME of an exam PC's language options.
constexpr std::string_view kImeClsid = "03B5835F-F03C-411B-9CE2-AA23E1171E36";
constexpr std::string_view kImeProfile = "A76C93D9-5523-4E90-AAFA-4DB112F9AC76";

// Writes one string value, creating the key from a backslash-separated path whose first component
// is the hive.
void put_text(Db& db, const std::string& path, std::string_view name, std::string_view text) {
  reg::Path parts;
  std::size_t start = 0;
  // The comparison includes the end of the path so that the last component is taken too. For "A\B"
  // the pieces start at 0 and 2, then start becomes 4, past the size of 3, and the loop ends. A
  // trailing backslash would add an empty component.
  while (start <= path.size()) {
    auto end = path.find('\\', start);
    if (end == std::string::npos) end = path.size();
    parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  auto [id, created] = reg::create(db, parts);
  reg::put_value(db, id, name, kRegSz, reg_data::sz(std::string(text)));
}

// Fills the tables and can run again on a machine that already has data. Locales are topped up on
// every run, while the enabled list, the state row and the registry texts are written only when
// input_state is still empty.
void seed_input(Db& db, const std::filesystem::path&) {
  struct Locale {
    int lcid;
    const char* name;
    const char* language;
  };
  for (const auto& l : {Locale{0x0409, "en-US", "English (United States)"}, Locale{0x0407, "de-DE", "German (Germany)"},
                        Locale{0x040c, "fr-FR", "French (France)"}, Locale{0x0809, "en-GB", "English (United Kingdom)"},
                        Locale{0x0411, "ja-JP", "Japanese (Japan)"}})
    db.query("INSERT OR IGNORE INTO locales(lcid, name, language) VALUES (?1, ?2, ?3)")
        .args(l.lcid, l.name, l.language)
        .run();
  auto any = db.query("SELECT 1 FROM input_state");
  // An existing state row means that the machine was set up before; stopping here keeps the
  // layouts chosen since then.
  if (any.step()) return;
  // Rows may exist without a state row. They have to go, since the inserts below number from 1 and
  // list_order is the primary key.
  db.exec("DELETE FROM input_enabled");
  // Doubled braces print as single ones, so this gives "0411:{class id}{profile id}".
  // activate_profile builds the same shape from its arguments and looks for it in the list, so the
  // two formats must stay alike.
  auto ime = fmt::format("0411:{{{}}}{{{}}}", kImeClsid, kImeProfile);
  int order = 0;
  for (auto [type, id] :
       {std::pair{kLotpTypeKeyboardLayout, std::string("0409:00000409")},
        std::pair{kLotpTypeKeyboardLayout, std::string("0407:00000407")}, std::pair{kLotpTypeInputProcessor, ime}})
    db.query("INSERT INTO input_enabled(list_order, profile_type, sz_id) VALUES (?1, ?2, ?3)")
        .args(++order, static_cast<std::int64_t>(type), id)
        .run();
  // active_profile is left out and so starts as NULL: the machine begins on the US layout with the
  // IME enabled but not active.
  db.exec(
      "INSERT INTO input_state(id, active_layout, default_layout, language_tag) "
      "VALUES (1, '00000409', '00000409', 'en-US')");
  auto key =
      fmt::format("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\CTF\\TIP\\{{{}}}\\LanguageProfile\\0x00000411\\{{{}}}",
                  kImeClsid, kImeProfile);
  put_text(db, key, "Description", "Microsoft IME");
  // This is a reference to a string resource in a DLL, stored as plain text; nothing here resolves
  // it.
  put_text(db, key, "Display Description", "@%SystemRoot%\\System32\\input.dll,-5072");
}

// Gathers the enabled list and the state row into one value, which the methods below and
// admin::input_state share. Without a state row the list is still filled and the other fields keep
// their defaults.
admin::InputState read_state(Db& db) {
  admin::InputState s;
  auto q = db.query("SELECT profile_type, sz_id FROM input_enabled ORDER BY list_order");
  while (q.step()) s.enabled.push_back({static_cast<Dword>(q.integer(0)), q.text(1)});
  auto st =
      db.query("SELECT active_layout, active_profile, default_layout, language_tag FROM input_state WHERE id = 1");
  if (st.step()) {
    s.active_layout = st.text(0);
    s.active_profile = st.optional_text(1);
    s.default_layout = st.text(2);
    s.language_tag = st.text(3);
  }
  return s;
}

// Looks up a locale and returns its name first and its language text second, or nothing when the
// id is not in the table.
std::optional<std::pair<std::string, std::string>> locale(Db& db, Dword lcid) {
  auto q = db.query("SELECT name, language FROM locales WHERE lcid = ?1");
  // Only the low 16 bits, the language id, take part in the lookup; the sort order above them is
  // dropped, so 0x00010407 finds the row of 0x0407.
  q.bind(1, static_cast<std::int64_t>(lcid & 0xFFFF));
  if (!q.step()) return std::nullopt;
  return std::pair{q.text(0), q.text(1)};
}

// Copies the text with its terminator: the units written, or the units
// needed when `size` is 0.
OsResult<int> copy_out(const std::string& text, char16_t* buffer, int size) {
  auto units = to_utf16(text);
  // The terminator counts as a unit: "en-US" needs 6.
  int needed = static_cast<int>(units.size()) + 1;
  // The size query is answered before the buffer is looked at, so a caller may pass a null buffer
  // together with size 0.
  if (size == 0) return needed;
  // A buffer that is too small, or a null one with a nonzero size, fails with nothing written. A
  // negative size also ends here, since needed is at least 1.
  if (size < needed || !buffer) return os_fail(kErrorInsufficientBuffer);
  std::memcpy(buffer, units.data(), units.size() * sizeof(char16_t));
  buffer[units.size()] = u'\0';
  return needed;
}

// Turns a layout handle into the eight-digit id the tables store. The layout sits in bits 16 to 31
// and the language below it, so 0x04070409 gives "00000407".
std::string layout_text(Hkl layout) {
  return fmt::format("{:08x}", static_cast<std::uint32_t>(layout >> 16) & 0xFFFFu);
}

class SimKeyboardLayouts final : public KeyboardLayouts {
 public:
  explicit SimKeyboardLayouts(std::shared_ptr<Machine> machine) : machine_(std::move(machine)) {}

  Dword enum_enabled_layout_or_tip(LayoutOrTipProfile* buffer, Dword length) override {
    auto r = machine_->impl().call<Dword>(kKeyboardLayoutsFacility, "EnumEnabledLayoutOrTip", "",
                                          fmt::format("length {}", length), [&](Db& db) -> OsResult<Dword> {
                                            auto enabled = read_state(db).enabled;
                                            // Without a buffer the result is the number of enabled
                                            // entries, whatever the length. With one, it is the
                                            // number of entries filled: three enabled entries and
                                            // a length of 2 give 2.
                                            if (!buffer) return static_cast<Dword>(enabled.size());
                                            Dword n = 0;
                                            for (; n < length && n < enabled.size(); ++n) {
                                              // Each entry is reset first, so that a shorter id is
                                              // not followed by characters left in the caller's
                                              // buffer.
                                              buffer[n] = LayoutOrTipProfile{};
                                              buffer[n].profile_type = enabled[n].profile_type;
                                              auto units = to_utf16(enabled[n].id);
                                              // Ids longer than 259 units are cut at that length.
                                              std::copy_n(units.begin(), std::min<std::size_t>(units.size(), 259),
                                                          buffer[n].sz_id.begin());
                                            }
                                            return n;
                                          });
    // The return type has no room for an error, so a failed call looks the same as an empty list.
    return r ? *r : 0;
  }

  OsResult<void> get_keyboard_layout_name(std::array<char16_t, 9>& name) override {
    return machine_->impl().call<void>(
        kKeyboardLayoutsFacility, "GetKeyboardLayoutNameW", "", "", [&](Db& db) -> OsResult<void> {
          auto units = to_utf16(read_state(db).active_layout);
          // Clearing all nine units and copying at most eight leaves the last one as the
          // terminator. The name is that of the active layout even while a text service is active,
          // because activate_profile leaves active_layout alone.
          name.fill(u'\0');
          std::copy_n(units.begin(), std::min<std::size_t>(units.size(), 8), name.begin());
          return {};
        });
  }

  OsResult<Hkl> load_keyboard_layout(const std::u16string& id, Dword flags) override {
    auto text = from_utf16_lossy(id);
    return machine_->impl().call<Hkl>(
        kKeyboardLayoutsFacility, "LoadKeyboardLayoutW", text, fmt::format("flags {:#x}", flags),
        [&](Db& db) -> OsResult<Hkl> {
      // Only installed layouts load: a key below Keyboard Layouts.
          reg::Path key{
              std::string(reg::kMachineHive), "SYSTEM", "CurrentControlSet", "Control", "Keyboard Layouts", text};
          // The length and the registry key are checked before the text is parsed as a number, so
          // an id that is not installed is refused with an error and never reaches stoul.
          if (text.size() != 8 || !reg::find(db, key)) return os_fail(kErrorInvalidParameter);
          auto number = static_cast<std::uint32_t>(std::stoul(text, nullptr, 16));
          auto language = number & 0xFFFFu;
          // The language fills both halves of the handle: "00000407" becomes 0x04070407.
          // layout_text reads the upper half back.
          Hkl layout = (static_cast<Hkl>(number & 0xFFFFu) << 16) | language;
          // Without the activate flag the call only checks the id and returns its handle; the
          // input state stays as it was.
          if (flags & kKlfActivate) {
            auto tag = locale(db, language);
            // A layout and a text-service profile are not active together, so switching to a
            // layout clears the profile. The tag becomes empty for a language missing from
            // locales, as the column does not accept NULL.
            db.query("UPDATE input_state SET active_layout = ?1, active_profile = NULL, language_tag = ?2 WHERE id = 1")
                .args(text, tag ? tag->first : std::string())
                .run();
          }
          return layout;
        });
  }

  OsResult<void> set_default_input_language(Hkl layout) override {
    return machine_->impl().call<void>(
        kKeyboardLayoutsFacility, "SystemParametersInfoW", layout_text(layout), "SPI_SETDEFAULTINPUTLANG",
        [&](Db& db) -> OsResult<void> {
          db.query("UPDATE input_state SET default_layout = ?1 WHERE id = 1").args(layout_text(layout)).run();
          return {};
        });
  }

  // The request is passed to the machine's call wrapper and succeeds, but the callback changes no
  // table, so the active layout stays the same.
  OsResult<void> post_input_language_change_request(Hkl layout) override {
    return machine_->impl().call<void>(kKeyboardLayoutsFacility, "PostMessageW", layout_text(layout),
                                       "WM_INPUTLANGCHANGEREQUEST", [](Db&) -> OsResult<void> { return {}; });
  }

  OsResult<int> get_locale_language_name(Dword lcid, char16_t* buffer, int size) override {
    return machine_->impl().call<int>(kKeyboardLayoutsFacility, "GetLocaleInfoW", fmt::format("{:#06x}", lcid),
                                      "LOCALE_SLANGUAGE", [&](Db& db) -> OsResult<int> {
                                        auto l = locale(db, lcid);
                                        if (!l) return os_fail(kErrorInvalidParameter);
                                        // The second half of the pair is the language text. For
                                        // 0x0411 that is "Japanese (Japan)", 17 units with the
                                        // terminator.
                                        return copy_out(l->second, buffer, size);
                                      });
  }

  OsResult<int> lcid_to_locale_name(Dword lcid, char16_t* buffer, int size) override {
    return machine_->impl().call<int>(kKeyboardLayoutsFacility, "LCIDToLocaleName", fmt::format("{:#06x}", lcid), "",
                                      [&](Db& db) -> OsResult<int> {
                                        auto l = locale(db, lcid);
                                        if (!l) return os_fail(kErrorInvalidParameter);
                                        // The first half of the pair is the locale name, such as
                                        // "ja-JP" for 0x0411. Sizes and errors follow copy_out, as
                                        // in get_locale_language_name.
                                        return copy_out(l->first, buffer, size);
                                      });
  }

  OsResult<std::u16string> current_input_method_language_tag() override {
    return machine_->impl().call<std::u16string>(
        kKeyboardLayoutsFacility, "CurrentInputMethodLanguageTag", "", "",
        [](Db& db) -> OsResult<std::u16string> { return to_utf16(read_state(db).language_tag); });
  }

  // No object is made and no state is kept; activate_profile works without this call having come
  // first.
  OsResult<void> create_profile_manager() override {
    return machine_->impl().call<void>(kKeyboardLayoutsFacility, "CoCreateInstance", "CLSID_TF_InputProcessorProfiles",
                                       "", [](Db&) -> OsResult<void> { return {}; });
  }

  // Activates a text service by rebuilding its id from the language and the two GUIDs and
  // searching the enabled list for it.
  OsResult<void> activate_profile(Dword profile_type, std::uint16_t language, const Guid& clsid, const Guid& profile,
                                  Dword flags) override {
    auto id = fmt::format("{:04x}:{{{}}}{{{}}}", language, guid_text(clsid), guid_text(profile));
    return machine_->impl().call<void>(
        kKeyboardLayoutsFacility, "ActivateProfile", id, fmt::format("type {} flags {:#x}", profile_type, flags),
        [&](Db& db) -> OsResult<void> {
      // Only an enabled profile activates; anything else is E_FAIL.
          for (const auto& e : read_state(db).enabled) {
            // Keyboard layouts share the list, so entries of other types are passed over. Both ids
            // go through reg::fold, so the comparison does not depend on the exact spelling
            // guid_text produces.
            if (e.profile_type != kLotpTypeInputProcessor || reg::fold(e.id) != reg::fold(id)) continue;
            auto tag = locale(db, language);
            // The id is stored as the list spells it, not as it was rebuilt. active_layout is left
            // alone, so the layout underneath is still known while the profile is active.
            db.query("UPDATE input_state SET active_profile = ?1, language_tag = ?2 WHERE id = 1")
                .args(e.id, tag ? tag->first : std::string())
                .run();
            return {};
          }
          return std::unexpected(OsError(kEFail));
        });
  }

 private:
  std::shared_ptr<Machine> machine_;
};

}  // namespace

// Hands the schema, the table names and the seeding function over as one description; a table
// added to the schema belongs in the name list as well.
const FacilityTables kKeyboardLayoutTables{
    .facility = "keyboard_layouts",
    .create_sql = kKeyboardLayoutsSchema,
    .tables = kKeyboardLayoutsTableNames,
    .seed = seed_input,
};

std::shared_ptr<KeyboardLayouts> make_sim_keyboard_layouts(std::shared_ptr<Machine> machine) {
  return std::make_shared<SimKeyboardLayouts>(std::move(machine));
}

}  // namespace platform::sim

namespace platform::sim::admin {

OsResult<InputState> input_state(Machine& machine) {
  return machine.impl().admin<InputState>([](Db& db) -> OsResult<InputState> { return read_state(db); });
}

// Replaces the whole enabled list, numbering the entries from 1 in the order given. An empty
// vector leaves nothing enabled, and duplicates are kept because only list_order has to be unique.
// The active layout and profile are not adjusted to the new list.
OsResult<void> set_enabled_layouts(Machine& machine, const std::vector<EnabledLayout>& enabled) {
  return machine.impl().admin<void>([&](Db& db) -> OsResult<void> {
    db.exec("DELETE FROM input_enabled");
    int order = 0;
    for (const auto& e : enabled)
      db.query("INSERT INTO input_enabled(list_order, profile_type, sz_id) VALUES (?1, ?2, ?3)")
          .args(++order, static_cast<std::int64_t>(e.profile_type), e.id)
          .run();
    return {};
  });
}

OsResult<void> set_active_layout(Machine& machine, const std::string& layout, const std::string& language_tag) {
  return machine.impl().admin<void>([&](Db& db) -> OsResult<void> {
    // Makes sure the single state row exists, since the update below would otherwise change
    // nothing. A new row takes the layout as its default too; an existing row is ignored here and
    // keeps its default.
    db.query(
          "INSERT OR IGNORE INTO input_state(id, active_layout, default_layout, language_tag) VALUES (1, ?1, ?1, ?2)")
        .args(layout, language_tag)
        .run();
    // Needed when the row was already there and the insert did nothing. Like load_keyboard_layout
    // with the activate flag, it clears the active profile, but it takes the language tag from the
    // caller and does not check that the layout is installed.
    db.query("UPDATE input_state SET active_layout = ?1, active_profile = NULL, language_tag = ?2 WHERE id = 1")
        .args(layout, language_tag)
        .run();
    return {};
  });
}

}  // namespace platform::sim::admin
