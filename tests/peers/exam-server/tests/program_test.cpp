// hv-exam-server as a child process: PKI made on first start, port file,
// one line per call and per saved answer, clean stop on SIGTERM.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "assignment/service/v1/assignment_service.grpc.pb.h"
#include "base_test/child.hpp"
#include "peer_test_support.hpp"

namespace {

using namespace std::chrono_literals;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Looks for the file before it looks at the clock, so a file that already exists counts even when
// the timeout is zero. The 20 ms sleep sets how late its appearance can be noticed.
bool wait_for_file(const std::filesystem::path& path, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(ExamServerProgram, ServesAndPrintsEachCall) {
  const auto dir = peer_test::make_temp_dir();
  const auto pki_dir = dir / "pki";
  const auto port_file = dir / "port";

  base_test::Child server(
      {.argv = {HV_EXAM_SERVER_PROGRAM, "--pki-dir", pki_dir.string(), "--port-file", port_file.string()}});
  ASSERT_TRUE(server.started()) << server.start_error();
  ASSERT_TRUE(wait_for_file(port_file, 10s));
  // Going through an integer strips a trailing newline or other text after the digits, which would
  // otherwise end up in the channel address.
  const std::string port = std::to_string(std::stoi(read_file(port_file)));
  const std::string ca = read_file(pki_dir / "ca.pem");
  ASSERT_FALSE(ca.empty());

  auto stub = assignment::service::v1::AssignmentService::NewStub(peer_test::tls_channel("localhost:" + port, ca));
  grpc::ClientContext context;
  // The token is a distinctive text so that the search further down can prove it never reaches the
  // output, which reports only authorization=yes.
  context.AddMetadata("authorization", "Bearer secret-token-text");
  assignment::service::v1::SaveTextualAnswerResponse response;
  auto writer = stub->SaveTextualAnswer(&context, &response);
  assignment::answer::v1::SaveTextualAnswerRequest answer;
  answer.set_exam_id(5);
  answer.set_student_id(7);
  answer.mutable_answer()->set_question_id(3);
  ASSERT_TRUE(writer->Write(answer));
  // Ends the request stream; Finish then waits for the server's status.
  writer->WritesDone();
  ASSERT_TRUE(writer->Finish().ok());

  const std::string call_line =
      "call /assignment.service.v1.AssignmentService/SaveTextualAnswer status=0 messages=1 "
      "authorization=yes";
  // The call line must be seen before SIGTERM goes out, or the stop could race with the printing.
  EXPECT_TRUE(server.wait_for_output(call_line, 5s)) << server.output();
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(60s), 0);

  const std::string out = server.output();
  EXPECT_NE(out.find("listening https://localhost:" + port), std::string::npos) << out;
  // Protobuf's JSON form writes 64-bit integers as quoted strings, so 5 appears as "5". The
  // expected text stops after the question id and leaves the rest of the answer open.
  EXPECT_NE(out.find(R"(answer {"examId":"5","studentId":"7","answer":{"questionId":"3")"), std::string::npos) << out;
  EXPECT_EQ(out.find("secret-token-text"), std::string::npos);
  EXPECT_NE(out.find("stopped"), std::string::npos);
  std::filesystem::remove_all(dir);
}

}  // namespace
