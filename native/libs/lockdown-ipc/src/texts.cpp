/*
 * Turns IPC requests and responses into text and back. A request has two forms: a tag followed
 * directly by its JSON body, and a single JSON value that names the variant. Both go through
 * `write_body` and `read_content`, so a payload is the same JSON in each. Responses are a tag
 * followed by plain text. The tag and shape tables are indexed by the value of `Kind`, so a new or
 * moved kind must change in all of them together.
 */
#include "lockdown_ipc/texts.hpp"

#include <array>

#include <fmt/format.h>

#include "base/check.hpp"
#include "json_rules.hpp"
#include "strict_json/utf8.hpp"
#include "strict_json/writer.hpp"

namespace lockdown_ipc {

namespace {

namespace lc = protocol::lockdown::lifecycle::v1;
using Kind = IpcRequest::Kind;

// In the order of `Kind`, since the index is cast to a kind and back. No tag is the beginning of
// another, so at most one can match a payload.
constexpr std::array<std::string_view, 9> kTags = {"Ping:",         "LockdownStarting:", "UpdateFromClient:",
                                                   "RunOperation:", "StopOperation:",    "RollbackOperations:",
                                                   "Notify:",       "InstallerRequest:", "Abort:"};

std::string_view tag_of(Kind k) { return kTags[static_cast<std::size_t>(k)]; }

// The decoder's message for bytes that are not UTF-8, naming where they go wrong.
std::string utf8_error(std::string_view bytes) {
  // Counts the bytes of whole, valid sequences. For the bytes 61 62 FF two sequences of one byte
  // pass, the third has length 0, and the message names index 2.
  std::size_t valid = 0;
  while (valid < bytes.size()) {
    auto n = strict_json::utf8_sequence_length(bytes.substr(valid));
    if (n == 0) break;
    valid += n;
  }
  return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", valid);
}

// Writes the request's payload as JSON: the body of the request text and the
// value under the variant's name in the whole-request JSON.
IpcResult<void> write_body(const IpcRequest& request, std::string& out) {
  // The kind decides which payload is dereferenced, so a request must hold the payload of its
  // kind. Kinds without content write nothing and succeed.
  switch (request.kind()) {
    case Kind::UpdateFromClient: write_json(*request.update(), out); return {};
    case Kind::RunOperation:
    case Kind::StopOperation:
      if (auto r = lc::write_applicable_operation_json(*request.operation(), out); !r)
        return ipc_fail(IpcError::Serialization(r.error().current().message));
      return {};
    case Kind::Notify: write_json(*request.execution_result(), out); return {};
    case Kind::InstallerRequest:
      if (auto r = write_json(*request.installer(), out); !r) return ipc_fail(IpcError::Serialization(r.error()));
      return {};
    case Kind::Abort: strict_json::append_string(out, *request.reason()); return {};
    default: return {};
  }
}

// These wrappers give `made` plain function pointers of one shape. `T` is deduced from both the
// value read and the pointer, so the two types must agree exactly.
IpcRequest make_update(UpdateFromClient u) { return IpcRequest::update_from_client(std::move(u)); }
IpcRequest make_run(ApplicableOperation op) { return IpcRequest::run_operation(std::move(op)); }
IpcRequest make_stop(ApplicableOperation op) { return IpcRequest::stop_operation(std::move(op)); }
IpcRequest make_notify(ExecutionResult r) { return IpcRequest::notify(std::move(r)); }
IpcRequest make_installer(InstallerRequest r) { return IpcRequest::installer_request(std::move(r)); }
IpcRequest make_abort(std::string r) { return IpcRequest::abort(std::move(r)); }

// Keeps just the JSON error of the operation reader's richer one, so the result fits the other
// content readers.
strict_json::Expected<ApplicableOperation> read_operation(strict_json::Reader& in) {
  auto op = lc::read_applicable_operation_json(in);
  if (!op) return std::unexpected(op.error().current().error);
  return std::move(*op);
}

// Builds the request from a value that was read, or passes the read error on unchanged.
template <class T>
strict_json::Expected<IpcRequest> made(strict_json::Expected<T> value, IpcRequest (*make)(T)) {
  if (!value) return std::unexpected(std::move(value.error()));
  return make(std::move(*value));
}

// The request of a kind without content; nothing for the other kinds.
std::optional<IpcRequest> request_without_content(Kind kind) {
  // The empty result also tells `parse_ipc_request` that the kind has a body to read.
  switch (kind) {
    case Kind::Ping: return IpcRequest::ping();
    case Kind::LockdownStarting: return IpcRequest::lockdown_starting();
    case Kind::RollbackOperations: return IpcRequest::rollback_operations();
    default: return std::nullopt;
  }
}

// The request of a kind with content, the content read at the reader's position.
strict_json::Expected<IpcRequest> read_content(Kind kind, strict_json::Reader& in) {
  // The default case reads the reason of an abort. A kind without content would land there too, so
  // callers must sort those out first.
  switch (kind) {
    case Kind::UpdateFromClient: return made(read_update_from_client(in), make_update);
    case Kind::RunOperation: return made(read_operation(in), make_run);
    case Kind::StopOperation: return made(read_operation(in), make_stop);
    case Kind::Notify: return made(read_execution_result(in), make_notify);
    case Kind::InstallerRequest: return made(read_installer_request(in), make_installer);
    default: return made(json_rules::read_text(in), make_abort);
  }
}

using json_rules::VariantShape;
// Must agree with `request_without_content`: the units at 0, 1 and 5 are Ping, LockdownStarting
// and RollbackOperations. A unit missing there would fail the check in `read_whole_request`.
constexpr std::array<VariantShape, 9> kVariantShapes = {
    VariantShape::Unit, VariantShape::Unit,    VariantShape::Newtype, VariantShape::Newtype, VariantShape::Newtype,
    VariantShape::Unit, VariantShape::Newtype, VariantShape::Newtype, VariantShape::Newtype};

// The whole request, externally tagged.
strict_json::Expected<IpcRequest> read_whole_request(strict_json::Reader& in) {
  // Filled by the callback when the variant has content. If it is still empty after the read,
  // `variant` alone says which request it was.
  std::optional<IpcRequest> request;
  std::size_t variant = 0;
  auto read_data = [&](strict_json::Reader& r, std::size_t i) -> strict_json::Status {
    auto content = read_content(static_cast<Kind>(i), r);
    if (!content) return std::unexpected(std::move(content.error()));
    request = std::move(*content);
    return {};
  };
  json_rules::EnumShape shape{kIpcRequestKindNames, kVariantShapes};
  if (auto s = json_rules::read_enum(in, shape, variant, read_data); !s) return std::unexpected(std::move(s.error()));
  if (request) return std::move(*request);
  auto bare = request_without_content(static_cast<Kind>(variant));
  HV_CHECK(bare.has_value(), "a kind read without its content has a request of its own");
  return std::move(*bare);
}

}  // namespace

// An abort with the reason why becomes `Abort:"why"`; a ping is its tag alone.
IpcResult<std::string> format_ipc_request(const IpcRequest& request) {
  std::string text;
  text.reserve(128);
  text += tag_of(request.kind());
  if (auto r = write_body(request, text); !r) return std::unexpected(std::move(r.error()));
  return text;
}

IpcResult<IpcRequest> parse_ipc_request(std::string_view payload) {
  // Checked before the tags, so the message for an unknown format quotes valid UTF-8.
  if (!strict_json::is_valid_utf8(payload)) return ipc_fail(IpcError::Deserialization(utf8_error(payload)));
  for (std::size_t i = 0; i < kTags.size(); ++i) {
    if (!payload.starts_with(kTags[i])) continue;
    std::string_view body = payload.substr(kTags[i].size());
    auto kind = static_cast<Kind>(i);
    // The kinds without content ignore whatever follows their tag.
    if (auto request = request_without_content(kind)) return std::move(*request);
    // For `Abort:"why"` the index is 8, the body is `"why"` with its quotes, and the reader for
    // that kind takes it as a JSON string.
    auto read = [kind](strict_json::Reader& in) { return read_content(kind, in); };
    auto request = json_rules::read_document<IpcRequest>(body, read);
    if (!request) return ipc_fail(IpcError::Deserialization(request.error().text()));
    return std::move(*request);
  }
  return ipc_fail(IpcError::Deserialization(fmt::format("Invalid IPC request format: {}", payload)));
}

// The text follows the tag as it is, without JSON quoting: an error with the text no becomes
// `Error:no`. An absent text and an empty one give the same output.
std::string format_ipc_response(const IpcResponse& response) {
  std::string_view tag = response.success ? "Success:" : "Error:";
  std::string text;
  text.reserve(tag.size() + (response.text ? response.text->size() : 0));
  text += tag;
  if (response.text) text += *response.text;
  return text;
}

IpcResult<IpcResponse> parse_ipc_response(std::string_view payload) {
  if (!strict_json::is_valid_utf8(payload)) return ipc_fail(IpcError::Deserialization(utf8_error(payload)));
  // Nothing after the tag reads as no text, so an empty text comes back as an absent one.
  auto rest = [](std::string_view text, std::size_t tag) -> std::optional<std::string> {
    if (text.size() == tag) return std::nullopt;
    return std::string(text.substr(tag));
  };
  // 8 and 6 are the lengths of the two tags, colon included.
  if (payload.starts_with("Success:")) return IpcResponse::Success(rest(payload, 8));
  if (payload.starts_with("Error:")) return IpcResponse::Error(rest(payload, 6));
  return ipc_fail(IpcError::Deserialization("Invalid IPC request format"));
}

// Appends to `out`. A kind without content becomes its quoted name, the others an object with the
// name as its one key.
IpcResult<void> serialize_ipc_request_json(const IpcRequest& request, std::string& out) {
  auto name = kind_name(request.kind());
  switch (request.kind()) {
    case Kind::Ping:
    case Kind::LockdownStarting:
    case Kind::RollbackOperations:
      out += '"';
      out += name;
      out += '"';
      return {};
    default: break;
  }
  // Built apart from `out`, so a payload that fails to serialize leaves the caller's text
  // untouched.
  std::string json;
  json.reserve(128);
  json += "{\"";
  json += name;
  json += "\":";
  if (auto r = write_body(request, json); !r) return r;
  json += '}';
  out += json;
  return {};
}

strict_json::Expected<IpcRequest> parse_ipc_request_json(std::string_view text) {
  return json_rules::read_document<IpcRequest>(text, read_whole_request);
}

}  // namespace lockdown_ipc
