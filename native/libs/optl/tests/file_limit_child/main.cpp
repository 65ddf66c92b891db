// optl-file-limit-child FOLDER SERVICE LIMIT BEFORE AFTER [BALLAST]: builds
// the logging stack of SERVICE in FOLDER, as the programs do, and logs
// BEFORE events (each with a span and a client event) under a file-size
// limit of LIMIT bytes (0: none) with SIGXFSZ ignored, so that the files
// fill up. Then it lifts the limit (or deletes BALLAST, a file that fills
// the folder's disk), logs AFTER more and ends the stack. With AFTER "-"
// the folder stays full to the end: the limit comes down to the size of the
// `.log` file, so that not even the last drop report fits. Event i carries
// the field `i`.
#include <sys/resource.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "logging/log.hpp"
#include "logging/span.hpp"
#include "optl/optl_builder.hpp"
#include "optl/writer.hpp"

namespace {

void log_events(optl::OptlState& state, long from, long to) {
  for (long i = from; i < to; ++i) {
    logging::Span span(logging::Level::Info, "app_lib", "step", {{"i", i}});
    auto entered = span.enter();
    HV_INFO("app_lib::command::logger", "a line of the exam", {"i", i},
            logging::Field("client_event", logging::FieldValue(std::string("ServerComSuccess")), true));
  }
  for (auto& guard : state.guards) guard->writer().flush();
}

std::optional<std::uintmax_t> log_file_size(const std::filesystem::path& folder) {
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.path().extension() == ".log") return entry.file_size();
  return std::nullopt;
}

// The soft limit; `limit` none: back up to the hard limit.
bool set_file_size_limit(std::optional<rlim_t> limit) {
  rlimit current{};
  if (getrlimit(RLIMIT_FSIZE, &current) != 0) return false;
  current.rlim_cur = limit.value_or(current.rlim_max);
  return setrlimit(RLIMIT_FSIZE, &current) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fputs("usage: optl-file-limit-child FOLDER SERVICE LIMIT BEFORE AFTER [BALLAST]\n", stderr);
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  const std::string service = argv[2];
  const rlim_t limit = std::stoull(argv[3]);
  const long before = std::stol(argv[4]);
  const bool held = std::string_view(argv[5]) == "-";
  const long after = held ? 0 : std::stol(argv[5]);
  auto state = optl::build_optl_subscriber(folder, service, "26.1.10");
  if (!state) {
    std::fprintf(stderr, "build failed: %s\n", state.error().text().c_str());
    return 3;
  }
  std::signal(SIGXFSZ, SIG_IGN);
  if (limit > 0 && !set_file_size_limit(limit)) return 4;
  log_events(*state, 0, before);
  if (held) {
    const auto size = log_file_size(folder);
    return size && set_file_size_limit(*size) ? 0 : 4;  // the stack ends with `state`
  }
  if (limit > 0 && !set_file_size_limit(std::nullopt)) return 4;
  if (argc > 6) std::filesystem::remove(argv[6]);
  log_events(*state, before, before + after);
  return 0;  // the stack ends with `state`: the last drop report
}
