// Every command of the program and of its five plugins, called through the
// bridge from the main window's own page as the web application calls it
// (the headless shell with the real dispatcher, plugins and access table):
// the valid call, and for each argument the bad values that matter. Each
// call is answered, with its result or the text that refuses it; none ends
// the process or leaves the call open.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "server_frame.hpp"
#include "textual_answer.hpp"

namespace {

using nlohmann::json;

// One argument of a command: its name, a value the command accepts, and whether it may be left
// out. The bad values are not listed here; cases() derives them from the valid one, so a new
// argument needs only this entry.
struct Arg {
  std::string key;
  json valid;
  // Drops the "missing" case only. An optional argument that is present with the wrong type,
  // repeated or malformed must still be refused.
  bool optional = false;
};
// A command under the name the page uses, with the prefix "plugin:name|" for a plugin's command.
// The arguments are written into the JSON text in this order.
struct Row {
  std::string command;
  std::vector<Arg> args;
};

// A channel argument is an object with the single key "__channel__". wrong_type() recognises it by
// that key, so the two must change together.
json channel(std::uint64_t id) { return {{"__channel__", id}}; }

json update_meta() {
  return {{"updateMeta",
           {{"version", "27.0.0"},
            {"url", "https://updates.example/27.msi"},
            {"signature", "c2ln"},
            {"notes", "fixes"},
            {"pubDate", "2026-12-01T10:00:00Z"},
            {"format", "msi"}}},
          {"token", "t0k"}};
}

// The label "tool" is the one the other webview rows name. They run after open_webview in the same
// frame, so a different label here would leave them without the webview they address.
json webview_config() {
  return {{"label", "tool"},
          {"url", "https://example.org/"},
          {"ratio", 0.5},
          {"top", 40},
          {"allowTextCopy", false},
          {"allowContentDownload", false},
          {"webviewType", "OnlineResource"},
          {"navigationRestriction", "Domain"}};
}

// The commands in groups of about the same cost, each group a case of its
// own, so that CTest runs them side by side.
struct Group {
  std::string name;
  std::vector<Row> rows;
};

// The order of rows within a group matters: they share one frame, and what an earlier call leaves
// behind is there for the later ones, as with open_webview before show_webview and the close
// commands last. The list is built anew on each call, once for the test names and once in each
// test.
std::vector<Group> groups() {
  std::vector<Row> logs;
  // The five level commands take the same arguments, so their rows differ only in the name. The
  // `true` marks clientEvent as optional.
  for (const char* level : {"send_debug", "send_trace", "send_info", "send_warn", "send_error"})
    logs.push_back({level, {{"msg", "m"}, {"clientEvent", "CLIENT_EVENT_HAND_IN_ONLINE", true}}});
  logs.push_back({"stream_logs", {}});
  return {
      {"logs", logs},
      {"exam",
       {
           {"insert_metadata", {{"data", {{"key", "k"}, {"value", "v"}}}}},
           {"insert_many_metadata", {{"data", json::array({{{"key", "k"}, {"value", "v"}}})}}},
           {"remove_metadata", {{"key", "k"}}},
           {"remove_many_metadata", {{"keys", {"k"}}}},
           {"clear_metadata", {}},
           {"start_countdown_timer", {{"durationSecs", 0}, {"onTimerUpdate", channel(1)}}},
           {"stop_countdown_timer", {}},
           {"save_textual_answer_stream", {{"textualAnswer", textual_answer()}}},
           {"check_version_deprecation", {{"examId", 5}, {"studentEmail", "a@example.org"}}},
           {"set_clipboard_text", {}},
           {"rollback_from_recovery_log", {}},
           {"set_server_uri", {{"region", "Dev"}}},
           {"get_access_token", {{"service", "Assignment"}}},
       }},
      {"tokens_and_updates",
       {
           {"set_assignment_service_refresh_token",
            {{"accessToken", "a"},
             {"accessTokenExpiration", "2030-01-01T00:00:00Z"},
             {"refreshToken", "r"},
             {"refreshTokenExpiration", "2030-01-01T00:00:00Z"}}},
           {"check_update", {{"channel", "stable"}, {"target", "windows"}, {"currentVersion", "26.1.10"}}},
           {"download_update", {{"update", update_meta()}, {"onEvent", channel(2)}}},
           {"install_update", {{"onEvent", channel(3)}, {"installerPath", "/nonexistent"}, {"update", update_meta()}}},
           {"autoupdate", {}},
       }},
      {"lockdown_lite_battery_keyboard_layout",
       {
           {"plugin:lockdown-lite|run_all",
            {{"orgId", 1},
             {"studentId", 2},
             {"examId", 3},
             {"lockdown", false},
             {"clipboard", false},
             {"isProctored", false}}},
           {"plugin:lockdown-lite|stop_all", {{"lockdown", false}, {"clipboard", false}}},
           {"plugin:lockdown-lite|set_clipboard_text", {{"text", "t"}}},
           {"plugin:lockdown-lite|clear_clipboard", {}},
           {"plugin:lockdown-lite|query_windows_service_status", {}},
           {"plugin:battery|has_battery", {}},
           {"plugin:battery|start_battery_monitoring", {}},
           {"plugin:battery|stop_battery_monitoring", {}},
           {"plugin:keyboard-layout|get_keyboard_layouts", {}},
           {"plugin:keyboard-layout|set_keyboard_layout", {{"layoutId", "00000409"}}},
       }},
      {"webview_manager",
       {
           {"plugin:webview-manager|open_webview", {{"config", webview_config()}, {"onEvent", channel(4)}}},
           {"plugin:webview-manager|show_webview", {{"label", "tool"}, {"top", 40, true}, {"ratio", 0.5, true}}},
           {"plugin:webview-manager|update_ratio", {{"label", "tool"}, {"ratio", 0.5}}},
           {"plugin:webview-manager|navigate_home", {{"label", "tool"}, {"url", "https://example.org/"}}},
           {"plugin:webview-manager|navigate_back", {{"label", "tool"}}},
           {"plugin:webview-manager|navigate_forward", {{"label", "tool"}}},
           {"plugin:webview-manager|refresh", {{"label", "tool"}}},
           {"plugin:webview-manager|hide_webview", {{"label", "tool"}}},
           {"plugin:webview-manager|hide_all_webviews", {}},
           {"plugin:webview-manager|close_webview", {{"label", "tool"}}},
           {"plugin:webview-manager|close_all_webviews", {}},
       }},
      {"io",
       {
           {"plugin:io|read_to_hve", {{"ids", {"disk-1"}}, {"fileType", "hve"}}},
           {"plugin:io|read_to_base64", {{"ids", {"disk-1"}}, {"fileType", "audio"}}},
           {"plugin:io|write", {{"ids", {"disk-1"}}, {"hvrFileName", "a.hvr"}, {"rawData", "{}"}}},
           {"plugin:io|start_endpoint_monitoring", {}},
           {"plugin:io|stop_endpoint_monitoring", {}},
       }},
  };
}

// One call: the arguments' JSON text as the page's JSON.stringify writes
// it, or raw bytes no page can send (labelled so).
struct PageCall {
  // Names the case in failure messages. The text "valid" also has a meaning to the test, which
  // makes its access check only for a case with exactly that label.
  std::string label;
  std::string args;
  bool refused = false;       // must be refused
  std::string refusal;        // ... with a text containing this
};

// Writes the object by hand because a json object cannot hold a key twice, and its dump() throws
// on invalid UTF-8. With the default empty key no argument matches, so every one gets its valid
// value. For remove_metadata, `twice` with the value "k" gives {"key":"k","key":"k"}, and `drop`
// gives {}.
std::string args_text(const Row& row, const std::string& key = {}, const std::string& value = {}, bool drop = false,
                      bool twice = false) {
  std::string out = "{";
  for (const auto& a : row.args) {
    if (a.key == key && drop) continue;
    // The replacement goes in as raw text, neither parsed nor escaped, so the caller must pass
    // JSON with its quotes, or deliberately broken bytes.
    std::string v = a.key == key ? value : a.valid.dump();
    for (int n = 0; n < (a.key == key && twice ? 2 : 1); ++n) {
      // Tests the length of the text rather than the argument's index, so no stray comma appears
      // when the first argument is dropped. It also separates the two copies of a repeated one.
      if (out.size() > 1) out += ',';
      out += json(a.key).dump() + ":" + v;
    }
  }
  return out + "}";
}

// Picks a value whose JSON type differs from the valid one: a string becomes 5, while a channel,
// number, boolean, array or other object becomes a string. The valid value 40, for example, is
// replaced by "x".
json wrong_type(const json& valid) {
  if (valid.is_string()) return 5;
  if (valid.is_object() && valid.contains("__channel__")) return "channel";
  return "x";
}

// Gives the valid call first, then seven bad calls for a required argument and six for an optional
// one. A row with two required arguments yields 1 + 2 * 7 = 15 calls, send_debug yields 1 + 7 + 6
// = 14, and a row without arguments yields the valid call alone.
std::vector<PageCall> cases(const Row& row) {
  // The brackets balance, so the text is well-formed JSON and only its depth can be the reason for
  // refusal. Being static, this text and the 10 MB one are built once per process and not for each
  // row.
  static const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  // NOLINTNEXTLINE(bugprone-string-constructor): 10 MB on purpose
  static const std::string big = json(std::string(10'000'000, 'a')).dump();
  std::vector<PageCall> out = {{"valid", args_text(row)}};
  for (const auto& a : row.args) {
    // The refusal names the command as shell::command_name gives it, which need not be the full
    // row.command.
    auto invalid = fmt::format("invalid args `{}` for command `{}`: ", a.key, shell::command_name(row.command));
    if (!a.optional) out.push_back({a.key + " missing", args_text(row, a.key, {}, true), true, invalid});
    // The empty text means that only the refusal itself is required, since the wording depends on
    // the type each argument expects.
    out.push_back({a.key + " of the wrong type", args_text(row, a.key, wrong_type(a.valid).dump()), true, ""});
    // Both copies carry the valid value, so nothing but the repetition can cause the refusal.
    out.push_back({a.key + " repeated", args_text(row, a.key, a.valid.dump(), false, true), true,
                   invalid + fmt::format("duplicate field `{}`", a.key)});
    // Not marked as refused, because a string argument may accept a string of any length. The call
    // only has to be answered.
    out.push_back({a.key + " a 10 MB string", args_text(row, a.key, big)});
    out.push_back(
        {a.key + " nested 100,000 deep", args_text(row, a.key, deep), true, invalid + "recursion limit exceeded"});
    // The raw string literal keeps the backslash, so the parser itself meets the escape. U+DC3D is
    // the second half of a surrogate pair, and without a first half before it, it stands for no
    // character.
    out.push_back({a.key + " a lone surrogate", args_text(row, a.key, R"("cut \udc3d here")"), true,
                   invalid + "lone leading surrogate in hex escape"});
    // The byte C3 opens a two-byte UTF-8 sequence, but 28 is "(" and not a continuation byte,
    // which would lie between 80 and BF.
    out.push_back({a.key + " invalid UTF-8 (raw post)", args_text(row, a.key, "\"\xC3\x28\""), true,
                   invalid + "invalid unicode code point"});
  }
  return out;
}

// Runs while the tests are registered. The names end up in the test names, so they must be unique
// and consist of letters, digits and underscores.
std::vector<std::string> group_names() {
  std::vector<std::string> out;
  for (const auto& g : groups()) out.push_back(g.name);
  return out;
}

class EveryCommand : public ::testing::TestWithParam<std::string> {};

// All calls of a group go to one frame in turn, each answered before the next is sent, so a bad
// call that damages the program's state also shows in the calls after it.
TEST_P(EveryCommand, AnswersEveryCallFromThePage) {
  const auto all = groups();
  const auto group = std::find_if(all.begin(), all.end(), [](const Group& g) { return g.name == GetParam(); });
  ASSERT_NE(group, all.end());
  server_test::ServerFrame s;
  auto& f = s.frame;
  for (const auto& row : group->rows) {
    for (const auto& c : cases(row)) {
      auto id = f.next_call++;
      // Sends the text as it stands. Going through a json value would merge repeated keys and
      // could not carry the malformed cases.
      f.backend->invoke_text("main", id, row.command, c.args);
      auto a = f.wait_answer(id, row.command + ", " + c.label);
      auto where = row.command + ", " + c.label;
      if (!a.ok) {
        // A refusal must be a string before the next check reads it as one, because get_ref throws
        // on any other type. The messages here show at most 200 characters, which keeps a 10 MB
        // argument out of the test log.
        ASSERT_TRUE(a.value.is_string()) << where << ": " << a.text.substr(0, 200);
        if (!c.refusal.empty()) {
          EXPECT_NE(a.value.get_ref<const std::string&>().find(c.refusal), std::string::npos)
              << where << ": " << a.text.substr(0, 200);
        }
      }
      // The valid call may still fail for other reasons, as install_update may with its installer
      // path "/nonexistent". Only a refusal by the access table is wrong here, and a result that
      // is not a string passes.
      if (c.label == "valid") {
        // The access table lets the main page call every command listed.
        EXPECT_EQ(a.value.is_string() ? a.value.get<std::string>().find("not allowed by ACL") : std::string::npos,
                  std::string::npos)
            << where;
      }
      if (c.refused) {
        EXPECT_FALSE(a.ok) << where << ": " << a.text.substr(0, 200);
      }
      f.backend->forget_evals("main");
    }
  }
  // Checked once after the whole group: no call, good or bad, may have asked the program to quit.
  EXPECT_FALSE(f.backend->quit_requested());
}

// The last argument replaces the default numbering with the group's name, so a case is called, for
// example, EntryPoints/EveryCommand.AnswersEveryCallFromThePage/io.
INSTANTIATE_TEST_SUITE_P(EntryPoints, EveryCommand, ::testing::ValuesIn(group_names()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// A key repeated inside an argument is that argument's error, whichever
// value the page's JSON text would keep.
TEST(EntryPoints, ARepeatedKeyInsideAnArgumentIsItsError) {
  frame_test::Frame f;
  // Hides the outer PageCall within this test. Its `answer` is the whole text, compared for
  // equality, where the outer `refusal` need only be contained. In the second case the first list
  // element is sound and the second repeats "value", so the check has to reach into each element.
  struct PageCall {
    std::string command, args, answer;
  } cases[] = {
      {"insert_metadata", R"({"data":{"key":"a","key":"b","value":"v"}})",
       "invalid args `data` for command `insert_metadata`: duplicate field `key`"},
      {"insert_many_metadata", R"({"data":[{"key":"a","value":"v"},{"key":"a","value":"v","value":"w"}]})",
       "invalid args `data` for command `insert_many_metadata`: duplicate field `value`"},
      {"save_textual_answer_stream", R"({"textualAnswer":{"examId":5,"examId":6,"answer":{}}})",
       "invalid args `textualAnswer` for command `save_textual_answer_stream`: duplicate field `examId`"},
  };
  for (const auto& c : cases) {
    auto id = f.next_call++;
    f.backend->invoke_text("main", id, c.command, c.args);
    // If no answer comes within 60 seconds, wait_answer records a failure and returns a null value
    // with ok false. The comparison of the text then fails too, so a timeout cannot pass for a
    // refusal.
    auto a = f.wait_answer(id, c.command);
    EXPECT_FALSE(a.ok) << c.args;
    EXPECT_EQ(a.value, c.answer) << c.args;
  }
}

// Results and events whose key order or number text is fixed reach the page
// as their producers wrote them.
TEST(EntryPoints, ResultsAndEventsKeepTheirFixedForms) {
  frame_test::Frame f;
  auto layouts = f.call("plugin:keyboard-layout|get_keyboard_layouts");
  ASSERT_TRUE(layouts.ok) << layouts.text;
  ASSERT_FALSE(layouts.value.empty()) << layouts.text;
  // Each search starts where the previous key was found, so a key that stands only before that
  // point is not found. The quotes and the colon belong to the search text, so "language" does not
  // match "languageTag".
  auto order = [](const std::string& text, std::vector<std::string> keys) {
    std::size_t at = 0;
    for (const auto& k : keys) {
      auto next = text.find("\"" + k + "\":", at);
      if (next == std::string::npos) return false;
      at = next;
    }
    return true;
  };
  EXPECT_TRUE(layouts.text.starts_with(R"([{"id":)")) << layouts.text;
  EXPECT_TRUE(order(layouts.text, {"id", "description", "active", "language", "languageTag", "category"}))
      << layouts.text;

  // The listener is registered before monitoring starts, so that the first battery event already
  // has a receiver.
  auto listen = f.call("plugin:event|listen", {{"event", "battery_level"}, {"handler", {{"__channel__", 7}}}});
  ASSERT_TRUE(listen.ok) << listen.text;
  ASSERT_TRUE(f.call("plugin:battery|start_battery_monitoring").ok);
  // The event arrives some time after the start command is answered, so this polls for up to 30
  // seconds. front() below relies on the list not being empty.
  ASSERT_TRUE(frame_test::eventually([&] { return !f.backend->channel_messages("main").empty(); }));
  auto message = f.backend->channel_messages("main").front().text;
  // Either charging state is accepted, as it depends on the machine. The two closing braces end
  // the payload and the message, which makes "charging" the last key of both.
  EXPECT_TRUE(message.ends_with(R"(,"charging":true}})") || message.ends_with(R"(,"charging":false}})")) << message;
  EXPECT_NE(message.find(R"("payload":{"level":)"), std::string::npos) << message;
  EXPECT_TRUE(f.call("plugin:battery|stop_battery_monitoring").ok);
}

// What a run of the probe printed, and how it ended.
std::pair<std::string, int> run_probe(const std::string& command) {
  auto folder = frame_test::temp_folder("probe-" + command);
  std::string line = std::string(LIFECYCLE_PROBE) + " " + command + " " + folder.string();
  FILE* out = ::popen(line.c_str(), "r");
  std::string text;
  // fgets takes at most 255 characters at a time. A longer line arrives in pieces, which the loop
  // joins again.
  char buffer[256];
  while (out && std::fgets(buffer, sizeof buffer, out)) text += buffer;
  // pclose waits for the probe to end, so it must come before the folder the probe was given is
  // removed.
  int status = out ? ::pclose(out) : -1;
  std::filesystem::remove_all(folder);
  return {text, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// `exit` is answered with null and ends the program with 0; `restart` is not
// answered, and the program is started again in place of the process.
TEST(EntryPoints, ExitAndRestartEachInAProcessOfItsOwn) {
  EXPECT_EQ(run_probe("exit"), (std::pair<std::string, int>{"answer ok null\nexit code 0\n", 0}));
  EXPECT_EQ(run_probe("restart"), (std::pair<std::string, int>{"no answer\nrestarted\n", 0}));
}

}  // namespace
