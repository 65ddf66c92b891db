// One launch of a program with a single-instance guard, for the racing
// launch tests: instance_probe <folder> <launches> <arguments...>
//
// Waits until its standard input closes (so that several launches start at
// one moment), then takes the guard. The first instance prints "first" and,
// once the other launches have handed it their arguments, "handed <json>"
// for each; a later launch prints "second". Failures print "error <text>".
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/single_instance.hpp"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  std::size_t others = std::stoul(argv[2]) - 1;
  std::vector<std::string> args(argv + 3, argv + argc);
  char cwd[4096] = {};
  if (!::getcwd(cwd, sizeof(cwd))) return 2;
  std::mutex m;
  std::condition_variable cv;
  std::vector<shell::SecondLaunch> handed;
  auto guard = shell::SingleInstanceGuard::acquire(argv[1], {args, cwd}, [&](shell::SecondLaunch l) {
    std::lock_guard lock(m);
    handed.push_back(std::move(l));
    cv.notify_all();
  });
  if (!guard) {
    std::printf("error %s\n", guard.error().text().c_str());
    return 1;
  }
  if (!*guard) {
    std::printf("second\n");
    return 0;
  }
  std::printf("first\n");
  std::fflush(stdout);
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return handed.size() >= others; });
  for (const auto& h : handed)
    std::printf("handed %s\n", nlohmann::json{{"argv", h.argv}, {"cwd", h.cwd}}.dump().c_str());
  return 0;
}
