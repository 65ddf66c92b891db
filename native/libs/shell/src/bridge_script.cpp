/*
 * Builds the JavaScript bridge through which a page calls native code, and makes the token placed
 * in it. bridge_script copies a fixed template and fills its two placeholders. In the page, invoke
 * posts a JSON message under a fresh id and keeps the promise in a map until native code calls
 * answer with that id, which settles it once. Channels take their ids from the same counter but
 * stay registered, so channel can deliver to one many times. The script stops early when the
 * handler is missing or the bridge is already defined.
 */
#include "shell/bridge.hpp"

#include <array>
#include <cstdint>
#include <stdexcept>

#include <fmt/format.h>

#include "base/hex.hpp"
#include "platform/random.hpp"

namespace shell {
namespace {

// {HANDLER} and {TOKEN} are filled in. Every function the script relies on
// is taken before the page runs; the message is an object without a
// prototype, so no setter or toJSON of the page sees the token.
constexpr std::string_view kScript = R"JS((function () {
  'use strict';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers['{HANDLER}'];
  if (!handler || Object.prototype.hasOwnProperty.call(window, '__HV_IPC__')) return;
  var post = Function.prototype.call.bind(handler.postMessage, handler);
  var stringify = JSON.stringify;
  var create = Object.create;
  var freeze = Object.freeze;
  var MapType = Map;
  var PromiseType = Promise;
  var token = '{TOKEN}';
  var pending = new MapType();
  var channels = new MapType();
  var next = 1;
  function Channel() {
    this.id = next++;
    this.onmessage = function () {};
    channels.set(this.id, this);
  }
  Channel.prototype.toJSON = function () { return { __channel__: this.id }; };
  function invoke(cmd, args) {
    return new PromiseType(function (resolve, reject) {
      var id = next++;
      pending.set(id, { resolve: resolve, reject: reject });
      var message = create(null);
      message.token = token;
      message.id = id;
      message.cmd = cmd;
      message.args = args === undefined ? {} : args;
      try {
        post(stringify(message));
      } catch (e) {
        pending.delete(id);
        reject(String(e));
      }
    });
  }
  function answer(id, ok, value) {
    var call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (ok) call.resolve(value); else call.reject(value);
  }
  function channel(id, message) {
    var c = channels.get(id);
    if (c) c.onmessage(message);
  }
  function listen(event, callback) {
    var c = new Channel();
    c.onmessage = function (m) { callback(m); };
    return invoke('plugin:event|listen', { event: event, handler: c }).then(function (eventId) {
      return function () {
        channels.delete(c.id);
        return invoke('plugin:event|unlisten', { event: event, eventId: eventId });
      };
    });
  }
  function emit(event, payload) {
    return invoke('plugin:event|emit', { event: event, payload: payload === undefined ? null : payload });
  }
  Object.defineProperty(window, '__HV_IPC__', {
    value: freeze({ invoke: invoke, answer: answer, channel: channel, listen: listen, emit: emit,
                    Channel: Channel }),
    writable: false, configurable: false, enumerable: false
  });
})();
)JS";

// Works in place from left to right and resumes after the inserted text, so a replacement that
// contains `from` is not expanded again. `from` must not be empty, since an empty search matches
// everywhere and the loop would not end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

}  // namespace

// Both values are pasted unescaped into single-quoted JavaScript strings, so neither may hold a
// quote, a backslash or a line break.
std::string bridge_script(std::string_view handler, std::string_view token) {
  std::string s(kScript);
  replace_all(s, "{HANDLER}", handler);
  replace_all(s, "{TOKEN}", token);
  return s;
}

std::string random_token() {
  // 16 bytes become 32 hex digits, which need no escaping in the script.
  std::array<std::uint8_t, 16> bytes{};
  // Throwing here keeps the zero-filled array from becoming a token.
  if (!platform::gen_random(bytes)) throw std::runtime_error("no random bytes for a bridge token");
  return base::hex_lower(bytes);
}

}  // namespace shell
