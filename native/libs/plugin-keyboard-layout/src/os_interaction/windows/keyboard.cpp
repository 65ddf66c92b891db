// The enabled keyboard layouts and input method profiles as the input
// library and the registry give them, and the switch between them.
#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "platform/backends.hpp"
#include "platform/utf16.hpp"
#include "plugin_keyboard_layout/keyboard.hpp"
#include "registry_keys.hpp"

namespace plugin_keyboard_layout::os_interaction::windows::keyboard {

namespace {

constexpr const char* kKeyboardTarget = "plugin_keyboard_layout::os_interaction::windows::keyboard";
constexpr std::u16string_view kLayoutsKey = u"SYSTEM\\CurrentControlSet\\Control\\Keyboard Layouts";

using LayoutTexts = std::vector<std::pair<std::uint32_t, std::string>>;

// Sub-key reads that may fail one after another before the layout texts are
// taken as they stand.
constexpr int kMaxFailedReadsInARow = 16;

// The cast to unsigned keeps failure codes, which are negative as signed numbers, from printing
// with a minus sign. The width of 10 counts the "0x", so E_FAIL prints as 0x80004005.
std::string hresult_text(platform::Hresult code) { return fmt::format("{:#010x}", static_cast<std::uint32_t>(code)); }

// Builds the table from layout number to display text that entry_record searches. Nothing here
// fails the listing: without the registry folder the table is empty, and an unreadable or oddly
// named sub-key is logged and passed over. A layout lost this way is later left out of the listing
// by entry_record.
LayoutTexts load_layout_texts() {
  LayoutTexts table;
  auto dir = open_key(kLayoutsKey);
  if (!dir) {
    HV_WARN(kKeyboardTarget, "failed to open keyboard layout registry dir", {"err", platform::display(dir.error())});
    return table;
  }
  auto registry = platform::registry();
  int failures_in_a_row = 0;
  for (platform::Dword i = 0;; ++i) {
    auto name = registry->enum_key(dir->get(), i);
    // Running past the last index is the normal way out of the loop. It has to be tested before
    // the general failure below, or the end of the list would be logged and retried as an error.
    if (!name && name.error().code() == platform::hresult_from_win32(platform::kErrorNoMoreItems)) break;
    if (!name) {
      HV_WARN(kKeyboardTarget, "failed to read keyboard information from registry",
              {"err", platform::display(name.error())});
      // A key deleted while open fails every index: stop rather than hang
      // the thread that dispatches the page's calls.
      if (++failures_in_a_row == kMaxFailedReadsInARow) {
        HV_WARN(kKeyboardTarget, "stopped reading keyboard layouts after repeated failures",
                {"err", platform::display(name.error())}, {"failures", failures_in_a_row});
        break;
      }
      continue;
    }
    // Only an unbroken run of failures ends the loop, so a few unreadable names scattered among
    // good ones do not use up the limit.
    failures_in_a_row = 0;
    auto key_name = platform::from_utf16_lossy(*name);
    auto sub = open_key(std::u16string(kLayoutsKey) + u"\\" + *name);
    auto text = sub ? read_text(sub->get(), u"Layout Text") : std::unexpected(sub.error());
    if (!text) {
      HV_WARN(kKeyboardTarget, "failed to decode keyboard registry definition",
              {"err", platform::display(text.error())}, {"key", key_name},
              {"reg_key", "HKEY_LOCAL_MACHINE\\" + platform::from_utf16_lossy(kLayoutsKey) + "\\" + key_name});
      continue;
    }
    // Keys are stored as numbers so that spelling does not matter in the later search: "00000409"
    // and "409" both become 0x409.
    auto number = parse_hex(key_name, 0xFFFFFFFFu);
    if (!number) {
      HV_WARN(kKeyboardTarget, "layout key is not a regular hex string", {"err", number.error()},
              {"layout_id", key_name});
      continue;
    }
    table.emplace_back(*number, std::move(*text));
  }
  return table;
}

// Reads the name of the current layout and turns it into a number that can be compared with the
// enabled entries. A failed call and a name that is not hexadecimal each log their own cause, then
// share the general error at the end, which is the text the caller gets.
std::expected<std::uint32_t, std::string> active_layout_id() {
  // Eight hexadecimal digits and the terminator, as in "00000409".
  std::array<char16_t, 9> buffer{};
  auto named = platform::keyboard_layouts()->get_keyboard_layout_name(buffer);
  if (!named) {
    HV_WARN(kKeyboardTarget, "failed to get keyboard layout name", {"err", platform::display(named.error())});
  } else {
    // Ends at the first NUL, or at the end of the buffer if there is none, so the view never runs
    // past the nine units.
    std::u16string_view units(buffer.data(), std::find(buffer.begin(), buffer.end(), u'\0') - buffer.begin());
    auto text = platform::from_utf16(units);
    if (!text) {
      HV_WARN(kKeyboardTarget, "layout name is not valid utf-8, removing bad characters", {"err", "invalid utf-16"});
      // The lossy text cannot make a bad name pass: a replacement character is no hexadecimal
      // digit, so parse_hex refuses it and the log shows the name.
      text = platform::from_utf16_lossy(units);
    }
    auto number = parse_hex(*text, 0xFFFFFFFFu);
    if (number) return *number;
    HV_WARN(kKeyboardTarget, "input locale id is not a regular hex string", {"err", number.error()}, {"id", *text});
  }
  HV_WARN(kKeyboardTarget, "failed to get keyboard layout");
  return std::unexpected("failed to get keyboard layout");
}

// Asks first for the number of entries and then for the entries themselves, and returns those that
// were really filled in. An empty result is not an error here and becomes an empty listing.
std::vector<platform::LayoutOrTipProfile> enabled_entries() {
  // Shared by all callers in the process, so that two of them cannot interleave their count and
  // fill calls. It does not stop the system's own list from changing between the two.
  static std::mutex enum_mutex;
  auto input = platform::keyboard_layouts();
  std::vector<platform::LayoutOrTipProfile> entries;
  platform::Dword written = 0;
  {
    std::lock_guard lock(enum_mutex);
    auto n = input->enum_enabled_layout_or_tip(nullptr, 0);
    entries.resize(n);
    // With a count of 0 the second call is skipped, since there is no room to fill.
    written = n ? input->enum_enabled_layout_or_tip(entries.data(), n) : 0;
  }
  // The second call may report fewer entries than the first. The smaller number drops the unfilled
  // tail, and a larger report cannot grow the list past what was allocated.
  entries.resize(std::min<std::size_t>(entries.size(), written));
  // A profile type of 0 marks an unfilled entry. The first one ends the list, and everything after
  // it is dropped too.
  auto end = std::find_if(entries.begin(), entries.end(), [](const auto& e) { return e.profile_type == 0; });
  entries.erase(end, entries.end());
  return entries;
}

// Reads a fixed-size buffer up to its terminator. A buffer without one is refused rather than
// taken whole, because its text may have been cut short. Unlike the layout name in
// active_layout_id, invalid UTF-16 is an error here and not repaired.
std::expected<std::string, std::string> units_text(const char16_t* units, std::size_t capacity) {
  auto end = std::find(units, units + capacity, u'\0');
  if (end == units + capacity) return std::unexpected("no terminator found in the text");
  auto text = platform::from_utf16(std::u16string_view(units, static_cast<std::size_t>(end - units)));
  if (!text) return std::unexpected("invalid utf-16 in the text");
  return *text;
}

// Asks for the needed size, allocates it and asks again for the text. The size must include the
// terminator, since units_text refuses a buffer that has none.
std::expected<std::string, std::string> language_name(std::uint16_t language) {
  auto input = platform::keyboard_layouts();
  auto size = input->get_locale_language_name(language, nullptr, 0);
  // A size of 0 is a failure that carries no error code, so the log shows E_FAIL in its place.
  // This check also keeps a zero-length buffer from reaching the second call.
  if (!size || *size == 0) {
    HV_WARN(kKeyboardTarget, "failed to get language name",
            {"err", hresult_text(size ? platform::kEFail : size.error().code())});
    return std::unexpected("failed to get language name");
  }
  std::u16string buffer(static_cast<std::size_t>(*size), u'\0');
  auto got = input->get_locale_language_name(language, buffer.data(), *size);
  if (!got) return std::unexpected(platform::display(got.error()));
  return units_text(buffer.data(), buffer.size());
}

// Needs one call only, because a locale name has a fixed greatest length and the buffer has that
// size. A returned length of 0 means the language has no name, which becomes an error of its own.
std::expected<std::string, std::string> locale_name(std::uint16_t language) {
  std::array<char16_t, platform::kLocaleNameMaxLength> buffer{};
  auto got =
      platform::keyboard_layouts()->lcid_to_locale_name(language, buffer.data(), static_cast<int>(buffer.size()));
  if (!got) return std::unexpected(platform::display(got.error()));
  if (*got == 0) return std::unexpected("the locale has no name");
  return units_text(buffer.data(), buffer.size());
}

// Removes whole runs of either brace from both ends but leaves inner ones alone: "{A}{B}" becomes
// "A}{B", which still holds the "}{" that split_ids looks for.
std::string strip_braces(std::string_view text) {
  while (!text.empty() && (text.front() == '{' || text.front() == '}')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '{' || text.back() == '}')) text.remove_suffix(1);
  return std::string(text);
}

// The class id and profile id of "{clsid}{profile}".
std::optional<std::pair<std::string, std::string>> split_ids(std::string_view identifier) {
  // For "{A}{B}" the stripped text is "A}{B" and the separator is found at 1, so the parts are "A"
  // and, from position 3, "B". Both come out without braces.
  auto inner = strip_braces(identifier);
  auto at = inner.find("}{");
  if (at == std::string::npos) return std::nullopt;
  return std::pair{inner.substr(0, at), inner.substr(at + 2)};
}

// Fills description and origin from the profile's registry key; false when
// the profile is to be left out.
bool ime_info(const std::string& identifier, std::uint16_t language, KeyboardLayout& out) {
  auto lang_id = fmt::format("{:#06x}", language);
  auto skip = [&] {
    HV_WARN(kKeyboardTarget, "failed to get ime information", {"device_id", identifier}, {"lang_id", lang_id});
    return false;
  };
  auto ids = split_ids(identifier);
  if (!ids) {
    HV_ERROR(kKeyboardTarget, "invalid device identifier", {"device_id", identifier});
    return skip();
  }
  // The format's doubled braces print as single ones, which puts back the braces split_ids
  // removed. The language is padded to eight digits here, so 0x411 gives the key 0x00000411, while
  // the log text above uses four.
  auto path = fmt::format("SOFTWARE\\Microsoft\\CTF\\TIP\\{{{}}}\\LanguageProfile\\0x{:08x}\\{{{}}}", ids->first,
                          language, ids->second);
  auto key = open_key(platform::to_utf16(path));
  if (!key) {
    HV_WARN(kKeyboardTarget, "no registry entry found for IME", {"err", platform::display(key.error())},
            {"path", path});
    return skip();
  }
  auto description = read_text(key->get(), u"Description");
  if (!description) {
    HV_WARN(kKeyboardTarget, "registry entry data doesn't match", {"err", platform::display(description.error())},
            {"path", path});
    return skip();
  }
  // The record is written to only after both registry reads have succeeded, so a skipped profile
  // leaves it untouched.
  out.description = std::move(*description);
  out.ime = true;
  // Only the presence of the value counts; its content is not read.
  out.origin = has_value(key->get(), u"Display Description") ? ImeOrigin::Default : ImeOrigin::Custom;
  return true;
}

// One enabled entry as a record; none when it is left out.
std::expected<std::optional<KeyboardLayout>, std::string> entry_record(const platform::LayoutOrTipProfile& entry,
                                                                       const LayoutTexts& texts,
                                                                       std::uint32_t active_layout) {
  // There are three outcomes. An error means the identifier is malformed or its language has no
  // name, and it fails the whole listing. An empty optional leaves out this entry alone, when its
  // registry data is missing. Otherwise the record is complete. The text has the form
  // "language:rest", for instance "0409:00000409" for a layout.
  auto id = units_text(entry.sz_id.data(), entry.sz_id.size());
  if (!id) return std::unexpected(id.error());
  auto colon = id->find(':');
  if (colon == std::string::npos) return std::unexpected(fmt::format("invalid profile identifier {}", *id));
  auto language_part = id->substr(0, colon);
  auto identifier = id->substr(colon + 1);
  KeyboardLayout out;
  std::uint16_t language = 0;
  if (entry.profile_type == platform::kLotpTypeInputProcessor) {
    auto lang = parse_hex(language_part, 0xFFFF);
    if (!lang) return std::unexpected(lang.error());
    language = static_cast<std::uint16_t>(*lang);
    if (!ime_info(identifier, language, out)) return std::optional<KeyboardLayout>{};
    // A profile keeps the full identifier with its language, because switch_ime needs all the
    // parts. It is also never marked active, as the flag keeps its default.
    out.id = *id;
  } else {
    auto layout = parse_hex(identifier, 0xFFFFFFFFu);
    if (!layout) return std::unexpected(layout.error());
    // The comparison is by number, and the first row with that number wins.
    auto row = std::find_if(texts.begin(), texts.end(), [&](const auto& r) { return r.first == *layout; });
    if (row == texts.end()) {
      HV_WARN(kKeyboardTarget, "no layout text found for keyboard layout", {"layout_id", identifier});
      return std::optional<KeyboardLayout>{};
    }
    auto lang = parse_hex(language_part, 0xFFFF);
    if (!lang) return std::unexpected(lang.error());
    language = static_cast<std::uint16_t>(*lang);
    // A layout is identified by the part after the colon alone, so the same layout enabled for two
    // languages appears twice with one id. Both records are then marked active together, which
    // narrow_active_layouts settles.
    out.id = identifier;
    out.description = row->second;
    out.active = *layout == active_layout;
  }
  auto name = language_name(language);
  if (!name) return std::unexpected(name.error());
  auto tag = locale_name(language);
  if (!tag) return std::unexpected(tag.error());
  out.language = std::move(*name);
  out.language_tag = std::move(*tag);
  return std::optional<KeyboardLayout>(std::move(out));
}

// Settles the case of one layout enabled for several languages. With 00000409 under en-US and
// en-GB both records are active, and only the one with the current tag stays so. If no active
// record has that tag, none remains active. A single active record is left as it is, whatever its
// language.
void narrow_active_layouts(std::vector<KeyboardLayout>& list, const std::string& current_tag) {
  auto active = std::count_if(list.begin(), list.end(), [](const auto& l) { return l.active; });
  if (active < 2) return;
  for (auto& l : list) l.active = l.active && l.language_tag == current_tag;
}

}  // namespace

std::expected<std::uint32_t, std::string> parse_hex(std::string_view text, std::uint32_t max) {
  // One sign at most is removed, so "++1" fails on its second sign and "+" alone fails as empty.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  std::uint64_t value = 0;
  for (char c : text) {
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
    if (digit < 0) return std::unexpected("invalid digit found in string");
    value = value * 16 + static_cast<std::uint64_t>(digit);
    // Checking after every digit keeps the 64-bit value from overflowing on long input: it is at
    // most 32 bits wide before each step and 36 after it. With a limit of 0xFFFF, "10000" is
    // 0x1000 after four digits and is refused at the fifth. Leading zeros do no harm.
    if (value > max) return std::unexpected("number too large to fit in target type");
  }
  return static_cast<std::uint32_t>(value);
}

// Gathers the texts, the current language tag and the active layout before looking at any entry,
// since entry_record and narrow_active_layouts depend on them. A failure to get the tag or the
// active layout ends the listing even when no layout is enabled.
std::expected<std::vector<KeyboardLayout>, std::string> list_keyboard_layouts() {
  auto texts = load_layout_texts();
  auto tag = platform::keyboard_layouts()->current_input_method_language_tag();
  if (!tag) {
    HV_WARN(kKeyboardTarget, "failed to get language", {"err", platform::display(tag.error())});
    return std::unexpected(platform::display(tag.error()));
  }
  auto current_tag = platform::from_utf16_lossy(*tag);
  auto active = active_layout_id();
  if (!active) return std::unexpected(active.error());
  std::vector<KeyboardLayout> list;
  for (const auto& entry : enabled_entries()) {
    auto record = entry_record(entry, texts, *active);
    // One malformed entry fails the whole listing; the records already built are dropped.
    if (!record) return std::unexpected(record.error());
    if (auto& layout = *record) list.push_back(std::move(*layout));
  }
  // Has to wait until all the records exist, because it counts the active ones across the list.
  narrow_active_layouts(list, current_tag);
  return list;
}

}  // namespace plugin_keyboard_layout::os_interaction::windows::keyboard
