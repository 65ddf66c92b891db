/*
 * Keeps an encrypted list of operations on disk so that a later start can find what still has to
 * be rolled back. At start-up find_operations_to_roll_back reads what an earlier run left;
 * spawn_recovery_log_worker then writes this run's file with the entries carried over and removes
 * logs in the other places, so the reading has to come first. From then on one thread owns the
 * file and applies the actions that arrive through a channel. A fault in one action ends the
 * writing but not the receiving, so senders still get their answers.
 */
#include "lockdown_core/recovery_log.hpp"

#include <thread>

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "lockdown_core/age_file.hpp"
#include "logging/log.hpp"
#include "recovery/log_files.hpp"
#include "recovery/recovery_log_file.hpp"
#include "runtime/task.hpp"

namespace lockdown_core {
namespace fs = std::filesystem;
using recovery::FileError;

namespace {

constexpr const char* kRecoveryLogTarget = "lockdown_core::recovery_log";
constexpr const char* kWorkerTarget = "lockdown_core::handler";
using E = LockdownCoreError;

// Puts a RecoveryLog error on top of a file, encryption or JSON error, so callers deal with one
// error type.
template <class Error>
base::Report<E> as_recovery_log_error(base::Report<Error> report) {
  return std::move(report).change_context(LockdownCoreError(E::RecoveryLog{}));
}

// The temporary folder, or a RecoveryLog error when there is none (TMPDIR
// names no folder).
Result<fs::path> temp_folder() {
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec)
    return std::unexpected(
        base::Report(LockdownCoreError(E::RecoveryLog{})).attach("no temporary folder: " + ec.message()));
  return temp;
}

// The file for this run: the folder, else (when allowed) the temporary
// folder, written with the carried-over entries.
Result<recovery::RecoveryLogFile> open_recovery_log(const RecoveryLogLocation& location,
                                                    std::vector<ApplicableOperation> carried_over) {
  fs::path folder = location.folder;
  if (auto made = recovery::create_folder(folder); !made) {
    if (!location.temp_fallback) return std::unexpected(as_recovery_log_error(std::move(made.error())));
    HV_WARN(kRecoveryLogTarget, "failed to access recovery log folder, switching to temp folder", {"err", made.error()},
            {"folder", folder.string()});
    auto temp = temp_folder();
    // Neither folder can be used here, so the error carries the text of both failures.
    if (!temp) return std::unexpected(std::move(temp.error()).attach(made.error().text()));
    folder = std::move(*temp);
  }
  // The entries are not moved here, because the fallback file below may need them again.
  recovery::RecoveryLogFile file(folder / location.name, location, carried_over);
  auto first = file.write_initial();
  if (first) return file;
  if (!location.temp_fallback) return std::unexpected(std::move(first.error()));
  auto temp = temp_folder();
  // If the first attempt was already in the temporary folder, a second one would hit the same
  // path, so the first error is returned.
  if (!temp || folder == *temp) return std::unexpected(std::move(first.error()));
  HV_WARN(kRecoveryLogTarget, "failed to access or create recovery file, trying in temp dir", {"err", first.error()},
          {"path", file.path().string()});
  recovery::RecoveryLogFile fallback(*temp / location.name, location, std::move(carried_over));
  auto second = fallback.write_initial();
  if (second) return fallback;
  HV_ERROR(kRecoveryLogTarget, "failed to access or create recovery file in temp dir", {"err", second.error()},
           {"path", fallback.path().string()});
  // The caller gets the error from the temporary folder with the text of the first failure
  // attached.
  return std::unexpected(std::move(second.error()).attach(first.error().text()));
}

// The kind of an action and the id it is about, never an operation's
// parameters.
std::string action_summary(const RecoveryLogAction& action) {
  using A = RecoveryLogAction;
  if (auto* s = std::get_if<A::OperationStarted>(&action.value))
    return "OperationStarted(" + logged_form(s->operation) + ")";
  // The remaining kinds carry at most an id to print, so their full text is fit for the log.
  return debug_text(action);
}

// An action that arrives after a fault of the worker: it is not written, and
// a run waiting for its undo to be on disk is told that it is not.
void refuse_action(RecoveryLogAction action, const std::string& fault) noexcept {
  // The function is noexcept, so an exception out of logging would end the process. It is
  // swallowed, and the waiting run below still gets its answer.
  try {
    HV_ERROR(kWorkerTarget, "recovery log unavailable after a fault of its worker", {"err", fault},
             {"action", action_summary(action)});
  } catch (...) {
  }
  // run_and_follow_up waits on this sender before it starts the handler. An OperationRolledBack
  // gets no answer here; its sender goes away with the action.
  if (auto* started = std::get_if<RecoveryLogAction::OperationStarted>(&action.value); started && started->written)
    (void)started->written->send(false);
}

// A fault (an exception out of an action) is logged; the worker then keeps
// taking actions, failing each, so that no sender waits in vain and no run
// takes its undo for written.
asio::awaitable<void> worker_loop(runtime::mpsc::Receiver<RecoveryLogAction> receiver, recovery::RecoveryLogFile file) {
  // Set by the first failing action and not reset, so nothing more is written to the file by this
  // worker.
  std::optional<std::string> fault;
  for (;;) {
    auto action = co_await receiver.recv();
    // An empty result means the channel has closed, and this is the loop's one regular way out.
    if (!action) break;
    if (fault) {
      refuse_action(std::move(*action), *fault);
      continue;
    }
    // The action (and the sender a run waits on) stays alive until the fault
    // is logged, so that a waiter never sees the end before the log line.
    try {
      recovery::perform_recovery_log_action(file, *action);
    } catch (...) {
      fault = runtime::exception_text(std::current_exception());
      HV_ERROR(kWorkerTarget, "recovery log worker failed", {"err", *fault}, {"path", file.path().string()});
    }
  }
}

// The leftovers of the other places were read (and rolled back or carried
// over) at start-up; this run writes only its own file.
void remove_other_places(const RecoveryLogLocation& location, const fs::path& used) {
  // After a fall back to the temporary folder this removes the log at the primary place, and
  // otherwise the one in the temporary folder if that is allowed as a fallback. A failure is just
  // a warning, since this run's file is already written.
  for (const fs::path& place : location.places()) {
    if (place == used) continue;
    if (auto removed = recovery::remove_file(place); !removed)
      HV_WARN(kRecoveryLogTarget, "failed to remove recovery log of another folder", {"err", removed.error()},
              {"path", place.string()});
  }
}

}  // namespace

// The primary place comes first. The temporary one is added when the fallback is allowed and
// differs from it, so a shared path is listed once.
std::vector<fs::path> RecoveryLogLocation::places() const {
  std::vector<fs::path> out{primary_path()};
  if (temp_fallback) {
    std::error_code ec;
    fs::path temp = fs::temp_directory_path(ec) / name;
    // On an error temp_directory_path returns an empty path, which would leave `temp` as a bare
    // name relative to the current folder; checking `ec` keeps that out.
    if (!ec && temp != out.front()) out.push_back(std::move(temp));
  }
  return out;
}

std::string logged_form(const ApplicableOperation& operation) {
  // Id and definition name, without the parameters, for log lines.
  return fmt::format("{} {}", operation.id, operation.definition_name);
}

std::string logged_form(const std::vector<ApplicableOperation>& operations) {
  std::string out = "[";
  // A size above 1 means that something follows the opening bracket, so the comma is left out
  // before the first entry: "[7 a, 9 b]", or "[]" for an empty list.
  for (const auto& operation : operations) out += (out.size() > 1 ? ", " : "") + logged_form(operation);
  return out + "]";
}

std::string debug_text(const RecoveryLogAction& action) {
  using A = RecoveryLogAction;
  // Prints the whole operation with its parameters; log lines of the worker go through
  // action_summary instead.
  if (auto* s = std::get_if<A::OperationStarted>(&action.value))
    return "OperationStarted(" + debug_text(s->operation) + ")";
  if (auto* r = std::get_if<A::OperationRolledBack>(&action.value))
    return "OperationRolledBack(" + std::to_string(r->id) + ")";
  if (auto* d = std::get_if<A::RollbackDiscarded>(&action.value))
    return "RollbackDiscarded(" + std::to_string(d->id) + ")";
  // Reached by elimination, so a new kind of action needs its own branch above or it would be
  // printed as ClearLog.
  return "ClearLog";
}

Result<std::vector<std::uint8_t>> encode_recovery_log(const std::vector<ApplicableOperation>& operations,
                                                      PassphraseSource passphrase, int work_factor) {
  std::string json;
  if (auto written = protocol::lockdown::lifecycle::v1::write_applicable_operations_json(operations, json); !written)
    return std::unexpected(as_recovery_log_error(std::move(written.error())));
  // Fetched after the JSON has been written, so a failure there involves no key.
  SecretBytes key = passphrase();
  auto file = age::encrypt_with_passphrase({reinterpret_cast<const std::uint8_t*>(json.data()), json.size()},
                                           key.view(), work_factor);
  // Wiped before the result is checked, so the error path does not leave the key in memory either.
  key.wipe();
  if (!file) return std::unexpected(as_recovery_log_error(std::move(file.error())));
  return std::move(*file);
}

Result<RecoveryLogWorker> spawn_recovery_log_worker(const RecoveryLogLocation& location,
                                                    std::vector<ApplicableOperation> carried_over) {
  auto file = open_recovery_log(location, std::move(carried_over));
  if (!file) {
    HV_ERROR(kWorkerTarget, "failed to create recovery log", {"err", file.error()});
    // The details go to the log above; the caller gets a bare RecoveryLog error, the same as when
    // the thread cannot be started.
    return fail(E::RecoveryLog{});
  }
  // Must follow the successful open: until the carried-over entries are in this run's file, the
  // old logs may hold the last copy of them.
  remove_other_places(location, file->path());
  auto [sender, receiver] = runtime::mpsc::channel<RecoveryLogAction>(kRecoveryLogCapacity);
  std::promise<void> done;
  // The path is read here because `file` moves into the thread below. The shared future lets
  // several holders wait for the worker's end, which the detached thread offers no join for.
  RecoveryLogWorker worker{std::move(sender), done.get_future().share(), file->path()};
  try {
    std::thread([receiver = std::move(receiver), file = std::move(*file), done = std::move(done)]() mutable {
      // The thread's edge: whatever escapes the loop is logged, and the
      // worker counts as finished.
      try {
        // The worker has a context of its own, so file writes block this thread and not the one
        // that sends the actions.
        asio::io_context context;
        asio::co_spawn(context, worker_loop(std::move(receiver), std::move(file)), asio::detached);
        // Returns once worker_loop has ended, as no other work is given to this context.
        context.run();
      } catch (...) {
        HV_ERROR(kWorkerTarget, "recovery log worker ended by a fault",
                 {"err", runtime::exception_text(std::current_exception())});
      }
      // Placed after the catch so that it is reached on both ways out; without it, whoever waits
      // on the future would get a broken promise instead of a normal end.
      done.set_value();
    }).detach();
  } catch (const std::system_error& e) {
    HV_ERROR(kWorkerTarget, "failed to create recovery log", {"err", e.what()});
    return fail(E::RecoveryLog{});
  }
  return worker;
}

Result<std::vector<ApplicableOperation>> find_operations_to_roll_back(const std::string& name, const fs::path& folder,
                                                                      PassphraseSource passphrase) {
  logging::Span span(logging::Level::Info, kRecoveryLogTarget, "find_operations_to_roll_back",
                     {{"name", name}, {"folder", folder.string()}});
  auto entered = span.enter();
  // The lambda gathers the many exits into one result, so that the outcome is logged in one place
  // below.
  auto result = [&]() -> Result<std::vector<ApplicableOperation>> {
    auto content = recovery::read_whole_file(folder / name);
    if (!content) {
      // NotFound also covers a missing folder. Having no log means there is nothing to roll back,
      // so the answer is an empty list and not an error.
      if (content.error().current().kind == FileError::Kind::NotFound) {
        HV_DEBUG(kRecoveryLogTarget, "no recovery log file found");
        return std::vector<ApplicableOperation>{};
      }
      HV_ERROR(kRecoveryLogTarget, "failed to access or create recovery file", {"err", content.error()});
      return std::unexpected(as_recovery_log_error(std::move(content.error())));
    }
    // An empty file holds no age header and would fail to decrypt, so it is treated like a missing
    // one.
    if (content->empty()) {
      HV_DEBUG(kRecoveryLogTarget, "recovery log file was empty");
      return std::vector<ApplicableOperation>{};
    }
    SecretBytes key = passphrase();
    auto plaintext = age::decrypt_with_passphrase(*content, key.view());
    // Wiped before the result is looked at, so a failed decryption clears the key too.
    key.wipe();
    if (!plaintext) return std::unexpected(as_recovery_log_error(std::move(plaintext.error())));
    HV_WARN(kRecoveryLogTarget, "recovery log file found");
    auto operations =
        protocol::lockdown::lifecycle::v1::parse_logged_operations(std::span<const std::uint8_t>(*plaintext));
    if (!operations) {
      HV_ERROR(kRecoveryLogTarget, "failed to deserialize operations", {"err", operations.error()});
      // A log that decrypts but cannot be parsed is an error, not an empty list; otherwise its
      // pending rollbacks would be lost unnoticed.
      return std::unexpected(as_recovery_log_error(std::move(operations.error())));
    }
    return std::move(*operations);
  }();
  // Logs ids and definition names, not the parameters that were just decrypted.
  if (result) HV_INFO(kRecoveryLogTarget, "return", {"return", logged_form(*result)});
  else HV_ERROR(kRecoveryLogTarget, "error", {"error", result.error()});
  return result;
}

}  // namespace lockdown_core
