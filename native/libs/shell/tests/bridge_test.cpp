/*
 * Checks the bridge between pages and program: which calls are let through, how they are answered,
 * and what becomes of messages that are malformed, too large or without a live token. A message's
 * head yields the token, call id and command name; the call is judged from these before its
 * arguments are read and a handler runs. Tests send ordinary calls with invoke and hand-written
 * text with post_raw or invoke_text, then look up the answer by web view, call id and world.
 * demo_builder supplies the commands, and its record shows which of the program's own commands
 * reached their handler.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "logging/capture.hpp"
#include "page_message.hpp"
#include "test_app.hpp"

namespace {

using shell::World;
using shell_test::make_app;

// A plugin "demo" whose echo answers its text, boom throws and late answers
// from the shell's runtime.
shell::Plugin demo_plugin() {
  return {"demo",
          [](const shell::Invoke& invoke) {
            // The handler returns true once it has taken a call, whether it resolves or rejects
            // it; the comma operator does both in one return. Returning false after a reject would
            // pass an already answered call on as not taken.
            if (invoke.name() == "echo") {
              auto text = invoke.arg<std::string>("text");
              if (!text) return invoke.reject(text.error()), true;
              // Two layers: the result is an error when the argument has the wrong type or range,
              // and the optional inside is empty when it is absent. So times of -1 is rejected,
              // while a missing times counts as 1.
              auto times = invoke.optional_arg<std::uint32_t>("times");
              if (!times) return invoke.reject(times.error()), true;
              invoke.resolve(nlohmann::json{
                  {"text", *text}, {"times", times->value_or(1)}, {"from", invoke.caller().webview_label}});
              return true;
            }
            if (invoke.name() == "raw") {
              auto json = invoke.arg<std::string>("json");
              if (!json) return invoke.reject(json.error()), true;
              // The text is passed on unparsed by the plugin. resolve turns it into a rejection if
              // it is not exactly one JSON value.
              invoke.resolve(shell::JsonText(*json));
              return true;
            }
            // Nothing catches this in the plugin: the bridge has to turn it into the answer
            // "command plugin:demo|boom failed: exploded" and keep serving.
            if (invoke.name() == "boom") throw std::runtime_error("exploded");
            // False means the name is not known here. For a command the access table grants, the
            // caller then gets a "not found" answer.
            return false;
          },
          nullptr};
}

// own_calls may be null when a test does not need the record; otherwise the vector must outlive
// the app, because the handler keeps the pointer.
shell::Builder demo_builder(std::vector<std::string>* own_calls = nullptr) {
  shell::Builder b;
  b.plugin(demo_plugin());
  b.invoke_handler([own_calls](const shell::Invoke& invoke) {
    // Other commands are left untaken, which is how "no_such_command" ends up answered as not
    // found.
    if (invoke.command() != "send_info" && invoke.command() != "get_access_token") return false;
    // Recorded only when the handler runs, so an empty record proves that a refused call did not
    // get this far.
    if (own_calls) own_calls->push_back(invoke.command() + " " + invoke.caller().webview_label);
    invoke.resolve("secret-token");
    return true;
  });
  return b;
}

// A second web view in the main window showing `url`.
void add_child(shell_test::TestApp& t, const std::string& label, const std::string& url) {
  // ASSERT_TRUE returns from this function only, not from the test that called it, and needs the
  // void return type. After a failure here the test goes on without the child.
  shell::WebviewSpec spec;
  spec.label = label;
  spec.external_url = url;
  ASSERT_TRUE(shell::run_here(t.app->window("main").value().add_child(std::move(spec), {0, 40}, {600, 760})));
}

TEST(Bridge, PluginCommandRoundTrip) {
  auto t = make_app(demo_builder());
  t.backend->invoke("main", 7, "plugin:demo|echo", {{"text", "hi"}, {"times", 2}});
  auto a = t.backend->answer("main", 7);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->ok);
  EXPECT_EQ(a->value, (nlohmann::json{{"text", "hi"}, {"times", 2}, {"from", "main"}}));
}

TEST(Bridge, ArgumentErrorsUseTheFixedTexts) {
  auto t = make_app(demo_builder());
  // Three different faults: no text at all, a text of the wrong type, and a times whose type is
  // right but whose value does not fit an unsigned integer.
  t.backend->invoke("main", 1, "plugin:demo|echo", nlohmann::json::object());
  t.backend->invoke("main", 2, "plugin:demo|echo", {{"text", 5}});
  t.backend->invoke("main", 3, "plugin:demo|echo", {{"text", "x"}, {"times", -1}});
  EXPECT_EQ(t.backend->answer("main", 1)->value,
            "invalid args `text` for command `echo`: command echo missing required key text");
  EXPECT_EQ(t.backend->answer("main", 2)->value,
            "invalid args `text` for command `echo`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(t.backend->answer("main", 3)->value,
            "invalid args `times` for command `echo`: invalid value: integer `-1`, expected an integer in range");
}

// A message as the bridge script writes it: the token first.
std::string message(const std::string& token, const std::string& rest) {
  // rest is pasted in as it is, without escaping or checking, so tests can put broken JSON after a
  // valid token. An empty rest leaves out the comma too.
  return "{\"token\":\"" + token + "\"" + (rest.empty() ? "" : "," + rest) + "}";
}

TEST(Bridge, BadMessagesAreAnsweredWhereTheyCanBeAndNeverEndTheProgram) {
  // Created before the app so that it catches what the bridge logs from the start.
  logging::LogCapture cap;
  auto t = make_app(demo_builder());
  auto token = t.backend->token("main", World::Page);
  t.backend->post_raw("main", World::Page, "not json");
  // Has a live token but no call id, so it can only be logged. The next two have an id and are
  // therefore answered as well.
  t.backend->post_raw("main", World::Page, message(token, R"("cmd":"plugin:demo|echo")"));
  t.backend->post_raw("main", World::Page, message(token, R"("id":4)"));
  t.backend->post_raw("main", World::Page, message(token, R"("id":5,"cmd":"plugin:demo|echo","args":3)"));
  t.backend->invoke("main", 6, "plugin:demo|late", {});  // granted, but no handler takes it
  t.backend->invoke("main", 8, "plugin:demo|boom", {});
  t.backend->invoke("main", 9, "no_such_command", {});
  EXPECT_EQ(t.backend->answers("main").size(), 5u);  // the first two have nothing to answer
  EXPECT_EQ(t.backend->answer("main", 4)->value, "invalid message: no command name");
  EXPECT_EQ(t.backend->answer("main", 5)->value, "invalid message: arguments are not an object");
  EXPECT_EQ(t.backend->answer("main", 6)->value, "command plugin:demo|late not found");
  EXPECT_EQ(t.backend->answer("main", 8)->value, "command plugin:demo|boom failed: exploded");
  EXPECT_EQ(t.backend->answer("main", 9)->value, "command no_such_command not found");
  // These are the message without an id, the one without a command and the one whose arguments are
  // a number. Calls 6, 8 and 9 were well formed and failed later, so they do not count here.
  EXPECT_EQ(cap->find("invalid bridge message").size(), 3u);
  EXPECT_EQ(cap->find("bridge message refused").size(), 1u);  // "not json" holds no token
  // Still serving.
  t.backend->invoke("main", 10, "plugin:demo|echo", {{"text", "after"}});
  EXPECT_TRUE(t.backend->answer("main", 10)->ok);
}

// Every message that carries a live token and a call id is answered once,
// whatever follows them; one without a token is dropped after its head.
TEST(Bridge, NoMessageFreezesTheBridgeOrLosesItsCall) {
  auto t = make_app(demo_builder());
  auto token = t.backend->token("main", World::Page);
  auto echo = [&](std::uint64_t id, const std::string& args) {
    // post_raw sends the text byte for byte; faults such as half a surrogate pair or a repeated
    // key could not be expressed through a JSON object.
    t.backend->post_raw("main", World::Page,
                        message(token, "\"id\":" + std::to_string(id) + R"(,"cmd":"plugin:demo|echo","args":)" + args));
    auto a = t.backend->answer("main", id);
    EXPECT_TRUE(a) << "call " << id << " unanswered";
    return a ? *a : shell::HeadlessBackend::Answer{id, false, nullptr, ""};
  };
  // 100,000 nested arrays, enough to exhaust the stack of a reader that recurses without a limit.
  std::string deep(100'000, '[');
  deep += std::string(100'000, ']');
  // A fault inside an argument is reported under its name, one between arguments as a fault of the
  // message. message() adds the last brace: {"text":"x becomes {"text":"x}, a string that never
  // ends, and {"text":"x", becomes {"text":"x",}, a trailing comma. In the raw bytes, C3 opens a
  // two-byte UTF-8 sequence that 28 cannot continue. "deep" is reported although echo does not
  // read it.
  struct Case {
    std::string args, answer;
  } cases[] = {
      {R"({"text":"cut \ud83d"})", "invalid args `text` for command `echo`: unexpected end of hex escape"},
      {R"({"text":"a\udc00"})", "invalid args `text` for command `echo`: lone leading surrogate in hex escape"},
      {"{\"text\":\"\xC3\x28\"}", "invalid args `text` for command `echo`: invalid unicode code point"},  // raw bytes
      {R"({"text":"x","deep":)" + deep + "}", "invalid args `deep` for command `echo`: recursion limit exceeded"},
      {R"({"text":"x","times":1e999})", "invalid args `times` for command `echo`: number out of range"},
      {R"({"text":{"a":1,"a":2}})", "invalid args `text` for command `echo`: duplicate field `a`"},
      {R"({"text":"a","text":"b"})", "invalid args `text` for command `echo`: duplicate field `text`"},
      {R"({"text":"x)", "invalid args `text` for command `echo`: EOF while parsing a string"},
      {R"({"text":"x",)", "invalid message: trailing comma"},
  };
  // echo gets ++id, so the nine cases use 101 to 109 and the call after them 110, clear of the
  // fixed ids 200 to 202, 300, 301 and 400.
  std::uint64_t id = 100;
  for (const auto& c : cases) {
    auto a = echo(++id, c.args);
    // The label is cut to 40 characters, or a failure of the nested case would print some 200,000
    // brackets.
    EXPECT_FALSE(a.ok) << c.args.substr(0, 40);
    EXPECT_EQ(a.value, c.answer) << c.args.substr(0, 40);
  }
  // A repeated key in an argument the command does not read is no fault.
  EXPECT_TRUE(echo(++id, R"({"text":"x","unread":{"k":1,"k":2}})").ok);
  // The message itself.
  t.backend->post_raw("main", World::Page, message(token, R"("id":200,"cmd":"plugin:demo|echo","cmd":"x")"));
  t.backend->post_raw("main", World::Page, message(token, R"("id":201,"cmd":"plugin:demo|echo","more":1)"));
  // The brace before x already closes the message; what follows, including the brace message()
  // appends, is the trailing text.
  t.backend->post_raw("main", World::Page, message(token, R"("id":202,"cmd":"plugin:demo|echo"}x)"));
  EXPECT_EQ(t.backend->answer("main", 200)->value, "invalid message: duplicate field `cmd`");
  EXPECT_EQ(t.backend->answer("main", 201)->value,
            "invalid message: unknown field `more`, expected one of `token`, `id`, `cmd`, `args`");
  EXPECT_EQ(t.backend->answer("main", 202)->value, "invalid message: trailing characters");
  // Over the size bound: answered unread with a live token, dropped without.
  std::string big = message(token, R"("id":300,"cmd":"plugin:demo|echo","args":{"text":")") +
                    std::string(shell::kMaxPageMessageBytes, 'a');
  t.backend->post_raw("main", World::Page, big);
  EXPECT_EQ(t.backend->answer("main", 300)->value,
            fmt::format("invalid message: a message of {} bytes is over the bound of {} bytes", big.size(),
                        shell::kMaxPageMessageBytes));
  // NOLINTNEXTLINE(bugprone-string-constructor): 50 MB on purpose
  std::string forged = "{\"token\":\"" + std::string(50'000'000, 'f') + "\",\"id\":301}";
  t.backend->post_raw("main", World::Page, forged);
  EXPECT_FALSE(t.backend->answer("main", 301));
  // A 10 MB text within the bound reaches the command.
  // NOLINTNEXTLINE(bugprone-string-constructor): 10 MB on purpose
  auto a = echo(400, R"({"text":")" + std::string(10'000'000, 'b') + "\"}");
  EXPECT_TRUE(a.ok);
  // get_ref compares the size in place, without copying the 10 MB string.
  EXPECT_EQ(a.value["text"].get_ref<const std::string&>().size(), 10'000'000u);
}

// A result or payload given as JSON text reaches the page as that text, and
// only when it is exactly one JSON value.
TEST(Bridge, JsonTextsReachThePageExactlyOrNotAtAll) {
  auto t = make_app(demo_builder());
  t.backend->invoke("main", 1, "plugin:demo|raw", {{"json", R"({"level":66.66667,"charging":false})"}});
  // "1" is already a complete value, so the closing parenthesis at column 2 is the first character
  // too many. In call 3 the first object fills columns 1 to 7, a space follows, and the second
  // object starts at column 9.
  t.backend->invoke("main", 2, "plugin:demo|raw", {{"json", "1);x("}});
  t.backend->invoke("main", 3, "plugin:demo|raw", {{"json", "{\"a\":1} {\"b\":2}"}});
  // Compared as text, because parsing and printing again could change how the number 66.66667 is
  // written.
  EXPECT_EQ(t.backend->answer("main", 1)->text, R"({"level":66.66667,"charging":false})");
  EXPECT_EQ(t.backend->answer("main", 2)->value, "not one JSON value: trailing characters at line 1 column 2");
  EXPECT_FALSE(t.backend->answer("main", 2)->ok);
  EXPECT_EQ(t.backend->answer("main", 3)->value, "not one JSON value: trailing characters at line 1 column 9");

  t.backend->invoke("main", 4, "plugin:event|listen", {{"event", "battery_level"}, {"handler", {{"__channel__", 9}}}});
  ASSERT_TRUE(t.backend->answer("main", 4)->ok);
  nlohmann::json own;
  t.app->listen("battery_level", [&](const nlohmann::json& p) { own = p; });
  ASSERT_TRUE(t.app->emit("battery_level", shell::JsonText(R"({"level":5.5,"charging":true})")));
  // Refused before delivery: the page still has one message and own still holds the first payload,
  // as checked below.
  auto refused = t.app->emit("battery_level", shell::JsonText("1);x("));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "not one JSON value: trailing characters at line 1 column 2");
  auto messages = t.backend->channel_messages("main");
  ASSERT_EQ(messages.size(), 1u);
  // The payload appears exactly as it was given, set into the object with the event name and the
  // id from the listen answer.
  EXPECT_EQ(messages[0].text,
            fmt::format(R"({{"event":"battery_level","id":{},"payload":{{"level":5.5,"charging":true}}}})",
                        t.backend->answer("main", 4)->value.dump()));
  EXPECT_EQ(own, (nlohmann::json{{"level", 5.5}, {"charging", true}}));
}

TEST(Bridge, MessagesWithoutTheDocumentsTokenAreRefusedUnanswered) {
  logging::LogCapture cap;
  auto t = make_app(demo_builder());
  // Taken before start_document, which gives the web view a new document and ends this token;
  // message 4 uses it afterwards.
  auto old_token = t.backend->token("main", World::Page);
  // A subframe knows no token, or one of a document long gone.
  t.backend->post_raw("main", World::Page, nlohmann::json{{"id", 1}, {"cmd", "plugin:demo|echo"}}.dump());
  t.backend->post_raw("main", World::Page,
                      nlohmann::json{{"token", "0123"}, {"id", 2}, {"cmd", "plugin:demo|echo"}}.dump());
  t.backend->post_raw(
      "main", World::Page,
      nlohmann::json{{"token", t.backend->token("main", World::Isolated)}, {"id", 3}, {"cmd", "plugin:demo|echo"}}
          .dump());
  // The next document shown ends the tokens of the one before it.
  t.backend->start_document("main");
  t.backend->post_raw("main", World::Page,
                      nlohmann::json{{"token", old_token}, {"id", 4}, {"cmd", "plugin:demo|echo"}}.dump());
  EXPECT_TRUE(t.backend->answers("main").empty());
  // Each of the four messages leaves one log line, which is their only trace, since none is
  // answered although all carry an id.
  EXPECT_EQ(cap->find("bridge message refused").size(), 4u);
}

// The head holds the first 256 bytes; a call id whose digits reach its end
// is read from the whole message, so the call is answered as itself, once.
TEST(Bridge, ACallIdAcrossTheHeadsEndIsAnsweredAsItselfExactlyOnce) {
  auto t = make_app(demo_builder());
  auto token = t.backend->token("main", World::Page);
  // The fixed start of each message; its length is needed below to work out the padding.
  const std::string before_pad = "{\"token\":\"" + token + "\",";
  std::size_t calls = 0;
  // Where the id's first digit stands: inside (its command name too), across
  // the end, just after it, or its key across the end.
  for (std::size_t first_digit : {220u, 250u, 251u, 253u, 255u, 256u, 257u, 258u}) {
    SCOPED_TRACE(first_digit);
    // For example 123456 + 220 = 123676. Each position gets its own id, so an answer to an id cut
    // short would not match.
    auto id = 123456u + first_digit;  // six digits, one call each
    // The 5 is the length of "id": with its quotes and colon; the spaces are legal JSON and move
    // the first digit to the wanted index. before_pad may be at most 215 bytes long, 220 - 5, or
    // the unsigned subtraction wraps around.
    std::string text = before_pad + std::string(first_digit - before_pad.size() - 5, ' ') +
                       "\"id\":" + std::to_string(id) + R"(,"cmd":"plugin:demo|echo","args":{"text":"x"}})";
    ASSERT_EQ(text.find(std::to_string(id)), first_digit);
    auto head = shell::read_page_head(text.substr(0, shell::kPageHeadBytes));
    ASSERT_TRUE(head);
    // The id counts as cut unless a byte after its last digit is still in the head. From 220 the
    // digits end at 225, so it is whole. From 250 they end at 255, the head's last byte, and
    // nothing shows that the number stops there.
    EXPECT_EQ(head->id_cut, first_digit + 6 >= shell::kPageHeadBytes);
    if (!head->id_cut) {
      EXPECT_EQ(head->id, id);
    }
    t.backend->post_raw("main", World::Page, text);
    auto answers = t.backend->answers("main");
    // One more answer per message: neither none nor a second one after the whole message was read.
    ASSERT_EQ(answers.size(), ++calls);
    EXPECT_EQ(answers.back().id, id);
    EXPECT_TRUE(answers.back().ok) << answers.back().value;
  }
}

TEST(Bridge, OwnCommandsOnlyFromTheMainWebViewOnTheOwnScheme) {
  std::vector<std::string> own;
  auto t = make_app(demo_builder(&own));
  // One child shows the program's own page and one a remote page. Both are refused, so the right
  // scheme alone is not enough; it has to be the main web view as well.
  add_child(t, "child-local", shell::App::app_url("/index.html"));
  add_child(t, "child-remote", "https://tools.example.org/");
  t.backend->invoke("main", 1, "get_access_token", {});
  t.backend->invoke("child-local", 2, "get_access_token", {});
  t.backend->invoke("child-remote", 3, "get_access_token", {});
  EXPECT_EQ(t.backend->answer("main", 1)->value, "secret-token");
  for (auto [webview, id] : {std::pair{"child-local", 2}, {"child-remote", 3}}) {
    auto a = t.backend->answer(webview, id);
    ASSERT_TRUE(a) << webview;
    EXPECT_FALSE(a->ok);
    EXPECT_EQ(a->value, "command get_access_token is only available to the program's own pages");
  }
  // The main web view after navigating away to a remote page.
  t.backend->set_url("main", "https://evil.example.org/");
  t.backend->invoke("main", 4, "get_access_token", {});
  EXPECT_FALSE(t.backend->answer("main", 4)->ok);
  // Only the first call reached the handler; the refused ones left nothing in the record.
  EXPECT_EQ(own, std::vector<std::string>{"get_access_token main"});
}

// A call is judged from the message's head: a refused call's arguments are
// never read, so neither their faults nor their size decide its answer.
TEST(Bridge, ACallIsJudgedFromItsHeadBeforeItsArgumentsAreRead) {
  std::vector<std::string> own;
  auto t = make_app(demo_builder(&own));
  add_child(t, "child-remote", "https://tools.example.org/");
  // The text alone is as long as the message bound, so any message with these arguments is over
  // it.
  std::string huge = R"({"text":")" + std::string(shell::kMaxPageMessageBytes, 'a') + "\"}";
  struct Case {
    std::string webview, cmd, args, answer;
  };
  // The broken and oversized arguments would give other errors if they were read first. In the
  // last case the 300-character name runs past the 256-byte head, so it counts as having no
  // command name.
  const std::vector<Case> cases = {
      {"child-remote", "get_access_token", R"({"a":)",
       "command get_access_token is only available to the program's own pages"},
      {"child-remote", "get_access_token", huge,
       "command get_access_token is only available to the program's own pages"},
      {"child-remote", "plugin:demo|echo", huge, "Command plugin:demo|echo not allowed by ACL"},
      {"main", "plugin:demo|nothing", R"({"a":1,"a":2,)", "Command plugin:demo|nothing not allowed by ACL"},
      {"main", std::string(300, 'c'), "{}", "invalid message: no command name"},
  };
  std::uint64_t id = 0;
  for (const auto& c : cases) {
    // invoke_text passes the arguments on as raw text, which is needed because two of them are not
    // valid JSON.
    t.backend->invoke_text(c.webview, ++id, c.cmd, c.args);
    auto a = t.backend->answer(c.webview, id);
    ASSERT_TRUE(a) << c.cmd.substr(0, 40);
    EXPECT_FALSE(a->ok);
    EXPECT_EQ(a->value, c.answer) << c.cmd.substr(0, 40);
  }
  EXPECT_TRUE(own.empty());
  // Only where some grant admits the page does its page world post at all.
  EXPECT_TRUE(t.app->page_world_open(shell::App::app_url("/index.html")));
  // The scheme matters: the same host is admitted over https and not over http.
  EXPECT_TRUE(t.app->page_world_open("https://tools.example.org/x"));
  EXPECT_FALSE(t.app->page_world_open("http://tools.example.org/x"));
  EXPECT_FALSE(t.app->page_world_open("about:blank"));
}

TEST(Bridge, TheIsolatedWorldMayCallExactlyTwoCommands) {
  std::vector<std::string> own;
  shell::Builder b = demo_builder(&own);
  std::vector<std::string> clipboard;
  // This handler does not look at the command name, so which commands get here is decided entirely
  // before it.
  b.plugin({"lockdown-lite",
            [&clipboard](const shell::Invoke& invoke) {
              clipboard.push_back(*invoke.arg<std::string>("text"));
              invoke.resolve();
              return true;
            },
            nullptr});
  auto t = make_app(std::move(b));
  add_child(t, "tool", "https://tools.example.org/");
  t.backend->invoke("tool", 1, "plugin:lockdown-lite|set_clipboard_text", {{"text", "copied"}}, World::Isolated);
  t.backend->invoke("tool", 2, "send_info", {{"msg", "blocked copy"}}, World::Isolated);
  // Both this and call 4 are refused with a text of their own for injected scripts, different from
  // the one the page's scripts get for the same command.
  t.backend->invoke("tool", 3, "get_access_token", {}, World::Isolated);
  t.backend->invoke("tool", 4, "plugin:lockdown-lite|run_all", {}, World::Isolated);
  EXPECT_TRUE(t.backend->answer("tool", 1, World::Isolated)->ok);
  EXPECT_TRUE(t.backend->answer("tool", 2, World::Isolated)->ok);
  EXPECT_EQ(t.backend->answer("tool", 3, World::Isolated)->value,
            "command get_access_token is not available to injected scripts");
  EXPECT_EQ(t.backend->answer("tool", 4, World::Isolated)->value,
            "command plugin:lockdown-lite|run_all is not available to injected scripts");
  // The page's own scripts in the same web view get the table's answer.
  t.backend->invoke("tool", 5, "plugin:lockdown-lite|run_all", {});
  t.backend->invoke("tool", 6, "send_info", {{"msg", "x"}});
  EXPECT_EQ(t.backend->answer("tool", 5)->value, "Command plugin:lockdown-lite|run_all not allowed by ACL");
  EXPECT_EQ(t.backend->answer("tool", 6)->value, "command send_info is only available to the program's own pages");
  EXPECT_EQ(clipboard, std::vector<std::string>{"copied"});
  // send_info got through from a remote child because it came from the isolated world; the page's
  // own attempt, call 6, is not in the record.
  EXPECT_EQ(own, std::vector<std::string>{"send_info tool"});
  // Answers go back to the world that asked.
  EXPECT_EQ(t.backend->answers("tool", World::Page).size(), 2u);
}

TEST(Bridge, PluginCommandsAreCheckedAgainstTheAccessTable) {
  // The same echo that the main web view may call is refused to the remote child, and destroy is
  // refused even to the main one.
  auto t = make_app(demo_builder());
  add_child(t, "tool", "https://tools.example.org/");
  t.backend->invoke("tool", 1, "plugin:demo|echo", {{"text", "x"}});
  EXPECT_EQ(t.backend->answer("tool", 1)->value, "Command plugin:demo|echo not allowed by ACL");
  t.backend->invoke("main", 2, "plugin:window|destroy", {});
  EXPECT_EQ(t.backend->answer("main", 2)->value, "Command plugin:window|destroy not allowed by ACL");
}

TEST(Bridge, ALateAnswerFromTheRuntimeReachesItsCall) {
  shell::Builder b;
  b.plugin({"demo",
            [](const shell::Invoke& invoke) {
              if (invoke.name() != "late") return false;
              // invoke is captured by copy because the handler returns before the posted work
              // runs. Returning true only says the call is taken; the answer follows from the
              // runtime's thread.
              asio::post(invoke.app().runtime().executor(), [invoke] { invoke.resolve(42); });
              return true;
            },
            nullptr});
  auto t = make_app(std::move(b));
  t.backend->invoke("main", 3, "plugin:demo|late", {});
  // The runtime may be busy: wait for the answer, however long it takes.
  while (!t.backend->answer("main", 3)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(t.backend->answer("main", 3)->value, 42);
}

}  // namespace
