// Lockdown messages: JSON writing and reading, debug forms.
#include "lockdown_ipc/messages.hpp"

#include <array>

#include <fmt/format.h>

#include "base/debug_text.hpp"
#include "json_rules.hpp"
#include "strict_json/writer.hpp"
#include "time_text.hpp"

namespace lockdown_ipc {

namespace {

using namespace json_rules;
using strict_json::append_integer;
using strict_json::append_string;

// Position is meaning here: region_name indexes this table with the Region's number, and
// read_region casts the matched position back, so the order must follow the enumerators. "Staging"
// at position 2 is read as static_cast<Region>(2).
constexpr std::array<std::string_view, 4> kRegionNames = {"EU", "US", "Staging", "Dev"};
constexpr std::array<VariantShape, 4> kRegionShapes = {VariantShape::Unit, VariantShape::Unit, VariantShape::Unit,
                                                       VariantShape::Unit};
// read_update_from_client picks its branch by position in this table. write_json spells the same
// names as literals, so renaming a variant means changing both places or written messages no
// longer read back.
constexpr std::array<std::string_view, 3> kUpdateNames = {"ClientStarted", "RegionChanged", "SessionChanged"};
// Runs parallel to kUpdateNames: entry i says what data name i carries. Struct data is a record of
// the variant's own, Newtype data is a value of another type.
constexpr std::array<VariantShape, 3> kUpdateShapes = {VariantShape::Struct, VariantShape::Struct,
                                                       VariantShape::Newtype};
// Units stand at 0 and 1, data carriers at 2 and 3. read_operation_status tests these numbers
// directly, so reordering the names means changing its conditions too.
constexpr std::array<std::string_view, 4> kStatusNames = {"Started", "Stopped", "Error", "ActionRequired"};
constexpr std::array<VariantShape, 4> kStatusShapes = {VariantShape::Unit, VariantShape::Unit, VariantShape::Newtype,
                                                       VariantShape::Newtype};
// Position 0 carries an integer and position 1 a string; read_action_required_kind relies on that
// order.
constexpr std::array<std::string_view, 2> kKindNames = {"OperationRequiresUserAction", "ManualProcessKillingRequired"};
constexpr std::array<VariantShape, 2> kKindShapes = {VariantShape::Newtype, VariantShape::Newtype};
// The order serves twice: write_record emits members in it, and through keys_of it gives the index
// that read_session_info switches on. Moving a field here without moving its case would read
// values into the wrong members.
constexpr auto kSessionInfo =
    std::tuple{field("organization_id", &SessionInfo::organization_id), field("user_id", &SessionInfo::user_id),
               field("exam_id", &SessionInfo::exam_id), field("is_proctored", &SessionInfo::is_proctored)};
// The cases in read_execution_result follow this order, and its rule for absent members names
// executed_at by its position, 3.
constexpr auto kExecutionResult = std::tuple{
    field("operation_id", &ExecutionResult::operation_id), field("operation_name", &ExecutionResult::operation_name),
    field("status", &ExecutionResult::status), field("executed_at", &ExecutionResult::executed_at)};
constexpr auto kClientStarted =
    std::tuple{field("client_session_id", &UpdateFromClient::ClientStarted::client_session_id)};
constexpr auto kRegionChanged = std::tuple{field("new_region", &UpdateFromClient::RegionChanged::new_region)};
// RecordShape holds only a span of keys, so the arrays are kept at namespace scope, where they
// outlive every shape built on them.
constexpr auto kSessionFields = keys_of(kSessionInfo);
constexpr auto kResultFields = keys_of(kExecutionResult);
constexpr auto kClientStartedFields = keys_of(kClientStarted);
constexpr auto kRegionChangedFields = keys_of(kRegionChanged);

// On failure the error is passed on and `into` keeps its former value.
Status read_i64_into(Reader& r, std::int64_t& into) {
  auto v = read_i64(r);
  if (!v) return std::unexpected(std::move(v.error()));
  into = *v;
  return {};
}

// Turns a finished read into a Status, so that one switch can return the same type for members of
// different types. The read has already run when this is called, as it is the argument; `into`
// changes only on success.
template <class T>
Status assign(Expected<T> v, T& into) {
  if (!v) return std::unexpected(std::move(v.error()));
  into = std::move(*v);
  return {};
}

// Accepts null or a time string. Null is tried first, and its result has two layers: an error ends
// the read, while false means that something other than null is there and is to be read as a
// string.
Status read_executed_at(Reader& r, std::optional<protocol::Timestamp>& into) {
  auto null = r.read_null();
  if (!null) return std::unexpected(std::move(null.error()));
  // Null counts as success and leaves `into` as it was, which for a fresh result is no time.
  if (*null) return {};
  auto text = r.read_string("a formatted date and time string");
  if (!text) return std::unexpected(std::move(text.error()));
  auto t = parse_utc_time(*text);
  // The string itself was well formed but is no valid time, so the parser's message is wrapped as
  // a custom error of the reader.
  if (!t) return fail(r, r.custom(std::string(t.error())));
  into = *t;
  return {};
}

}  // namespace

// The cast is not range checked: r must be one of the four enumerators. The view points into a
// static table and stays valid.
std::string_view region_name(Region r) { return kRegionNames[static_cast<std::size_t>(r)]; }

// The kind's number is the index, so the name table must keep the order of the enumerators.
std::string_view kind_name(IpcRequest::Kind kind) { return kIpcRequestKindNames[static_cast<std::size_t>(kind)]; }

// ---- writing ----

void write_json(Region v, std::string& out) {
  // Written without escaping, which holds as long as no name in kRegionNames contains a quote, a
  // backslash or a control character.
  out += '"';
  out += region_name(v);
  out += '"';
}

// Gives, for example, {"organization_id":1,"user_id":2,"exam_id":3,"is_proctored":true}.
void write_json(const SessionInfo& v, std::string& out) { write_record(v, kSessionInfo, out); }

// Wraps the data in an object whose single key is the variant's name, as read_enum expects it: a
// region change to EU becomes {"RegionChanged":{"new_region":"EU"}}.
void write_json(const UpdateFromClient& v, std::string& out) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // The choice must be made at compile time: the tables hold pointers to members of one
        // alternative, so a branch would not compile for the others.
        if constexpr (std::is_same_v<T, UpdateFromClient::ClientStarted>) {
          out += "{\"ClientStarted\":";
          write_record(x, kClientStarted, out);
          out += '}';
        } else if constexpr (std::is_same_v<T, UpdateFromClient::RegionChanged>) {
          out += "{\"RegionChanged\":";
          write_record(x, kRegionChanged, out);
          out += '}';
        } else {
          // Takes whatever alternative is left, today SessionInfo. A further alternative with its
          // own write_json would compile here and go out under the wrong name, so it needs a
          // branch above.
          out += "{\"SessionChanged\":";
          write_json(x, out);
          out += '}';
        }
      },
      v.value);
}

// Both branches leave the object open for the shared closing brace. An operation 7 gives
// {"OperationRequiresUserAction":7}.
void write_json(const ActionRequiredKind& v, std::string& out) {
  if (const auto* a = std::get_if<ActionRequiredKind::OperationRequiresUserAction>(&v.value)) {
    out += "{\"OperationRequiresUserAction\":";
    append_integer(out, a->value);
  } else {
    out += "{\"ManualProcessKillingRequired\":";
    append_string(out, std::get<ActionRequiredKind::ManualProcessKillingRequired>(v.value).value);
  }
  out += '}';
}

// Variants without data are bare strings, the others one-member objects. ActionRequired nests a
// second tagged object: {"ActionRequired":{"OperationRequiresUserAction":7}}.
void write_json(const OperationStatus& v, std::string& out) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, OperationStatus::Started>) {
          out += "\"Started\"";
        } else if constexpr (std::is_same_v<T, OperationStatus::Stopped>) {
          out += "\"Stopped\"";
        } else if constexpr (std::is_same_v<T, OperationStatus::Error>) {
          out += "{\"Error\":";
          append_string(out, x.message);
          out += '}';
        } else {
          out += "{\"ActionRequired\":";
          write_json(x.kind, out);
          out += '}';
        }
      },
      v.value);
}

// An empty executed_at is written as null, not left out; read_execution_result takes both forms.
void write_json(const ExecutionResult& v, std::string& out) { write_record(v, kExecutionResult, out); }

// ---- reading ----

strict_json::Expected<Region> read_region(strict_json::Reader& in) {
  std::size_t variant = 0;
  // All regions are unit variants, so the callback is never called and exists only to satisfy the
  // signature.
  auto s =
      read_enum(in, EnumShape{kRegionNames, kRegionShapes}, variant, [](Reader&, std::size_t) -> Status { return {}; });
  if (!s) return std::unexpected(std::move(s.error()));
  // `variant` is a position in kRegionNames, hence a valid Region; it is looked at only after the
  // error check, since its initial 0 would otherwise pass for EU.
  return static_cast<Region>(variant);
}

strict_json::Expected<SessionInfo> read_session_info(strict_json::Reader& in) {
  SessionInfo v;
  RecordShape shape{"struct SessionInfo", "struct SessionInfo with 4 elements", kSessionFields};
  // Index i is the position in kSessionInfo, not the order of arrival, so object members may come
  // in any order. The array form [1,2,3,true] fills the same members by position.
  auto s = read_record(
      in, shape,
      [&](Reader& r, std::size_t i) -> Status {
        switch (i) {
          case 0: return read_i64_into(r, v.organization_id);
          case 1: return read_i64_into(r, v.user_id);
          case 2: return read_i64_into(r, v.exam_id);
          // Stands for index 3. A field added to the table would land here too unless it gets its
          // own case.
          default: return assign(read_boolean(r), v.is_proctored);
        }
      },
      all_required);
  if (!s) return std::unexpected(std::move(s.error()));
  return v;
}

// The callback both reads the data and selects the alternative, so `variant` is not needed
// afterwards: every update variant carries data.
strict_json::Expected<UpdateFromClient> read_update_from_client(strict_json::Reader& in) {
  UpdateFromClient v;
  std::size_t variant = 0;
  auto s = read_enum(in, EnumShape{kUpdateNames, kUpdateShapes}, variant, [&](Reader& r, std::size_t i) -> Status {
    if (i == 0) {
      UpdateFromClient::ClientStarted c;
      RecordShape shape{"struct variant UpdateFromClient::ClientStarted",
                        "struct variant UpdateFromClient::ClientStarted with 1 element", kClientStartedFields};
      // The record has one field, so the index can be ignored.
      auto st = read_record(
          r, shape, [&](Reader& rr, std::size_t) { return assign(read_text(rr), c.client_session_id); }, all_required);
      // The alternative is set only once its record is complete; the status goes back to read_enum
      // either way, so a failure ends the whole read.
      if (st) v.value = std::move(c);
      return st;
    }
    if (i == 1) {
      UpdateFromClient::RegionChanged c;
      RecordShape shape{"struct variant UpdateFromClient::RegionChanged",
                        "struct variant UpdateFromClient::RegionChanged with 1 element", kRegionChangedFields};
      auto st = read_record(
          r, shape, [&](Reader& rr, std::size_t) { return assign(read_region(rr), c.new_region); }, all_required);
      if (st) v.value = c;
      return st;
    }
    // Index 2, SessionChanged: the data is a plain SessionInfo record, read by the same function
    // that serves it on its own.
    SessionInfo session;
    auto st = assign(read_session_info(r), session);
    if (st) v.value = session;
    return st;
  });
  if (!s) return std::unexpected(std::move(s.error()));
  return v;
}

// Reads the object nested inside ActionRequired. Both variants carry data, so the callback always
// sets the value on success.
strict_json::Expected<ActionRequiredKind> read_action_required_kind(strict_json::Reader& in) {
  ActionRequiredKind v;
  std::size_t variant = 0;
  auto s = read_enum(in, EnumShape{kKindNames, kKindShapes}, variant, [&](Reader& r, std::size_t i) -> Status {
    if (i == 0) {
      ActionRequiredKind::OperationRequiresUserAction a;
      auto st = read_i64_into(r, a.value);
      if (st) v.value = a;
      return st;
    }
    ActionRequiredKind::ManualProcessKillingRequired m;
    auto st = assign(read_text(r), m.value);
    if (st) v.value = std::move(m);
    return st;
  });
  if (!s) return std::unexpected(std::move(s.error()));
  return v;
}

// Data variants are stored by the callback, unit variants after it, because read_enum does not
// call the callback for units.
strict_json::Expected<OperationStatus> read_operation_status(strict_json::Reader& in) {
  OperationStatus v;
  std::size_t variant = 0;
  auto s = read_enum(in, EnumShape{kStatusNames, kStatusShapes}, variant, [&](Reader& r, std::size_t i) -> Status {
    // Only 2 and 3 can arrive here, so whatever is not Error is ActionRequired.
    if (i == 2) {
      OperationStatus::Error e;
      auto st = assign(read_text(r), e.message);
      if (st) v.value = std::move(e);
      return st;
    }
    OperationStatus::ActionRequired a;
    auto st = assign(read_action_required_kind(r), a.kind);
    if (st) v.value = std::move(a);
    return st;
  });
  if (!s) return std::unexpected(std::move(s.error()));
  // Without these two lines "Stopped" would be read successfully yet leave `v` holding its default
  // alternative. For positions 2 and 3 the value is already in place.
  if (variant == 0) v.value = OperationStatus::Started{};
  if (variant == 1) v.value = OperationStatus::Stopped{};
  return v;
}

strict_json::Expected<ExecutionResult> read_execution_result(strict_json::Reader& in) {
  ExecutionResult v;
  RecordShape shape{"struct ExecutionResult", "struct ExecutionResult with 4 elements", kResultFields};
  // Only executed_at may be missing, and only in object form, where it then stays at its default.
  // An array must have all four elements, with null standing for no time: three elements are
  // refused.
  auto s = read_record(
      in, shape,
      [&](Reader& r, std::size_t i) -> Status {
        switch (i) {
          case 0: return read_i64_into(r, v.operation_id);
          case 1: return assign(read_text(r), v.operation_name);
          case 2: return assign(read_operation_status(r), v.status);
          default: return read_executed_at(r, v.executed_at);
        }
      },
      [](std::size_t i, bool in_array) { return i == 3 && !in_array ? Absent::Defaulted : Absent::Refused; });
  if (!s) return std::unexpected(std::move(s.error()));
  return v;
}

// ---- debug forms ----

std::string debug_text(Region v) { return std::string(region_name(v)); }

// Lists its fields by hand rather than from kSessionInfo, so a field added to the table must be
// added here as well.
std::string debug_text(const SessionInfo& v) {
  return base::debug::Record("SessionInfo")
      .field("organization_id", v.organization_id)
      .field("user_id", v.user_id)
      .field("exam_id", v.exam_id)
      .field("is_proctored", v.is_proctored)
      .finish();
}

std::string debug_text(const UpdateFromClient& v) {
  if (const auto* c = std::get_if<UpdateFromClient::ClientStarted>(&v.value))
    return base::debug::Record("ClientStarted").field("client_session_id", c->client_session_id).finish();
  if (const auto* r = std::get_if<UpdateFromClient::RegionChanged>(&v.value))
    return base::debug::Record("RegionChanged").raw("new_region", region_name(r->new_region)).finish();
  // The only alternative left. The nested record keeps its own name, giving SessionChanged(
  // followed by the SessionInfo form and a closing parenthesis.
  return "SessionChanged(" + debug_text(std::get<SessionInfo>(v.value)) + ")";
}

std::string debug_text(const ActionRequiredKind& v) {
  if (const auto* a = std::get_if<ActionRequiredKind::OperationRequiresUserAction>(&v.value))
    return base::debug::tuple("OperationRequiresUserAction", a->value);
  return base::debug::tuple("ManualProcessKillingRequired",
                            std::get<ActionRequiredKind::ManualProcessKillingRequired>(v.value).value);
}

// Units show their bare name, the others their data in parentheses; ActionRequired delegates to
// the form of its kind.
std::string debug_text(const OperationStatus& v) {
  if (std::holds_alternative<OperationStatus::Started>(v.value)) return "Started";
  if (std::holds_alternative<OperationStatus::Stopped>(v.value)) return "Stopped";
  if (const auto* e = std::get_if<OperationStatus::Error>(&v.value)) return base::debug::tuple("Error", e->message);
  return "ActionRequired(" + debug_text(std::get<OperationStatus::ActionRequired>(v.value).kind) + ")";
}

std::string debug_text(const ExecutionResult& v) {
  std::string at = "None";
  if (v.executed_at) {
    // append_utc_time adds to the string, so "None" has to go first or it would stand before the
    // time.
    at.clear();
    append_utc_time(at, *v.executed_at);
    at = "Some(" + at + ")";
  }
  // Status and time are already formatted text at this point and go in through raw; the other two
  // are passed as values.
  return base::debug::Record("ExecutionResult")
      .field("operation_id", v.operation_id)
      .field("operation_name", v.operation_name)
      .raw("status", debug_text(v.status))
      .raw("executed_at", at)
      .finish();
}

// Tries the payload accessors in turn, and the first that gives a non-null pointer decides the
// form. A request with none of these payloads shows its kind's name alone.
std::string debug_text(const IpcRequest& v) {
  auto name = kind_name(v.kind());
  if (const auto* u = v.update()) return fmt::format("{}({})", name, debug_text(*u));
  if (const auto* op = v.operation())
    return fmt::format("{}({})", name, protocol::lockdown::lifecycle::v1::debug_text(*op));
  if (const auto* r = v.execution_result()) return fmt::format("{}({})", name, debug_text(*r));
  if (const auto* i = v.installer()) return fmt::format("{}({})", name, debug_text(*i));
  if (const auto* reason = v.reason()) return fmt::format("{}({})", name, base::debug::quoted(*reason));
  return std::string(name);
}

// The flag chooses only the label; the text is shown in both cases.
std::string debug_text(const IpcResponse& v) {
  return fmt::format("{}({})", v.success ? "Success" : "Error", base::debug::of(v.text));
}

}  // namespace lockdown_ipc
