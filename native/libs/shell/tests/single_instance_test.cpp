/*
 * Exercises the single-instance guard inside the test process and through launches of a probe
 * program. The in-process tests acquire a guard and collect what later launches hand over through
 * a callback. The others start children that are held until their input closes, then judge them by
 * their printed lines. Some tests also work on the guard's files directly: startup.lock is held
 * while a launch decides, instance.lock while a first instance lives, and instance.sock carries
 * the arguments as JSON. By holding a lock and watching /proc/locks for a waiter, they force an
 * order of events instead of relying on delays.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base_test/child.hpp"
#include "platform/scoped_handle.hpp"
#include "shell/paths.hpp"
#include "shell/single_instance.hpp"
#include "test_app.hpp"

namespace {

namespace fs = std::filesystem;
using shell::SecondLaunch;
using shell::SingleInstanceGuard;

// What a first instance was handed, waited for.
struct Handed {
  // Guards `launches`, which the callback fills while a test may be waiting in first().
  std::mutex m;
  std::condition_variable cv;
  std::vector<SecondLaunch> launches;

  // The returned function keeps a pointer to this object, so a Handed has to outlive the guard it
  // is given to. The tests declare it before the guard, which makes it the later one to be
  // destroyed.
  SingleInstanceGuard::Callback callback() {
    return [this](SecondLaunch l) {
      std::lock_guard lock(m);
      launches.push_back(std::move(l));
      cv.notify_all();
    };
  }
  // Returns a copy of the oldest launch and leaves it in the list, so a repeated call gives the
  // same one. A launch that arrived before the call is found at once, because the condition is
  // checked before waiting.
  SecondLaunch first() {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return !launches.empty(); });
    return launches.front();
  }
};

TEST(SingleInstance, ASecondLaunchHandsItsArgumentsAndFolderToTheFirst) {
  auto folder = SingleInstanceGuard::folder_for(shell_test::temp_folder("single"), "org.example.demo");
  Handed handed;
  auto first = SingleInstanceGuard::acquire(folder, {{"demo"}, "/"}, handed.callback());
  // The result has two levels: an error when the guard could not be taken, otherwise a guard that
  // is empty when another instance already holds the folder. Being first therefore needs both
  // checks.
  ASSERT_TRUE(first && *first) << (first ? "" : first.error().text());
  struct stat st {};
  // lstat does not follow links, so a link in the folder's place would show up by its own mode,
  // not by that of its target.
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto second = SingleInstanceGuard::acquire(folder, {{"demo", "demo://exam/9"}, "/home/student"}, nullptr);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_FALSE(*second);
  auto got = handed.first();
  EXPECT_EQ(got.argv, (std::vector<std::string>{"demo", "demo://exam/9"}));
  EXPECT_EQ(got.cwd, "/home/student");

  // Once the first has ended, the next launch is the first again, also with
  // a socket file left behind as by a crash.
  first->reset();
  // Binding a Unix socket fails when its path already exists, so the next acquire succeeds only if
  // it deals with the leftover file.
  std::ofstream(folder / "instance.sock") << "";
  auto again = SingleInstanceGuard::acquire(folder, {{"demo"}, "/"}, [](SecondLaunch) {});
  ASSERT_TRUE(again && *again) << (again ? "" : again.error().text());
}

TEST(SingleInstance, FoldersOthersCouldTamperWithAreRefused) {
  auto base = shell_test::temp_folder("refused");
  auto private_folder = base / "private";
  fs::create_directory(private_folder);
  // Sets the exact mode whatever the umask is, so that the link row below can be refused only for
  // being a link and not for its target's permissions.
  fs::permissions(private_folder, fs::perms::owner_all, fs::perm_options::replace);
  struct Case {
    std::string name;
    // Runs only when its row is reached, just before the acquire that judges the folder.
    std::function<fs::path()> make;
    std::string refusal;  // empty: accepted
  };
  std::vector<Case> cases = {
      {"missing", [&] { return base / "new" / "org.example.demo.instance"; }, ""},
      {"a link to a private folder",
       [&] {
         fs::create_directory_symlink(private_folder, base / "link");
         return base / "link";
       },
       "is a link or not a folder"},
      {"a file",
       [&] {
         std::ofstream(base / "file") << "x";
         return base / "file";
       },
       "is a link or not a folder"},
      {"writable by everyone",
       [&] {
         fs::create_directory(base / "open");
         fs::permissions(base / "open", fs::perms::all, fs::perm_options::replace);
         return base / "open";
       },
       "can be written by others"},
      {"writable by the group",
       [&] {
         fs::create_directory(base / "group");
         fs::permissions(base / "group", fs::perms::owner_all | fs::perms::group_all, fs::perm_options::replace);
         return base / "group";
       },
       "can be written by others"},
      {"relative", [] { return fs::path("org.example.demo.instance"); }, "no private runtime folder"},
  };
  // Giving a folder to another user needs root, so this row is added only when the test runs with
  // that right.
  if (::geteuid() == 0)
    cases.push_back({"another user's",
                     [&] {
                       fs::create_directory(base / "theirs");
                       fs::permissions(base / "theirs", fs::perms::owner_all, fs::perm_options::replace);
                       EXPECT_EQ(::chown((base / "theirs").c_str(), 65534, 65534), 0);
                       return base / "theirs";
                     },
                     "belongs to another user"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto guard = SingleInstanceGuard::acquire(c.make(), {{"demo"}, "/"}, [](SecondLaunch) {});
    if (c.refusal.empty()) {
      ASSERT_TRUE(guard && *guard) << (guard ? "" : guard.error().text());
    } else {
      ASSERT_FALSE(guard);
      EXPECT_NE(guard.error().text().find(c.refusal), std::string::npos) << guard.error().text();
    }
  }
  // Nothing was placed in the refused folders.
  EXPECT_FALSE(fs::exists(base / "open" / "instance.lock"));
  // This is the target of the link row: a lock file here would mean that the link had been
  // followed.
  EXPECT_FALSE(fs::exists(private_folder / "instance.lock"));
}

// The test's own environment, changed while no other thread of it runs.
// NOLINTBEGIN(concurrency-mt-unsafe)
TEST(SingleInstance, TheRuntimeFolderIsNeverTheSharedTemporaryFolder) {
  // Puts a variable back when the test ends, also after a failure. The optional keeps a variable
  // that was unset apart from one that was empty, so the former is unset again.
  struct Env {
    const char* name;
    std::optional<std::string> saved;
    explicit Env(const char* n) : name(n) {
      // Copied into a string because a later setenv or unsetenv may invalidate the pointer that
      // getenv returned.
      if (const char* v = std::getenv(n)) saved = v;
    }
    ~Env() { saved ? ::setenv(name, saved->c_str(), 1) : ::unsetenv(name); }
  } runtime("XDG_RUNTIME_DIR"), cache("XDG_CACHE_HOME"), home("HOME");
  ::setenv("HOME", "/home/student", 1);
  ::unsetenv("XDG_CACHE_HOME");
  ::setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
  EXPECT_EQ(shell::Paths::for_identifier("org.example.demo").runtime, "/run/user/1000");
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(shell::Paths::for_identifier("org.example.demo").runtime, "/home/student/.cache");
  ::setenv("XDG_RUNTIME_DIR", "relative/run", 1);
  ::setenv("XDG_CACHE_HOME", "/var/cache/student", 1);
  // A relative XDG_RUNTIME_DIR is passed over like a missing one. The cache folder comes next, and
  // HOME with ".cache" appended is used only when XDG_CACHE_HOME is unset too.
  EXPECT_EQ(shell::Paths::for_identifier("org.example.demo").runtime, "/var/cache/student");
}
// NOLINTEND(concurrency-mt-unsafe)

// Every wait of a launch ends on its condition; the limit only stops a hung test.
constexpr auto kLaunchLimit = std::chrono::seconds(60);

// A launch of the probe program, held until its standard input closes.
base_test::Child launch(const fs::path& folder, std::size_t launches, const std::string& tag, const fs::path& cwd) {
  // The probe takes the folder and the number of launches for itself and hands over only what
  // follows, here the tag and a link ending in it. The number includes the first instance: with 2,
  // it waits for one other launch before it ends.
  base_test::Child child(
      {.argv = {INSTANCE_PROBE, folder.string(), std::to_string(launches), tag, "demo://exam/" + tag},
       .cwd = cwd,
       .input = true});
  EXPECT_TRUE(child.started()) << child.start_error();
  return child;
}

// Everything a launch printed, once it has ended (with exit code 0).
std::string finish(base_test::Child& launch) {
  auto end = launch.finish(kLaunchLimit);
  EXPECT_EQ(end.code, 0) << end.out;
  return end.out;
}

// Waits for the first line of every launch. When they are not one "first"
// and the rest "second", all are ended: a first instance would wait for
// ever for launches that failed.
void read_first_lines(std::vector<base_test::Child>& launches) {
  std::size_t first = 0, second = 0;
  for (auto& l : launches) {
    auto line = l.line(kLaunchLimit);
    first += line == "first";
    second += line == "second";
  }
  // With six launches this asks for one "first" and five "second". A line starting with "error"
  // counts as neither and so ends them all.
  if (first != 1 || second != launches.size() - 1)
    for (auto& l : launches) l.kill();
}

// Whether `pid` waits for the flock of the file `inode` (/proc/locks lists
// waiters as "-> FLOCK ... <pid> <major>:<minor>:<inode> ...").
bool waits_for_lock(pid_t pid, ino_t inode) {
  std::ifstream locks("/proc/locks");
  // The delimiters keep a number from matching inside a longer one: " 12 " is not found in " 123
  // ", nor ":45 " in ":451 ".
  std::string needle_pid = " " + std::to_string(pid) + " ", needle_inode = ":" + std::to_string(inode) + " ";
  for (std::string line; std::getline(locks, line);)
    if (line.find("-> FLOCK") != std::string::npos && line.find(needle_pid) != std::string::npos &&
        line.find(needle_inode) != std::string::npos)
      return true;
  return false;
}

TEST(SingleInstance, ALaunchWaitsForAFirstInstanceThatHasNotListenedYet) {
  auto base = shell_test::temp_folder("starting");
  auto folder = base / "org.example.demo.instance";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  // A first instance that holds both locks and is not listening yet.
  platform::ScopedFd startup(::open((folder / "startup.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  // A flock belongs to the open file, and a descriptor inherited by a child would keep it held.
  // O_CLOEXEC makes sure that the reset of `startup` below really releases the lock although the
  // probe was started in between.
  platform::ScopedFd instance(::open((folder / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_EQ(::flock(startup.get(), LOCK_EX), 0);
  ASSERT_EQ(::flock(instance.get(), LOCK_EX), 0);
  struct stat st {};
  // The inode identifies startup.lock in /proc/locks, where no path is given.
  ASSERT_EQ(::fstat(startup.get(), &st), 0);

  auto late = launch(folder, 2, "late", base);
  late.close_input();
  bool ended = false;
  // Ends either when the launch is blocked on the startup lock or when it has exited without
  // waiting. The second case would otherwise loop for ever.
  while (!waits_for_lock(late.pid(), st.st_ino) && !ended) {
    ended = !late.running();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // polls the condition
  }
  ASSERT_FALSE(ended) << "the launch decided before the first instance listened";

  platform::ScopedFd server(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, (folder / "instance.sock").c_str());
  ASSERT_EQ(::bind(server.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // Listening has to come before the startup lock is released, since the launch may connect as
  // soon as it gets the lock. The backlog lets that connection succeed before accept is called.
  ASSERT_EQ(::listen(server.get(), 1), 0);
  startup.reset();
  platform::ScopedFd conn(::accept4(server.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(conn);
  std::string message;
  char buffer[512];
  // The message has no length in front: it ends where the stream ends, so the loop finishes once
  // the launch has closed its sending side.
  for (ssize_t n; (n = ::read(conn.get(), buffer, sizeof(buffer))) > 0;) message.append(buffer, std::size_t(n));
  EXPECT_EQ(nlohmann::json::parse(message)["argv"], nlohmann::json({"late", "demo://exam/late"}));
  EXPECT_EQ(finish(late), "second\n");
}

TEST(SingleInstance, AnEndingFirstInstanceLetsALaunchThatIsDecidingFinishFirst) {
  auto folder = shell_test::temp_folder("ending") / "org.example.demo.instance";
  Handed handed;
  auto first = SingleInstanceGuard::acquire(folder, {{"demo"}, "/"}, handed.callback());
  ASSERT_TRUE(first && *first);
  // A launch that is deciding holds the startup lock.
  platform::ScopedFd startup(::open((folder / "startup.lock").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_EQ(::flock(startup.get(), LOCK_EX), 0);
  struct stat st {};
  ASSERT_EQ(::fstat(startup.get(), &st), 0);
  std::atomic<bool> ended{false};
  // reset() is expected to block on the startup lock held here, so it needs a thread of its own.
  // Until that thread is joined only non-fatal checks are used, because leaving the test with a
  // joinable thread would terminate the program.
  std::thread ending([&] {
    first->reset();
    ended = true;
  });
  // Separately opened descriptors exclude each other even within one process, so the waiter is
  // listed under the test's own process id.
  while (!waits_for_lock(::getpid(), st.st_ino) && !ended)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // polls the condition
  if (ended) {
    ending.join();
    FAIL() << "the first instance let go while a launch was deciding";
  }
  // Still listening and still holding the instance lock: the launch can
  // hand over, and cannot start a second instance.
  EXPECT_TRUE(fs::exists(folder / "instance.sock"));
  platform::ScopedFd instance(::open((folder / "instance.lock").c_str(), O_RDWR | O_CLOEXEC));
  // With LOCK_NB a held lock gives an error at once. The same call succeeds at the end, after the
  // guard has been released.
  EXPECT_NE(::flock(instance.get(), LOCK_EX | LOCK_NB), 0);
  startup.reset();
  ending.join();
  EXPECT_FALSE(fs::exists(folder / "instance.sock"));
  EXPECT_EQ(::flock(instance.get(), LOCK_EX | LOCK_NB), 0);
}

// A runtime folder whose socket path a socket address could not hold: the
// second launch still hands its arguments to the first.
TEST(SingleInstance, ALongRuntimeFolderStillHandsTheSecondLaunchToTheFirst) {
  auto base = shell_test::temp_folder("long");
  auto folder = base / std::string(120, 'r') / "org.example.demo.instance";
  // Confirms the premise: if the path fitted into a socket address, the test would pass without
  // reaching the case it is for.
  ASSERT_GT((folder / "instance.sock").string().size(), sizeof(sockaddr_un{}.sun_path));
  auto first = launch(folder, 2, "first", base);
  first.close_input();
  // Waiting for this line before the second launch starts settles which of the two is first.
  ASSERT_EQ(first.line(kLaunchLimit), "first") << first.finish(kLaunchLimit).out;
  auto second = launch(folder, 2, "second", base);
  second.close_input();
  EXPECT_EQ(finish(second), "second\n");
  // All it printed, its first line too.
  auto handed = finish(first);
  ASSERT_TRUE(handed.starts_with("first\nhanded ")) << handed;
  // 13 skips "first\n" with 6 characters and "handed " with 7, leaving the JSON of the single
  // launch.
  EXPECT_EQ(nlohmann::json::parse(handed.substr(13)),
            (nlohmann::json{{"argv", {"second", "demo://exam/second"}}, {"cwd", base.string()}}));
}

TEST(SingleInstance, RacingLaunchesStartExactlyOneFirstInstance) {
  constexpr std::size_t kLaunches = 6;
  auto base = shell_test::temp_folder("race");
  // A folder for each launch lets the comparison show that arguments and working folder of one
  // launch stay together.
  for (std::size_t i = 0; i < kLaunches; ++i) fs::create_directories(base / ("cwd-" + std::to_string(i)));
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    // A new folder for each round, so no lock or socket of the previous round plays a part.
    auto folder = base / ("round-" + std::to_string(round));
    std::vector<base_test::Child> launches;
    for (std::size_t i = 0; i < kLaunches; ++i)
      launches.push_back(launch(folder, kLaunches, std::to_string(i), base / ("cwd-" + std::to_string(i))));
    // The inputs are closed only after all launches have been started, which lets them race for
    // the guard.
    for (auto& l : launches) l.close_input();
    read_first_lines(launches);
    std::vector<std::string> outputs;
    outputs.reserve(launches.size());
    for (auto& l : launches) outputs.push_back(finish(l));

    // Sets, because the order in which the launches reach the first instance is not fixed. The
    // tags keep the five expected entries distinct.
    std::set<nlohmann::json> expected, handed;
    std::size_t firsts = 0;
    for (std::size_t i = 0; i < kLaunches; ++i) {
      std::string tag = std::to_string(i);
      if (!outputs[i].starts_with("first\n")) {
        EXPECT_EQ(outputs[i], "second\n");
        expected.insert(
            nlohmann::json{{"argv", {tag, "demo://exam/" + tag}}, {"cwd", (base / ("cwd-" + tag)).string()}});
        continue;
      }
      ++firsts;
      std::istringstream lines(outputs[i].substr(6));
      for (std::string line; std::getline(lines, line);)
        if (line.starts_with("handed ")) handed.insert(nlohmann::json::parse(line.substr(7)));
    }
    ASSERT_EQ(firsts, 1u) << outputs[0] << outputs[1];
    EXPECT_EQ(handed, expected);
  }
}

}  // namespace
