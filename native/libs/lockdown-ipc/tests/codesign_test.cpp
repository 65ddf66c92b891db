// Peer checks: own process, cache, signatures and signers, missing process
// ids, refusals with and without an Abort, and the client's check of the
// server of a lockdown pipe.
#include <gtest/gtest.h>

#include "ipc_test_support.hpp"
#include "lockdown_ipc/client.hpp"
#include "lockdown_ipc/client_registry.hpp"
#include "lockdown_ipc/codesign.hpp"
#include "lockdown_ipc/server.hpp"
#include "lockdown_ipc/settings.hpp"
#include "lockdown_windows/process/certificate.hpp"
#include "lockdown_windows/settings.hpp"
#include "logging/capture.hpp"
#include "platform/sim/test_machine.hpp"
#include "platform/sim/trust_admin.hpp"
#include "platform/utf16.hpp"

namespace {

using namespace lockdown_ipc;
using namespace std::chrono_literals;
namespace signing = lockdown_windows::process::signing;

// The process id that the test's clients show. It has to differ from this process's own id, which
// passes without a check.
constexpr std::uint32_t kPeer = 777;

using ipc_test::Recorder;

using ipc_test::run_server;

// Process checks whose answers the test sets.
struct FakeProcesses {
  std::mutex mutex;
  // An id without an entry acts like a process that can no longer be opened: the query fails.
  std::map<std::uint32_t, std::uint64_t> start_times;
  // An id without an entry gives a successful query with no path, unlike a missing start time,
  // which is an error.
  std::map<std::uint32_t, std::u16string> paths;
  std::function<signing::CheckResult(std::uint32_t)> validate;
  // Counts start time and path lookups together, so 0 means that the server asked nothing about
  // the process.
  int queries = 0;
  int validations = 0;

  // The functions hold `this`, so the object must stay in place and outlive the checks made from
  // it.
  ProcessChecks checks() {
    return {
        [] { return ipc_test::own_pid(); },
        [this](std::uint32_t pid) -> std::expected<std::uint64_t, WindowsError> {
          std::lock_guard lock(mutex);
          ++queries;
          if (!start_times.contains(pid)) return std::unexpected(WindowsError::OpenProcessFailed("gone"));
          return start_times[pid];
        },
        [this](std::uint32_t pid) -> std::expected<std::optional<std::u16string>, WindowsError> {
          std::lock_guard lock(mutex);
          ++queries;
          if (!paths.contains(pid)) return std::optional<std::u16string>();
          return paths[pid];
        },
        [this](std::uint32_t pid) {
          {
            // The lock covers the count alone. `validate` runs outside it, so a slow check does
            // not block the other queries, and one that takes the mutex itself does not deadlock.
            std::lock_guard lock(mutex);
            ++validations;
          }
          return validate(pid);
        },
    };
  }
};

class PeerCheck : public ::testing::Test, public ipc_test::OnMachine, public ipc_test::PipeFixture {
 protected:
  PeerCheck() : installed(processes.checks()) {
    // The default peer is one that passes: a start time, an image path and the project's signer.
    // Each test changes the one thing it is about.
    processes.start_times[kPeer] = 1000;
    processes.paths[kPeer] = u"C:\\Program Files\\Peer\\peer.exe";
    processes.validate = [this](std::uint32_t pid) -> signing::CheckResult {
      return ValidatedProcess{processes.paths[pid], signers("project")};
    };
  }

  // Builds the set from the certificates of the whole chain, not from the signer's own alone. The
  // signer must exist on the simulated machine before its chain can be asked for.
  signing::SignerCertificateSet signers(const std::string& who) {
    signing::SignerCertificateSet set;
    EXPECT_TRUE(platform::sim::admin::ensure_signer(machine.machine(), who));
    auto chain = platform::sim::admin::signer_chain(machine.machine(), who).value();
    for (const auto& der : chain) {
      platform::CertContext context;
      context.encoded = der;
      set.insert(signing::new_signer_certificate(signing::parse_certificate(context).value()));
    }
    return set;
  }

  std::shared_ptr<IpcServer> serve(std::string name, std::shared_ptr<RequestHandler> handler = nullptr,
                                   CodesignConfig codesign = CodesignConfig::defaults()) {
    auto config = ServerConfig::with_name(name);
    config.instance_count = 2;
    config.codesign_config = std::move(codesign);
    auto server = std::make_shared<IpcServer>(config);
    // Set before the server runs, so that no client can be served without it.
    if (handler) server->set_request_handler(std::move(handler));
    servers.push_back(runtime::spawn(executor(), run_server(server)));
    auto path = platform::to_utf16(pipe_path(name));
    // Waits until both instances listen. A test that connects or counts instances right away would
    // otherwise race with the server's start.
    EXPECT_TRUE(ipc_test::eventually([&] { return pipes().waiting_instance_count(path) == 2; }));
    // Kept so that TearDown can shut the server down; its task is kept apart in `servers` to be
    // joined.
    running.push_back(server);
    return server;
  }

  // A client of `pid` on the pipe; whether the server answers it.
  bool served(const std::string& name, std::optional<std::uint32_t> pid = kPeer) {
    // The connections before have ended: a server closes a client unserved
    // when all its instances are in use, which here would be instances that
    // still hold a client that has gone.
    const auto path = platform::to_utf16(pipe_path(name));
    EXPECT_TRUE(ipc_test::eventually([&] {
      const auto waiting = pipes().waiting_instance_count(path);
      // All existing instances must be waiting. The test for more than 0 is needed too, since a
      // pipe without a server would give 0 == 0.
      return waiting > 0 && waiting == pipes().instance_count(path);
    }));
    // Only this end shows `pid`: a refusal's Abort to the notify pipe, made
    // by the server meanwhile, comes from this process.
    auto c = pipes().open_client_as(pid, path);
    if (!c) return false;
    // A refused client may notice at the write or at the read, depending on when the server
    // disconnects it. Both count as not served.
    if (!run(write_message(**c, std::string_view("Ping:")))) return false;
    auto answer = run(read_message(**c));
    return answer && *answer == "Success:";
  }

  // In TearDown, where a fault fails the test instead of ending the program.
  void TearDown() override {
    // First all servers are told to stop, then each is joined: a join waits for a task that ends
    // only after its shutdown.
    for (auto& s : running) s->shutdown();
    for (auto& h : servers) (void)run(h.join());
  }

  // Must stand before `installed`: it is then built first and destroyed last, so the installed
  // checks do not outlive the object they point to.
  FakeProcesses processes;
  ScopedProcessChecks installed;
  std::vector<std::shared_ptr<IpcServer>> running;
  std::vector<runtime::JoinHandle<IpcResult<void>>> servers;
};

TEST_F(PeerCheck, WithoutVerificationEveryoneIsLetInUnqueried) {
  auto off = CodesignConfig::defaults();
  off.verify_signature = false;
  serve("peer_pipe", nullptr, off);
  // A verdict that would refuse the client, so being served shows that nobody asked for it. Even
  // the process id is not read from the pipe.
  processes.validate = [](std::uint32_t) -> signing::CheckResult { return SignatureVerdict::NotSigned(u"x"); };
  EXPECT_TRUE(served("peer_pipe"));
  EXPECT_EQ(processes.queries + processes.validations, 0);
  EXPECT_TRUE(pipes().calls("GetNamedPipeClientProcessId").empty());
}

TEST_F(PeerCheck, TheServersOwnProcessPassesWithoutAnyCheck) {
  serve("peer_pipe");
  logging::LogCapture cap;
  // The own id is let in ahead of both the cache and the signature check, so neither leaves an
  // event. The server's own Abort to the notify pipe depends on this.
  EXPECT_TRUE(served("peer_pipe", ipc_test::own_pid()));
  EXPECT_EQ(processes.queries + processes.validations, 0);
  EXPECT_FALSE(cap->contains("Verifying code signature"));
  EXPECT_FALSE(cap->contains("IPC server validation cache hit"));
}

TEST_F(PeerCheck, AnAllowedSignerIsRememberedForItsProcess) {
  // Written on the pool's thread and read by the test, hence atomic.
  std::atomic<bool> on_blocking_pool = false;
  processes.validate = [this, &on_blocking_pool](std::uint32_t pid) -> signing::CheckResult {
    // The signature check reads the whole image: never on an I/O thread.
    on_blocking_pool = runtime::blocking_pool().get_executor().running_in_this_thread();
    return ValidatedProcess{processes.paths[pid], signers("project")};
  };
  serve("peer_pipe");
  logging::LogCapture cap;
  EXPECT_TRUE(served("peer_pipe"));
  EXPECT_TRUE(cap->contains("process signature verified"));
  EXPECT_TRUE(on_blocking_pool.load());
  // The second client has the same id, start time and path, so the remembered result is used and
  // the count of validations stays at 1.
  EXPECT_TRUE(served("peer_pipe"));
  EXPECT_EQ(processes.validations, 1);
  ASSERT_EQ(cap->find("IPC server validation cache hit").size(), 1u);
  EXPECT_EQ(cap->find("IPC server validation cache hit")[0].field("pid"), "777");
  // Another process under the same id, or the same one with another image,
  // is checked in full.
  processes.start_times[kPeer] = 2000;
  EXPECT_TRUE(served("peer_pipe"));
  EXPECT_EQ(processes.validations, 2);
  processes.paths[kPeer] = u"C:\\Other\\peer.exe";
  EXPECT_TRUE(served("peer_pipe"));
  EXPECT_EQ(processes.validations, 3);
}

TEST_F(PeerCheck, SignersOutsideTheListAreRefusedUnlessTheListIsEmpty) {
  processes.validate = [this](std::uint32_t pid) -> signing::CheckResult {
    // The signature is valid but comes from a signer that the default list does not hold, so the
    // refusal is about who signed and not about whether the program is signed.
    return ValidatedProcess{processes.paths[pid], signers("windows")};
  };
  serve("peer_pipe");
  logging::LogCapture cap;
  EXPECT_FALSE(served("peer_pipe"));
  auto refused = cap->find("unauthorized IPC client attempted to connect");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].field("err"),
            "unverified process attempted to connect to IPC server: Security violation: process signature "
            "fingerprint not allowed");
  EXPECT_TRUE(cap->contains("process signature fingerprint didn't match any of the allowed ones"));

  auto any = CodesignConfig::defaults();
  // An empty list means any signer, not none: the same peer that was just refused is served here.
  any.allowed_signer_fingerprints.clear();
  serve("any_signer_pipe", nullptr, any);
  EXPECT_TRUE(served("any_signer_pipe"));

  auto lower = CodesignConfig::defaults();
  std::string thumbprint = lockdown_windows::settings::kProjectSignerThumbprint;
  // Thumbprints are compared as text with case. The list now holds the right signer in small
  // letters, which does not match.
  for (auto& ch : thumbprint) ch = static_cast<char>(std::tolower(ch));
  lower.allowed_signer_fingerprints = {thumbprint};
  serve("lower_case_pipe", nullptr, lower);
  // Back to the project's signer, so that the case of the letters is the one thing left to refuse
  // it.
  processes.validate = [this](std::uint32_t pid) -> signing::CheckResult {
    return ValidatedProcess{processes.paths[pid], signers("project")};
  };
  EXPECT_FALSE(served("lower_case_pipe"));
}

TEST_F(PeerCheck, AnUnsignedClientLeavesItsTrailInOrder) {
  processes.validate = [](std::uint32_t) -> signing::CheckResult {
    return SignatureVerdict::NotSigned(u"C:\\peer.exe");
  };
  serve("peer_pipe");
  logging::LogCapture cap;
  EXPECT_FALSE(served("peer_pipe"));
  // served() returns when the client's end sees the close, which may be before the server has
  // written its last event. Without the wait the trail could be cut short.
  ASSERT_TRUE(ipc_test::eventually([&] { return cap->contains("unauthorized IPC client attempted to connect"); }));
  std::vector<std::string> trail;
  for (const auto& e : cap->events())
    if (e.level >= logging::Level::Warn) trail.push_back(e.message);
  // The events run from the innermost check outwards, each caller adding its own. A change in who
  // logs, or when, shows up here.
  EXPECT_EQ(trail,
            (std::vector<std::string>{"process verification failed", "process is not signed", "verify_pid failed",
                                      "unverified process attempted to connect to IPC server",
                                      "unauthorized IPC client attempted to connect"}));
  EXPECT_EQ(cap->find("verify_pid failed")[0].field("error"), "Security violation: process is not signed");
  EXPECT_TRUE(cap->find("process is not signed")[0].in_span("verify_pid"));
  EXPECT_EQ(pipes().calls("DisconnectNamedPipe").size(), 1u);
}

TEST_F(PeerCheck, ARefusalOnALockdownPipeAbortsTheLockdown) {
  auto notified = std::make_shared<Recorder>();
  // Started first, because the Abort is delivered by connecting to this pipe. The `validate` below
  // refuses all, yet the Abort gets through: it comes from this process, whose own id needs no
  // check.
  serve("lockdown_notify_ipc", notified);
  serve("lockdown_lite_ipc");
  processes.validate = [](std::uint32_t) -> signing::CheckResult { return SignatureVerdict::Inaccessible(); };
  EXPECT_FALSE(served("lockdown_lite_ipc"));
  ASSERT_TRUE(ipc_test::eventually([&] { return !notified->seen().empty(); }));
  auto aborts = notified->seen();
  ASSERT_EQ(aborts.size(), 1u);
  // The reason carries the whole refusal text, so the receiver of the Abort learns which check
  // failed.
  EXPECT_EQ(aborts[0], IpcRequest::abort("unverified process attempted to connect to IPC server: Security "
                                         "violation: cannot access process"));
}

TEST_F(PeerCheck, ARefusalOnAnotherPipeAbortsNothing) {
  auto notified = std::make_shared<Recorder>();
  serve("lockdown_notify_ipc", notified);
  // Windows names ignore case, the lockdown pipes' test does not.
  serve("Lockdown_Lite_Ipc");
  serve("peer_pipe");
  processes.validate = [](std::uint32_t) -> signing::CheckResult { return SignatureVerdict::Inaccessible(); };
  logging::LogCapture cap;
  EXPECT_FALSE(served("Lockdown_Lite_Ipc"));
  EXPECT_FALSE(served("peer_pipe"));
  ASSERT_TRUE(
      ipc_test::eventually([&] { return cap->find("unauthorized IPC client attempted to connect").size() == 2; }));
  // An Abort that is not sent gives nothing to wait for. Both refusals are logged by now, and the
  // pause gives a wrongly sent one time to arrive.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(notified->seen().empty());
}

TEST_F(PeerCheck, AnAbortThatCannotBeDeliveredEndsOnlyTheCheck) {
  // No server listens on the notify pipe here, so the Abort cannot be delivered.
  serve("lockdown_lite_ipc");
  processes.validate = [](std::uint32_t) -> signing::CheckResult {
    // An error and not a verdict: the check itself could not be carried out. It refuses the client
    // just as a bad signature does, but with an event of its own.
    return std::unexpected(WindowsError::CodeSignVerificationFailed("x"));
  };
  logging::LogCapture cap;
  EXPECT_FALSE(served("lockdown_lite_ipc"));
  ASSERT_TRUE(ipc_test::eventually([&] { return cap->contains("failed to signal that lockdown should be aborted"); }));
  EXPECT_EQ(cap->find("failed to validate process signature")[0].field("err"), "Failed to verify code sign: x");
  EXPECT_TRUE(ipc_test::eventually([&] { return cap->contains("task panicked"); }));
  EXPECT_NE(cap->find("task panicked")[0].field("err")->find("failed to abort lockdown: unverified process"),
            std::string::npos);
  // The failed task took only its own connection down. served() also waits until all instances
  // listen again, so this shows that the instance came back.
  EXPECT_TRUE(served("lockdown_lite_ipc", ipc_test::own_pid()));
}

TEST_F(PeerCheck, AClientWithoutAProcessIdIsRefusedUnlessAllowed) {
  serve("peer_pipe");
  logging::LogCapture cap;
  // The pipe gives no process id at all, which is told apart from the failing query below: two
  // causes with two messages.
  EXPECT_FALSE(served("peer_pipe", std::nullopt));
  ASSERT_TRUE(ipc_test::eventually([&] { return cap->contains("unauthorized IPC client attempted to connect"); }));
  EXPECT_EQ(cap->find("unauthorized IPC client attempted to connect")[0].field("err"),
            "Failed to get client process ID and code signing requires it");
  // Emptied so that the wait and the index 0 below refer to the second refusal and not to the
  // first.
  cap->clear();
  pipes().fail_next("GetNamedPipeClientProcessId", platform::kErrorAccessDenied);
  EXPECT_FALSE(served("peer_pipe"));
  ASSERT_TRUE(ipc_test::eventually([&] { return cap->contains("unauthorized IPC client attempted to connect"); }));
  EXPECT_EQ(cap->find("unauthorized IPC client attempted to connect")[0].field("err"),
            "Failed to check process: failed to retrieve client process ID for named pipe");

  auto lenient = CodesignConfig::defaults();
  // Lets in a client that has no id. Signatures are still checked for those that have one, as
  // verify_signature stays on.
  lenient.allow_missing_pid = true;
  serve("lenient_pipe", nullptr, lenient);
  EXPECT_TRUE(served("lenient_pipe", std::nullopt));
}

TEST_F(PeerCheck, TheClientOfALockdownPipeChecksItsServerFirst) {
  // The clients' cache lives as long as the process: a start time of its
  // own keeps earlier runs of this test out of it.
  processes.start_times[kPeer] =
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  auto notified = std::make_shared<Recorder>();
  // Set around serve(), which returns once both instances exist: these belong to process 777, and
  // what is created later belongs to this process again. With the own id the client would skip the
  // check under test.
  pipes().set_server_process_id(kPeer);
  serve("lockdown_notify_ipc", notified);
  pipes().set_server_process_id(ipc_test::own_pid());
  processes.validate = [](std::uint32_t) -> signing::CheckResult { return SignatureVerdict::NotSigned(u"x"); };
  auto c = run(connect_ipc_client("lockdown_notify_ipc"));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "Security violation: unverified IPC server process: process is not signed");
  // The client refuses the server before it sends anything, so an unverified server learns no
  // request.
  EXPECT_TRUE(notified->seen().empty());
  // A signed server of the project passes.
  processes.validate = [this](std::uint32_t pid) -> signing::CheckResult {
    return ValidatedProcess{processes.paths[pid], signers("project")};
  };
  // Id, start time and path are the same as in the refused attempt, so this passes only because a
  // refusal is not remembered.
  EXPECT_TRUE(run(connect_ipc_client("lockdown_notify_ipc")));
}

TEST_F(PeerCheck, TheAllowedSignerIsTheProjectSigner) {
  EXPECT_EQ(settings::allowed_signer_fingerprints(),
            std::set<std::string>{lockdown_windows::settings::kProjectSignerThumbprint});
  EXPECT_TRUE(signers("project").contains(lockdown_windows::settings::kProjectSignerThumbprint));
  EXPECT_FALSE(settings::kAllowMissingPid);
  ValidatedProcess none{u"x", {}};
  // A program without signers matches no list.
  EXPECT_FALSE(fingerprint_allowed(none, settings::allowed_signer_fingerprints()));
  ValidatedProcess project{u"x", signers("project")};
  // Here an empty list allows nobody. That it means any signer to a server is decided by the
  // caller, before this function's answer counts.
  EXPECT_FALSE(fingerprint_allowed(project, {}));
  EXPECT_TRUE(fingerprint_allowed(project, settings::allowed_signer_fingerprints()));
}

}  // namespace

namespace {

TEST_F(PeerCheck, AProgramWithoutSignersIsNotSignedEvenWithAnEmptyList) {
  auto any = CodesignConfig::defaults();
  any.allowed_signer_fingerprints.clear();
  serve("any_signer_pipe", nullptr, any);
  processes.validate = [this](std::uint32_t pid) -> signing::CheckResult {
    // The check succeeds but names no signer. The empty list waives which signer it is, not that
    // there is one, so the client is refused with the same words as an unsigned program.
    return ValidatedProcess{processes.paths[pid], {}};
  };
  logging::LogCapture cap;
  EXPECT_FALSE(served("any_signer_pipe"));
  ASSERT_TRUE(ipc_test::eventually([&] { return cap->contains("unauthorized IPC client attempted to connect"); }));
  EXPECT_EQ(cap->find("unauthorized IPC client attempted to connect")[0].field("err"),
            "unverified process attempted to connect to IPC server: Security violation: process is not signed");
}

}  // namespace
