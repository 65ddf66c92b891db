// The answers write: the student response becomes an hvr file, packed with
// the session's log files into an archive that goes to every endpoint named,
// or to the fallback folder.
#include <fmt/format.h>

#include "base/co_try.hpp"
#include "base/os_error_text.hpp"
#include "halvarin_models/hve.hpp"
#include "logging/log.hpp"
#include "platform/host_files.hpp"
#include "plugin_io/command.hpp"
#include "plugin_io/zip.hpp"
#include "runtime/task.hpp"

namespace plugin_io {

namespace {

constexpr const char* kWriteTarget = "plugin_io::command";

// Creates (or truncates) the file without following a link and writes all of
// it; the error text names which of the two failed.
std::expected<void, std::string> write_fallback_file(const std::filesystem::path& folder, const std::string& name,
                                                     const std::string& bytes) {
  auto path = folder / name;
  std::error_code ec;
  // The error is not looked at here: if the folder could not be made, opening the file fails next
  // and reports the reason together with the path.
  std::filesystem::create_directories(folder, ec);
  auto file = platform::HostFile::open(path, {platform::FileOpen::CreateAlways, /*refuse_links=*/true});
  if (!file)
    return std::unexpected(
        fmt::format("failed to create fallback file {}: {}", path.string(), base::os_error_text(file.error())));
  auto failed = [&](const std::error_code& e) {
    return std::unexpected(
        fmt::format("failed to write to fallback file {}: {}", path.string(), base::os_error_text(e)));
  };
  if (auto written = file->write_all(bytes); !written) return failed(written.error());
  // Closing can bring up a write error that was held back, so it is reported with the same text as
  // a failed write.
  if (auto closed = file->close(); !closed) return failed(closed.error());
  return {};
}

// The reference parameters must stay valid until the coroutine ends. The caller sees to that by
// awaiting it at once with values of its own.
asio::awaitable<std::expected<void, std::string>> write_to_fallback(const std::string& id,
                                                                    const std::filesystem::path& folder,
                                                                    const std::string& name,
                                                                    std::shared_ptr<const std::string> bytes) {
  HV_WARN(kWriteTarget, "endpoint not found, writing to fallback directory", {"id", id});
  // Copies the folder and the name and shares the bytes, so the job depends on nothing in this
  // coroutine.
  auto job = [folder, name, bytes] { return write_fallback_file(folder, name, *bytes); };
  try {
    auto result = co_await runtime::spawn_blocking(std::move(job));
    co_return result;
  } catch (const std::exception&) {
    co_return std::unexpected(
        fmt::format("failed to write to fallback file {}: background task failed", (folder / name).string()));
  }
}

// The hvr text of the response, or the reason there is none.
std::expected<std::string, std::string> hvr_text(const std::string& raw_data) {
  namespace hve = halvarin_models::hve;
  // Parses the raw response, converts it to the hvr form and serializes that. A failure in parsing
  // or serializing returns its own text, which write_answers passes on before any endpoint is
  // touched.
  auto response = hve::parse_hvsr(raw_data);
  if (!response) return std::unexpected(response.error().text());
  std::string out;
  out.reserve(128);
  if (auto w = hve::serialize_hvr_response(hve::convert_hvsr_to_hvr(std::move(*response)), out); !w)
    return std::unexpected(w.error().text());
  return out;
}

std::filesystem::path fallback_folder(const WritePlaces& places) {
  if (places.local_data) return *places.local_data;
  HV_WARN(kWriteTarget, "failed to access local data dir, using temp dir as fallback",
          {"error", "the local data folder cannot be resolved"});
  std::error_code ec;
  // This overload reports through ec instead of throwing.
  return std::filesystem::temp_directory_path(ec);
}

}  // namespace

// Prepares one file, then delivers it to each id in order. The first delivery that fails ends the
// loop with its error, and what was written for earlier ids stays. An empty id list writes nothing
// and succeeds.
asio::awaitable<std::expected<void, std::string>> write_answers(std::shared_ptr<state::IOState> state,
                                                                WriteRequest request, WritePlaces places) {
  // Comes first because the name is later joined to folder paths, both in the temporary folder and
  // in the fallback folder.
  if (auto reason = unsafe_file_name(request.hvr_file_name))
    co_return std::unexpected(fmt::format("invalid hvr file name {}: {}", request.hvr_file_name, *reason));
  HV_CO_TRY(hvr, hvr_text(request.raw_data));
  auto logs = collect_session_logs(places.log_folder, places.session_id);
  auto fallback = fallback_folder(places);
  std::string name = request.hvr_file_name;
  // One buffer serves all endpoints and the fallback; each delivery copies only the pointer.
  std::shared_ptr<const std::string> bytes;
  if (auto zip = build_answers_zip(request.hvr_file_name, *hvr, logs, places.now)) {
    // The name changes along with the content: "a.hvr" goes out as "a.zip", but keeps its own name
    // when the raw text is sent instead.
    name = std::move(zip->first);
    bytes = std::make_shared<const std::string>(std::move(zip->second));
  } else {
    HV_ERROR(kWriteTarget, "failed to create zip archive, will write raw hvr file as fallback", {"error", zip.error()});
    // The text can be moved here because build_answers_zip only read it and no later step needs
    // it.
    bytes = std::make_shared<const std::string>(std::move(*hvr));
  }
  // Held over all deliveries, so the monitor cannot replace the map between two ids. A slow disk
  // therefore also delays the next rebuild.
  auto map = co_await state->endpoints->lock();
  for (const auto& id : request.ids) {
    auto it = map->find(id);
    if (it != map->end()) {
      auto shared = it->second;
      std::expected<WriteOutcome, EndpointError> outcome;
      {
        // A read lock is enough, since writing to the disk does not replace the endpoint; it is
        // released before any fallback write.
        auto read = co_await shared->lock.read();
        auto file = name;
        auto data = bytes;
        outcome = co_await shared->endpoint->write(std::move(file), std::move(data));
      }
      // An error from a disk that is still mounted ends the command without using the fallback.
      // NotMounted is no error and falls through to the fallback below.
      if (!outcome)
        co_return std::unexpected(fmt::format("failed to write to endpoint {}: {}", id, display(outcome.error())));
      if (*outcome == WriteOutcome::Written) continue;
    }
    // Not in the map, or its disk is gone: the answers must land somewhere.
    auto data = bytes;
    // Several missing endpoints write the same name into the same folder, each time with the same
    // bytes, so one copy remains.
    auto written = co_await write_to_fallback(id, fallback, name, std::move(data));
    if (!written) co_return written;
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace plugin_io
