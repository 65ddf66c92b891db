// hv-exam-server --pki-dir DIR [--port N] [--port-file F]
//
// The test exam server as a program: makes the test PKI in DIR when it is
// missing, serves the normal replies over TLS on loopback and prints one
// line per call (and one per saved answer) on stdout until SIGINT or SIGTERM.
#include <google/protobuf/util/json_util.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>

#include "assignment/answer/v1/answer.pb.h"
#include "exam_server/exam_server.hpp"

namespace {

struct Arguments {
  std::filesystem::path pki_dir;
  std::uint16_t port = 0;
  std::optional<std::filesystem::path> port_file;
};

[[noreturn]] void usage(const std::string& problem) {
  std::cerr << "hv-exam-server: " << problem << "\n"
            << "usage: hv-exam-server --pki-dir DIR [--port N] [--port-file F]\n";
  std::exit(2);  // NOLINT(concurrency-mt-unsafe): before the server starts
}

Arguments parse_arguments(int argc, char** argv) {
  Arguments args;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      std::cout << "usage: hv-exam-server --pki-dir DIR [--port N] [--port-file F]\n";
      std::exit(0);  // NOLINT(concurrency-mt-unsafe): before the server starts
    }
    if (i + 1 >= argc) usage("missing value for " + flag);
    const std::string value = argv[++i];
    if (flag == "--pki-dir") {
      args.pki_dir = value;
    } else if (flag == "--port") {
      const long port = std::strtol(value.c_str(), nullptr, 10);
      if (port < 0 || port > 65535) usage("bad port " + value);
      args.port = static_cast<std::uint16_t>(port);
    } else if (flag == "--port-file") {
      args.port_file = value;
    } else {
      usage("unknown option " + flag);
    }
  }
  if (args.pki_dir.empty()) usage("--pki-dir is required");
  return args;
}

// Written under another name first, so a reader never sees half a number.
void write_port_file(const std::filesystem::path& path, std::uint16_t port) {
  const std::filesystem::path tmp = path.string() + ".tmp";
  std::ofstream(tmp) << port << "\n";
  std::filesystem::rename(tmp, path);
}

std::string answer_line(const std::string& bytes) {
  assignment::answer::v1::SaveTextualAnswerRequest request;
  if (!request.ParseFromString(bytes)) return "answer (unreadable)";
  std::string json;
  (void)google::protobuf::util::MessageToJsonString(request, &json);
  return "answer " + json;
}

// Token texts are not printed, only whether the call carried one.
std::string call_line(const exam_server::RecordedCall& call) {
  return "call " + call.path + " status=" + std::to_string(static_cast<int>(call.code)) +
         " messages=" + std::to_string(call.messages.size()) +
         " authorization=" + (call.metadata_value("authorization") ? "yes" : "no");
}

}  // namespace

int main(int argc, char** argv) {
  const Arguments args = parse_arguments(argc, argv);

  // Blocked before any thread starts, so that only sigwait below takes them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  try {
    exam_server::ServerOptions options;
    options.pki = exam_server::open_or_make_test_pki(args.pki_dir);
    options.port = args.port;
    exam_server::ExamServer server(std::move(options));

    std::mutex out_mutex;
    server.on_call_ended([&](const exam_server::RecordedCall& call) {
      std::lock_guard lock(out_mutex);
      if (call.method == exam_server::Method::SaveTextualAnswer)
        for (const auto& message : call.messages) std::cout << answer_line(message) << "\n";
      std::cout << call_line(call) << std::endl;
    });

    std::cout << "listening " << server.uri() << " ca " << server.pki().ca_cert_file.string() << std::endl;
    if (args.port_file) write_port_file(*args.port_file, server.port());

    int signal = 0;
    sigwait(&stop_signals, &signal);
    server.shutdown();
    std::cout << "stopped" << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "hv-exam-server: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
