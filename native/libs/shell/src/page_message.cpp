/*
 * Reads a bridge message in two independent passes. `read_page_head` looks at the leading bytes
 * for token, id and command name in that order; `read_page_body` walks the whole text once and
 * ends in a call, a refusal or a drop. During that walk the class collects the id, command,
 * arguments and faults in its fields, and how far it got before an error decides which outcome is
 * possible.
 */
#include "page_message.hpp"

#include <array>
#include <set>

#include "strict_json/reader.hpp"

namespace shell {
namespace {

using strict_json::Expected;
using strict_json::Reader;
using strict_json::Status;
using strict_json::Syntax;
using strict_json::Value;

constexpr std::array<std::string_view, 4> kMessageKeys = {"token", "id", "cmd", "args"};

// A number must have been read as unsigned: 7 is an id, while -1, 1.5 and "7" are not.
std::optional<std::uint64_t> call_id(const Value& v) {
  if (v.kind == Value::Kind::Number && v.number.kind == strict_json::Number::Kind::Unsigned) return v.number.u;
  return std::nullopt;
}

class MessageReader {
 public:
  explicit MessageReader(std::string_view body) : in_(body) {}

  // Good for one use: it consumes the reader and moves the collected fields into the result.
  PageMessage read() {
    Status s = in_.begin_document();
    if (s) s = in_.read_object("a bridge message", [this](Reader&) { return members(); });
    if (s) s = in_.end_document();
    // The id is tested before the status, because a refusal needs an id to address.
    // {"id":7,"cmd":5} is refused under id 7, but {"cmd":5,"id":7} is dropped, since reading stops
    // before the id.
    if (!id_) return PageDrop{s ? "no call id" : s.error().text()};
    if (!s) {
      const auto& why = s.error().message();
      // `in_arg_` is still set only if an argument's value failed to read, so the error can name
      // that argument. If "cmd" comes after "args" there is no command to name yet, and the
      // general message error below is used.
      if (in_arg_ && cmd_)
        return PageRefusal{
            *id_, ShellError(ShellError::Kind::InvalidArgs, arg_, std::string(command_name(*cmd_)), why).text()};
      return PageRefusal{*id_, ShellError(ShellError::Kind::InvalidMessage, why).text()};
    }
    if (!cmd_ || cmd_->empty())
      return PageRefusal{*id_, ShellError(ShellError::Kind::InvalidMessage, "no command name").text()};
    // Absent arguments and an explicit null both become an empty object, so commands without
    // arguments need not send any.
    if (args_.is_null()) args_ = nlohmann::json::object();
    if (!args_.is_object())
      return PageRefusal{*id_, ShellError(ShellError::Kind::InvalidMessage, "arguments are not an object").text()};
    return PageCall{*id_, std::move(*cmd_), std::move(args_), std::move(faults_)};
  }

 private:
  Status members() {
    std::set<std::string, std::less<>> seen;
    return in_.each_member([&](std::string_view key) -> Status {
      std::string name(key);
      // A repeated top-level key fails the whole message, unlike a repeated key among the
      // arguments, which only marks one argument.
      if (!seen.insert(name).second) return std::unexpected(in_.duplicate_field(name));
      if (auto c = in_.object_colon(); !c) return c;
      return member(name);
    });
  }

  Status member(const std::string& name) {
    if (name == "token") {
      // The token must be a string but is not kept or compared here; `read_page_head` is what
      // returns it.
      auto token = in_.read_string("a string");
      if (!token) return std::unexpected(std::move(token.error()));
    } else if (name == "id") {
      auto v = in_.read_scalar("a call id");
      if (!v) return std::unexpected(std::move(v.error()));
      // A bad id leaves `id_` empty, so `read` drops the message instead of refusing it.
      id_ = call_id(*v);
      if (!id_) return std::unexpected(in_.invalid_type(*v, "a call id"));
    } else if (name == "cmd") {
      auto cmd = in_.read_string("a command name");
      if (!cmd) return std::unexpected(std::move(cmd.error()));
      cmd_ = std::string(*cmd);
    } else if (name == "args") {
      return arguments();
    } else {
      return std::unexpected(in_.unknown_field(name, kMessageKeys));
    }
    return {};
  }

  // The members of the object being read: after each key and its colon,
  // `read_member(key)` reads the value.
  template <class ReadMember>
  Status read_members(std::string_view expected, ReadMember&& read_member) {
    return in_.read_members(expected, [&](std::string_view key) -> Status {
      std::string name(key);
      if (auto c = in_.object_colon(); !c) return c;
      return read_member(name);
    });
  }

  // The arguments object, one top-level key at a time so that an error
  // inside a value names its argument.
  Status arguments() {
    // Anything but an object is still read to its end, so that `read` can accept null and refuse
    // the rest by id. There is no argument to charge a fault to, hence the null pointer.
    if (in_.skip_blanks() != '{') {
      auto v = value(nullptr);
      if (!v) return std::unexpected(std::move(v.error()));
      args_ = std::move(*v);
      return {};
    }
    args_ = nlohmann::json::object();
    return read_members("arguments", [this](const std::string& name) -> Status {
      arg_ = name;
      std::string fault;
      // In {"a":1,"a":2} the second value must still be read to move the reader on, but `a` stays
      // 1 and gets a fault, so `Invoke::required("a")` fails while other arguments stay readable.
      if (args_.contains(arg_)) fault = in_.duplicate_field(arg_).message();
      in_arg_ = true;
      auto v = value(&fault);
      if (!v) return std::unexpected(std::move(v.error()));
      in_arg_ = false;
      if (!fault.empty()) faults_.emplace(arg_, std::move(fault));
      if (!args_.contains(arg_)) args_[arg_] = std::move(*v);
      return {};
    });
  }

  // Any value as a DOM. A repeated key keeps its first value and leaves its
  // text in `fault` (the first such, if `fault` is given).
  Expected<nlohmann::json> value(std::string* fault) {
    // Recursion passes the same `fault` down, so a repeat at any depth marks the top-level
    // argument: with {"a":[{"k":1,"k":2}]} the inner `k` stays 1 and the fault belongs to `a`.
    auto peeked = in_.skip_blanks();
    if (peeked == '{') {
      nlohmann::json out = nlohmann::json::object();
      auto s = read_members("a value", [&](const std::string& name) -> Status {
        auto v = value(fault);
        if (!v) return std::unexpected(std::move(v.error()));
        if (!out.contains(name)) out[name] = std::move(*v);
        else if (fault && fault->empty()) *fault = in_.duplicate_field(name).message();
        return {};
      });
      if (!s) return std::unexpected(std::move(s.error()));
      return out;
    }
    if (peeked == '[') {
      nlohmann::json out = nlohmann::json::array();
      auto s = in_.read_elements("a value", [&]() -> Status {
        auto v = value(fault);
        if (!v) return std::unexpected(std::move(v.error()));
        out.push_back(std::move(*v));
        return {};
      });
      if (!s) return std::unexpected(std::move(s.error()));
      return out;
    }
    auto v = in_.read_scalar("a value");
    if (!v) return std::unexpected(std::move(v.error()));
    switch (v->kind) {
      case Value::Kind::Null: return nullptr;
      case Value::Kind::Bool: return v->boolean;
      case Value::Kind::String: return std::string(v->string);
      case Value::Kind::Number:
        switch (v->number.kind) {
          // The number's kind carries over into the DOM; `Invoke::channel` relies on this when it
          // asks for an unsigned id.
          case strict_json::Number::Kind::Unsigned: return v->number.u;
          case strict_json::Number::Kind::Signed: return v->number.i;
          case strict_json::Number::Kind::Float: return v->number.f;
        }
        break;
      default: break;
    }
    return std::unexpected(in_.peek_error(Syntax::ExpectedSomeValue));
  }

  Reader in_;
  std::optional<std::uint64_t> id_;
  std::optional<std::string> cmd_;
  nlohmann::json args_;
  ArgumentFaults faults_;
  // The argument read last; it names the culprit only while `in_arg_` is set.
  std::string arg_;
  bool in_arg_ = false;
};

// True when the key read is the member `name`.
template <class Key>
bool is_member(const Key& key, std::string_view name) {
  // Two layers are tested: the read itself may have failed, or it may have succeeded without
  // finding a key.
  if (!key) return false;
  const auto& read = *key;
  return read && *read == name;
}

}  // namespace

std::optional<PageHead> read_page_head(std::string_view text, std::size_t head_bytes) {
  Reader in(text.substr(0, head_bytes));
  if (in.skip_blanks() != '{') return std::nullopt;
  in.eat();
  bool first = true;
  auto key = in.next_key(first);
  // The token must be the first member. A message that starts with another key has no head, even
  // if a token follows.
  if (!is_member(key, "token") || !in.object_colon()) return std::nullopt;
  auto token = in.read_string("a string");
  if (!token) return std::nullopt;
  PageHead head{std::string(*token), std::nullopt, std::nullopt};
  key = in.next_key(first);
  if (is_member(key, "id") && in.object_colon())
    if (auto v = in.read_scalar("a call id")) head.id = call_id(*v);
  // What reaches the head's end may go on past it: the id's digits, or its key.
  if (!in.peek() && text.size() >= head_bytes) {
    head.id.reset();
    head.id_cut = true;
  }
  if (!head.id) return head;
  key = in.next_key(first);
  if (!is_member(key, "cmd") || !in.object_colon()) return head;
  // A name cut off by the head's end has no closing quote, so the read fails and `cmd` stays empty
  // instead of holding a shortened name.
  if (auto cmd = in.read_string("a command name")) head.cmd = std::string(*cmd);
  return head;
}

PageMessage read_page_body(std::string_view body) { return MessageReader(body).read(); }

}  // namespace shell
