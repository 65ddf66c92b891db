/*
 * Reports newly started processes through a channel. A detached thread subscribes to WMI creation
 * events, turns rows into records, adds the owner from the process token and sends the record
 * without blocking. Rows that cannot be converted or whose owner cannot be read are left out, and
 * a full channel drops the record. The thread ends when the connection or the query fails, the
 * events end or the receiver is gone, and its sender goes with it.
 */
#include "lockdown_windows/process/listener.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "lockdown_windows/com.hpp"
#include "lockdown_windows/process/handle.hpp"
#include "lockdown_windows/process/info.hpp"
#include "logging/log.hpp"
#include "platform/processes.hpp"
#include "platform/security.hpp"

namespace lockdown_windows::process {

namespace {

constexpr const char* kListenerTarget = "lockdown_windows::process";
constexpr const char* kEventClass = "__InstanceCreationEvent";
constexpr const char* kProcessClass = "Win32_Process";
// WMI looks for new processes once per interval, so one that starts and ends between two looks can
// go unseen.
constexpr std::chrono::seconds kPollingInterval{1};

// Events whose message carries a value ("failed to get sid owner: ...").
void log_with_message(logging::Level level, const std::string& message, std::vector<logging::Field> fields) {
  if (logging::enabled(level, kListenerTarget))
    logging::emit(level, kListenerTarget, message, std::move(fields), __FILE__, __LINE__);
}

// The offset of a CIM datetime: its local part, its sign and its minutes.
struct Offset {
  std::string local;
  char sign;
  std::uint32_t minutes;
};

std::expected<Offset, std::string> split_offset(const std::string& text) {
  // Splits at the first plus, or at the first minus if there is no plus:
  // "20240131120000.123456+060" gives "20240131120000.123456", '+' and 60.
  auto cut = text.find('+');
  if (cut == std::string::npos) cut = text.find('-');
  if (cut == std::string::npos) {
    HV_ERROR(kListenerTarget, "failed to parse timezone", {"err", "no offset sign"}, {"timezone_minutes", ""});
    return std::unexpected("the date has no offset from UTC");
  }
  std::string minutes = text.substr(cut + 1);
  std::string_view digits = minutes;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole rest must be a number: an empty text, a trailing character or a value beyond 32 bits
  // is refused.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    std::string err = ec == std::errc::result_out_of_range ? "number too large to fit in target type"
                                                           : "invalid digit found in string";
    HV_ERROR(kListenerTarget, "failed to parse timezone", {"err", err}, {"timezone_minutes", minutes});
    return std::unexpected("the offset from UTC is not a number: " + err);
  }
  return Offset{text.substr(0, cut), text[cut], value};
}

// Exactly `count` decimal digits at `at`.
std::optional<int> digits_at(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// "%Y%m%d%H%M%S%.6f%:z": 14 digits, a dot and six digits, then ±hh:mm.
std::optional<UtcTime> parse_datetime(std::string_view t) {
  // The date, time, dot and microseconds fill indexes 0 to 20, the sign is at 21, the hours at 22,
  // the colon at 24 and the minutes at 25, which makes 27 characters. The length test keeps these
  // indexes in range.
  if (t.size() != 27 || t[14] != '.' || (t[21] != '+' && t[21] != '-') || t[24] != ':') return std::nullopt;
  auto year = digits_at(t, 0, 4), month = digits_at(t, 4, 2), day = digits_at(t, 6, 2);
  auto hour = digits_at(t, 8, 2), minute = digits_at(t, 10, 2), second = digits_at(t, 12, 2);
  auto micros = digits_at(t, 15, 6), off_hours = digits_at(t, 22, 2), off_minutes = digits_at(t, 25, 2);
  if (!year || !month || !day || !hour || !minute || !second || !micros || !off_hours || !off_minutes)
    return std::nullopt;
  std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                   std::chrono::day(static_cast<unsigned>(*day))};
  // ok() refuses dates that do not exist, such as February 30. A second of 60 is refused too,
  // while the offset's hours are bounded only by their two digits.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59 || *off_minutes > 59) return std::nullopt;
  using namespace std::chrono;
  auto local = sys_days(date) + hours(*hour) + minutes(*minute) + seconds(*second) + microseconds(*micros);
  auto offset = hours(*off_hours) + minutes(*off_minutes);
  // Local time is ahead of UTC when the offset has a plus, so the offset is taken off: 12:00+01:00
  // is 11:00 UTC, and 12:00-01:00 is 13:00 UTC.
  return t[21] == '+' ? local - offset : local + offset;
}

std::expected<UtcTime, std::string> start_time_of(const std::string& creation_date) {
  auto offset = split_offset(creation_date);
  if (!offset) return std::unexpected(offset.error());
  // WMI gives the offset in minutes, the parser wants hours and minutes: 60 becomes 01:00 and 330
  // becomes 05:30. From 6000 minutes on the hours take three digits, and the parser refuses the
  // text for its length.
  auto text = fmt::format("{}{}{:02}:{:02}", offset->local, offset->sign, offset->minutes / 60, offset->minutes % 60);
  auto time = parse_datetime(text);
  if (!time) {
    HV_ERROR(kListenerTarget, "failed to parse datetime", {"err", "input contains invalid characters"},
             {"datetime", text});
    return std::unexpected("the creation date does not parse: " + text);
  }
  return *time;
}

// The parent, when its id still names a process that started no later.
std::optional<std::uint64_t> checked_parent(std::optional<std::uint32_t> parent, UtcTime start) {
  if (!parent || *parent == 0) return std::nullopt;
  auto parent_start = process_start_time(*parent);
  if (!parent_start) {
    HV_WARN(kListenerTarget, "failed to get start time of parent", {"err", display(parent_start.error())},
            {"ppid", *parent});
    return std::nullopt;
  }
  auto own_start = std::chrono::floor<std::chrono::seconds>(start).time_since_epoch().count();
  // Windows reuses process IDs, so a parent that started after the child is another process. Both
  // times are whole seconds: a child at 1000.7 is floored to 1000, so a parent at 1000 passes and
  // one at 1001 is dropped.
  if (own_start < 0 || static_cast<std::uint64_t>(own_start) < *parent_start) return std::nullopt;
  return *parent;
}

// Sends one record without waiting; false when the receiver is gone.
bool send_record(StartedProcessSender& sender, StartedProcess& record, bool& was_full) {
  auto sent = sender.try_send(record);
  if (sent) return true;
  if (sent.error() == runtime::mpsc::TrySendError::Closed) {
    HV_INFO(kListenerTarget, "process listening receiver closed");
    return false;
  }
  // The first full channel is logged as an error. was_full then stays set for the rest of the
  // listen call, so later ones go to debug. The record is dropped, and returning true keeps the
  // loop going.
  auto level = was_full ? logging::Level::Debug : logging::Level::Error;
  HV_LOG(level, kListenerTarget, "process listening channel is full!", {"process", record});
  was_full = true;
  return true;
}

void listen(const wmi::NotificationFilter& filter, StartedProcessSender& sender) {
  auto connection = wmi::connect_wmi();
  if (!connection) {
    HV_ERROR(kListenerTarget, "failed to initialize WMI",
             {"err", display(wmi::wmi_error_to_windows_error(connection.error()))});
    return;
  }
  auto events = connection->notification_query(wmi::notification_query_text(kEventClass, kPollingInterval, filter));
  if (!events) {
    HV_ERROR(kListenerTarget, "failed to create spawned processes iterator",
             {"err", display(wmi::wmi_error_to_windows_error(events.error()))});
    return;
  }
  bool was_full = false;
  for (;;) {
    auto record = next_spawned_process(*events);
    if (!record) break;
    if (auto owner = fill_process_owner(*record); !owner) {
      HV_ERROR(kListenerTarget, "failed to retrieve process info", {"err", display(owner.error())},
               {"process", *record});
      // A record without its owner is not sent, so a process that has ended before it could be
      // opened is left out here.
      continue;
    }
    if (!send_record(sender, *record, was_full)) return;
  }
}

}  // namespace

StartedProcessReceiver spawn_process_listener() {
  auto [sender, receiver] = runtime::mpsc::channel<StartedProcess>(kProcessListenerCapacity);
  wmi::NotificationFilter filter{{"TargetInstance", wmi::IsA{kProcessClass}}};
  try {
    // The thread gets its own filter and sender, so it does not refer to this function's locals
    // after the return. The sender is destroyed with the thread, which is how the receiver learns
    // of the end.
    std::thread(watch_process_creation, std::move(filter), std::move(sender)).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
  // A structured binding is not moved implicitly on return, so the move is spelled out.
  return std::move(receiver);
}

void watch_process_creation(wmi::NotificationFilter filter, StartedProcessSender sender) {
  // An exception that leaves a thread's function ends the whole process, so this one is caught
  // here.
  try {
    listen(filter, sender);
  } catch (const com::ComAbandoned&) {
    // init_com logged why; the thread ends and the receiver sees the channel closed.
  }
}

// The creation event of the enumerator's next object; nothing at the end.
std::optional<wmi::WmiResult<ProcessCreationEvent>> next_creation_event(const wmi::EventEnumerator& events) {
  // The result has two layers: the outer optional is empty at the end of the events, the inner
  // result holds either an event or the error of this one read.
  auto next = events.next();
  if (!next) return wmi::WmiResult<ProcessCreationEvent>(std::unexpected(next.error()));
  const auto& object = *next;
  if (!object) return std::nullopt;
  return read_process_creation_event(*object);
}

// Loops until a row can be used. Failed reads, PID 0 and rows whose creation date does not parse
// are skipped; a not-found error is skipped without a log line.
std::optional<StartedProcess> next_spawned_process(const wmi::EventEnumerator& events) {
  while (true) {
    auto read = next_creation_event(events);
    if (!read) return std::nullopt;
    auto& event = *read;
    if (!event) {
      if (event.error().hresult != platform::kWbemENotFound)
        HV_DEBUG(kListenerTarget, "failed to get spawned process",
                 {"err", display(wmi::wmi_error_to_windows_error(event.error()))});
      continue;
    }
    const WmiProcess& row = event->target_instance;
    if (row.pid == 0) continue;
    HV_TRACE(kListenerTarget, "new process spawned", {"proc", row});
    auto started = started_process_from_wmi(row);
    if (!started) {
      HV_DEBUG(kListenerTarget, "failed to process spawned process", {"err", display(started.error())});
      continue;
    }
    return std::move(*started);
  }
}

// An unreadable creation date fails the conversion, while a parent that cannot be confirmed just
// stays empty.
WindowsResult<StartedProcess> started_process_from_wmi(const WmiProcess& row) {
  auto start = start_time_of(row.start_time);
  if (!start) return std::unexpected(WindowsError::ProcessCheckFailed(start.error()));
  StartedProcess out;
  out.pid = row.pid;
  out.parent = checked_parent(row.parent, *start);
  out.name = row.name;
  // An empty path counts as none, so out.path is either unset or holds text.
  if (row.path && !row.path->empty()) out.path = row.path;
  out.start_time = *start;
  out.session_id = row.session_id;
  out.wmi_path = row.wmi_path;
  return out;
}

// Goes from process to token to SID, then from the SID to the account and to its text. The fields
// are set only after all of these steps have succeeded, so a failure leaves the record as it was.
WindowsResult<void> fill_process_owner(StartedProcess& process) {
  auto opened = handle::open_process(static_cast<std::uint32_t>(process.pid),
                                     platform::kProcessQueryInformation | platform::kProcessDupHandle);
  if (!opened) {
    HV_ERROR(kListenerTarget, "failed to get process token", {"err", display(opened.error())});
    return std::unexpected(WindowsError::OpenProcessFailed(display(opened.error())));
  }
  auto token = handle::open_process_token(opened->get(), platform::kTokenQuery);
  if (!token) {
    HV_ERROR(kListenerTarget, "failed to duplicate process token", {"err", display(token.error())});
    return std::unexpected(WindowsError::OpenProcessFailed(display(token.error())));
  }
  auto user = handle::get_token_information(token->get());
  if (!user) {
    log_with_message(logging::Level::Error, "failed to get process token user sid: " + user.error().debug_text(),
                     {{"err", user.error()}});
    return std::unexpected(WindowsError::UserTokenError(user.error().text()));
  }
  auto account = handle::lookup_account_sid(user->sid());
  if (!account) {
    log_with_message(logging::Level::Error, "failed to get sid owner: " + account.error().debug_text(),
                     {{"err", account.error()}});
    return std::unexpected(WindowsError::UserTokenError(account.error().text()));
  }
  auto sid = handle::sid_to_string(user->sid());
  if (!sid) {
    log_with_message(logging::Level::Error, "failed to convert sid to string: " + sid.error().debug_text(),
                     {{"err", sid.error()}});
    return std::unexpected(WindowsError::UserTokenError(sid.error().text()));
  }
  // A SID without an account leaves name and domain empty, but its text is still stored as the
  // owner.
  const auto& owner = *account;
  process.username = owner ? std::optional(owner->name) : std::nullopt;
  process.domain = owner ? std::optional(owner->domain) : std::nullopt;
  process.owner_sid = *sid;
  return {};
}

}  // namespace lockdown_windows::process
