// The update commands: each answer kind of a scripted tool service, the
// request they hand over, and the two commands that only take arguments.
#include <cstdlib>

#include <gtest/gtest.h>

#include "app_state.hpp"
#include "base_test/child.hpp"
#include "command/updater.hpp"
#include "frame_fixture.hpp"
#include "platform/sim/test_machine.hpp"
#include "relay_fixture.hpp"

namespace {

using nlohmann::json;
using relay_test::RelayFixture;
using relay_test::ServiceAct;

const std::string kMeta =
    R"({"updateMeta":{"version":"27.0.0","url":"https://updates.example/27.msi","signature":"c2ln",)"
    R"("notes":"fixes","pubDate":"2026-12-01T10:00:00Z","format":"msi"},"token":"t0k"})";

class UpdateCommands : public RelayFixture {
 protected:
  app_lib::AppState state{nullptr};

  // Each case its own pipe, so no earlier service answers it.
  void serve_once(const std::string& answer) {
    routes.pipe = "toolbox_test_ipc_" + std::to_string(++pipes_served_);
    serve(ServiceAct::Answer, answer);
  }
  app_lib::command::CommandResult check() {
    return run(app_lib::command::check_update(state, "stable", "windows-x86_64", "26.1.10", routes));
  }
  app_lib::command::CommandResult autoupdate() { return run(app_lib::command::autoupdate(state, routes)); }

 private:
  int pipes_served_ = 0;
};

TEST_F(UpdateCommands, CheckUpdateReportsEachAnswerOfThePipe) {
  // The result is a JSON string holding the text `serialize_update_meta`
  // writes: compact, its keys in their fixed order whatever the service's
  // order; "null" when there is no update.
  const std::string reordered =
      R"({ "token": "t0k", "updateMeta": {"format": "msi", "pubDate": "2026-12-01T10:00:00Z", "notes": "fixes",)"
      R"( "signature": "c2ln", "url": "https://updates.example/27.msi", "version": "27.0.0"} })";
  const std::string escaped =
      R"({"updateMeta":{"version":"27.0.0","url":"https://updates.example/27.msi","signature":"c2ln",)"
      R"("notes":"\"neu\" \u00e4\n\\","pubDate":"2026-12-01T10:00:00Z","format":"msi"},"token":"t0k"})";
  const std::string escaped_written =
      R"({"updateMeta":{"version":"27.0.0","url":"https://updates.example/27.msi","signature":"c2ln",)"
      R"("notes":"\"neu\" ä\n\\","pubDate":"2026-12-01T10:00:00Z","format":"msi"},"token":"t0k"})";
  struct Case {
    std::string answer;
    bool ok;
    std::string text;  // the text the result string holds, or the error
  };
  const std::vector<Case> cases = {
      {"Success:", true, "null"},
      {"Success:" + kMeta + "\n", true, kMeta},
      {"Success: \t" + kMeta + "\r\n ", true, kMeta},
      {"Success:" + reordered, true, kMeta},
      {"Success:" + escaped, true, escaped_written},
      {"Error:no such channel", false, "no such channel"},
      {"Error:", false, ""},
  };
  for (const auto& c : cases) {
    serve_once(c.answer);
    auto r = check();
    ASSERT_EQ(r.has_value(), c.ok) << c.answer;
    if (c.ok) {
      EXPECT_EQ(r->dom(), json(c.text)) << c.answer;
      EXPECT_EQ(r->page_text().value(), json(c.text).dump()) << c.answer;
    } else {
      EXPECT_EQ(r.error(), c.text) << c.answer;
    }
  }
}

TEST_F(UpdateCommands, CheckUpdateFailsWithTheReadersTextOnAnswersThatAreNoUpdate) {
  for (const std::string& text :
       {std::string("null"), kMeta + "x", kMeta + kMeta, std::string(R"({"token":"t"})"), std::string("[]")}) {
    serve_once("Success:" + text);
    auto r = check();
    ASSERT_FALSE(r) << text;
    auto reader = lockdown_ipc::parse_authenticated_update_meta(text);
    ASSERT_FALSE(reader) << text;
    EXPECT_EQ(r.error(), reader.error().text()) << text;
    EXPECT_FALSE(r.error().empty());
  }
}

TEST_F(UpdateCommands, CheckUpdatePassesItsArgumentsUnchangedThroughTheRelay) {
  state.relay_status = 1;
  relay_script("cat > \"" + file("line").string() + "\"\nprintf '{\"Ok\":null}'");
  auto r = run(app_lib::command::check_update(state, "béta \"x\"", "", "", routes));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dom(), "null");
  EXPECT_EQ(relay_test::read_file(file("line")),
            R"({"InstallerRequest":{"CheckVersion":{"channel":"béta \"x\"","target":"","current_version":""}}})"
            "\n");
}

TEST_F(UpdateCommands, AutoupdateSendsItsRequestAndDropsTheSuccessText) {
  state.relay_status = 1;
  relay_script("cat > \"" + file("line").string() + "\"\nprintf '{\"Ok\":\"started\"}'");
  auto r = autoupdate();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dom(), nullptr);
  EXPECT_EQ(relay_test::read_file(file("line")), "{\"InstallerRequest\":\"AutoUpdate\"}\n");
}

TEST_F(UpdateCommands, AutoupdateFailsWithTheServiceText) {
  for (const auto& [answer, text] : std::vector<std::pair<std::string, std::string>>{
           {"Error:update already running", "update already running"}, {"Error:", ""}}) {
    serve_once(answer);
    auto r = autoupdate();
    ASSERT_FALSE(r) << answer;
    EXPECT_EQ(r.error(), text);
  }
}

TEST_F(UpdateCommands, RouteFailuresAreReportedByTheirDisplayText) {
  state.relay_status = 1;  // the relay is gone
  auto r = check();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Connection error: toolbox proxy stopped being available");
  EXPECT_EQ(state.relay_status.load(), 2);
  auto a = autoupdate();  // no pipe either
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().starts_with("IO error: ")) << a.error();
}

// A page's calls take the program's own routes: its tool-service pipe.
class UpdateCommandsFromThePage : public RelayFixture {
 protected:
  UpdateCommandsFromThePage() { routes.pipe = std::string(app_lib::command::kToolServicePipe); }
};

TEST_F(UpdateCommandsFromThePage, CheckUpdateAndAutoupdateAnswerThePageAndTheProgramGoesOn) {
  serve(ServiceAct::Answer, "Success:" + kMeta);
  frame_test::Frame f;
  for (int round = 0; round < 2; ++round) {
    auto c =
        f.call("check_update", {{"channel", "stable"}, {"target", "windows-x86_64"}, {"currentVersion", "26.1.10"}});
    EXPECT_TRUE(c.ok) << c.value;
    // A string the page parses: it holds the update object's text, byte for byte.
    ASSERT_TRUE(c.value.is_string()) << c.text;
    EXPECT_EQ(c.value.get<std::string>(), kMeta);
    EXPECT_EQ(c.text, json(kMeta).dump());
    auto a = f.call("autoupdate");
    EXPECT_TRUE(a.ok) << a.value;
    EXPECT_EQ(a.value, nullptr);
  }
  EXPECT_EQ(requests.load(), 4);
  EXPECT_FALSE(f.backend->quit_requested());
}

TEST_F(UpdateCommandsFromThePage, NoUpdateGivesThePageTheTextNull) {
  serve(ServiceAct::Answer, "Success:");
  frame_test::Frame f;
  auto c = f.call("check_update", {{"channel", "stable"}, {"target", "windows-x86_64"}, {"currentVersion", "26.1.10"}});
  EXPECT_TRUE(c.ok) << c.value;
  EXPECT_EQ(c.value, "null");
  EXPECT_EQ(c.text, R"("null")");
}

// A page's calls through the built relay, beside this program as beside the
// desktop program, to the stand-in tool service on a simulated machine; the
// relay's phases shortened to 300 ms.
class UpdateCommandsThroughTheRelay : public ::testing::Test {
 protected:
  // NOLINTBEGIN(concurrency-mt-unsafe): only the test's main thread changes
  // the environment, which the relay inherits.
  UpdateCommandsThroughTheRelay() { ::setenv(kPhases, "300", 1); }
  ~UpdateCommandsThroughTheRelay() override { ::unsetenv(kPhases); }
  // NOLINTEND(concurrency-mt-unsafe)

  // The tool service with one script per connection, listening.
  base_test::Child tool_service(std::vector<std::string> scripts) {
    scripts.insert(scripts.begin(), TOOL_SERVICE);
    base_test::Child s({.argv = std::move(scripts), .input = true});
    EXPECT_TRUE(s.started()) << s.start_error();
    EXPECT_EQ(s.line(std::chrono::seconds(20)), "listening");
    return s;
  }

  static constexpr const char* kPhases = "HV_RELAY_PHASE_TIMEOUT_MS";
  platform::sim::TestMachine machine;
};

TEST_F(UpdateCommandsThroughTheRelay, ASlowToolServiceGetsOneAutoupdateAndThePageOneError) {
  auto s = tool_service({"late=Success:late", "answer=Success:second"});
  frame_test::Frame f;
  f.state->relay_status = 1;  // the relay route
  auto a = f.call("autoupdate");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, "Connection error: failed to send request: Connection error: Read timeout\n");
  EXPECT_EQ(f.backend->answers("main").size(), 1u);
  // The page has its answer while the service still holds the request; the
  // late answer finds nobody.
  s.write("\n");
  EXPECT_TRUE(s.wait_for_output("answered 1\n", std::chrono::seconds(20)));
  s.close_input();
  EXPECT_EQ(s.finish(std::chrono::seconds(20)).out,
            "listening\nconnected 1\nframe 1 29 InstallerRequest:\"AutoUpdate\"\nunanswered 1\n");
}

TEST(UpdateCommandsOnThePage, DownloadAndInstallOnlyTakeTheirArguments) {
  frame_test::Frame f;
  auto folder = frame_test::temp_folder("installer-untouched");
  auto installer = folder / "setup.msi";
  std::ofstream(installer) << "installer";
  const json update = json::parse(kMeta);
  const json channel = {{"__channel__", 5}};

  auto d = f.call("download_update", {{"update", update}, {"onEvent", channel}});
  EXPECT_TRUE(d.ok) << d.value;
  EXPECT_EQ(d.value, "");
  auto i = f.call("install_update", {{"onEvent", channel}, {"installerPath", installer.string()}, {"update", update}});
  EXPECT_TRUE(i.ok) << i.value;
  EXPECT_EQ(i.value, nullptr);
  EXPECT_TRUE(f.backend->channel_messages("main").empty());
  EXPECT_EQ(relay_test::read_file(installer), "installer");

  auto bad = f.call("download_update", {{"update", {{"token", "t"}}}, {"onEvent", channel}});
  EXPECT_FALSE(bad.ok);
  EXPECT_TRUE(bad.value.get<std::string>().starts_with("invalid args `update` for command `download_update`: "))
      << bad.value;
  std::filesystem::remove_all(folder);
}

}  // namespace
