/*
 * Lists one folder as a sequence of steps, each an entry or an error, so a caller can skip what
 * fails and keep the rest. Faults registered per folder, under a mutex, make the listing of that
 * folder fail for as long as their ScopedListingFault lives.
 */
#include "plugin_io/listing.hpp"

#include <map>
#include <mutex>
#include <optional>

namespace plugin_io::listing {

namespace {

struct Fault {
  ScopedListingFault::Kind kind;
  std::error_code code;
};

struct Faults {
  std::mutex mutex;
  std::map<std::filesystem::path, Fault> by_folder;
};

Faults& faults() {
  static auto* f = new Faults();  // lives until the process ends
  return *f;
}

std::optional<Fault> fault_for(const std::filesystem::path& folder) {
  auto& f = faults();
  std::lock_guard lock(f.mutex);
  if (f.by_folder.empty()) return std::nullopt;
  // The constructor stores the same normal form, so a fault set for "a/b" is also found for
  // "a/./b".
  auto it = f.by_folder.find(folder.lexically_normal());
  if (it == f.by_folder.end()) return std::nullopt;
  return it->second;
}

}  // namespace

std::string ListingError::text() const { return path.string() + ": " + code.message(); }

std::expected<std::vector<Step>, ListingError> list_folder(const std::filesystem::path& folder) {
  auto fault = fault_for(folder);
  if (fault && fault->kind == ScopedListingFault::Kind::Open) return std::unexpected(ListingError{folder, fault->code});
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(ListingError{folder, ec});
  std::vector<Step> steps;
  // Any kind but Open adds its error as the first step, and the real entries still follow.
  if (fault) steps.push_back(std::unexpected(ListingError{folder, fault->code}));
  // A failed increment sets ec and turns the iterator into the end one, which is why ec is looked
  // at again after the loop.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code status_ec;
    // Does not follow links, so a caller can tell a link from what it points to.
    auto status = it->symlink_status(status_ec);
    if (status_ec) steps.push_back(std::unexpected(ListingError{it->path(), status_ec}));
    else steps.push_back(Entry{it->path(), status});
  }
  // The folder's stream cannot go on after an error of its own.
  if (ec) steps.push_back(std::unexpected(ListingError{folder, ec}));
  return steps;
}

ScopedListingFault::ScopedListingFault(std::filesystem::path folder, Kind kind, std::error_code code)
    : folder_(folder.lexically_normal()) {
  auto& f = faults();
  std::lock_guard lock(f.mutex);
  f.by_folder[folder_] = Fault{kind, code};
}

ScopedListingFault::~ScopedListingFault() {
  auto& f = faults();
  std::lock_guard lock(f.mutex);
  f.by_folder.erase(folder_);
}

}  // namespace plugin_io::listing
