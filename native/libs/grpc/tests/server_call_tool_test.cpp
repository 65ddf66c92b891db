// hv-server-call as a person runs it: a failed call says why on standard
// error.
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "exam_server/loopback_addresses.hpp"
#include "server_fixture.hpp"

namespace {

struct Run {
  // Stays at -1 when the tool could not be started or did not exit normally, so it cannot be
  // mistaken for an exit code.
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs the tool with the test's environment (addresses, trusted CA).
Run server_call(const std::string& args) {
  // The process id keeps test processes running at the same time apart. Calls within one process
  // reuse the name, so they must not overlap.
  const auto err_file = std::filesystem::temp_directory_path() / ("hv-server-call-" + std::to_string(::getpid()));
  // popen gives back only standard output, so standard error goes to a file. The paths are quoted
  // for the shell, but args is not and may be split into several words.
  const std::string command = std::string("'") + HV_SERVER_CALL_TOOL + "' " + args + " 2>'" + err_file.string() + "'";
  Run run;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return run;
  std::array<char, 4096> buf;
  while (auto n = fread(buf.data(), 1, buf.size(), pipe)) run.out.append(buf.data(), n);
  // The output is read to its end first; closing earlier could break the pipe while the tool is
  // still writing and change its exit status.
  const int status = pclose(pipe);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (FILE* err = std::fopen(err_file.c_str(), "r")) {
    while (auto n = fread(buf.data(), 1, buf.size(), err)) run.err.append(buf.data(), n);
    std::fclose(err);
  }
  std::filesystem::remove(err_file);
  return run;
}

// The trusted PKI is set up first for its effect on this process, whose environment the tool
// inherits. The tool then runs twice, against a refused address and against a working server.
TEST(ServerCallTool, AFailedChannelIsExplainedOnStandardError) {
  (void)grpc_test::trusted_pki();
  {
    exam_server::RefusingTcpAddress refused;
    grpc_test::point_addresses_at(refused.uri());
    auto run = server_call("ping");
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(run.out.starts_with("ping failed: ")) << run.out;
    EXPECT_NE(run.err.find("ERROR grpc::network_manager: failed to create client channel "
                           "err=\"Failed to connect to channel\" client=intserver_client"),
              std::string::npos)
        << run.err;
  }
  exam_server::ExamServer server(exam_server::ServerOptions{grpc_test::trusted_pki(), exam_server::Certificate::Good,
                                                            exam_server::ServerMode::Generated, 0});
  grpc_test::point_addresses_at(server.uri());
  auto run = server_call("ping");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "ping ok\n");
  // Only the address overrides are worth a warning.
  EXPECT_EQ(run.err.find("ERROR"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("WARN grpc::network_manager: server address overridden by the environment"), std::string::npos)
      << run.err;
  // This is a plain test without the shared fixture, so no TearDown stops the server for it.
  server.shutdown();
}

}  // namespace
