// One folder's entries as the file system lists them, for the disk walk and
// the selection of the session's log files. An entry that cannot be read is
// one step of the listing like the others, so its reader can pass it over
// and go on.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace plugin_io::listing {

// What could not be read: a folder, or one entry of a folder.
struct ListingError {
  std::filesystem::path path;
  std::error_code code;
  std::string text() const;  // "<path>: <system message>"
};

struct Entry {
  std::filesystem::path path;
  std::filesystem::file_status status;  // of the entry itself; links are not followed
};

// One entry, or the error of one the listing could not read.
using Step = std::expected<Entry, ListingError>;

// The entries of `folder` in the file system's order; fails when the folder
// cannot be opened. A listing that breaks off part way ends with the step of
// its error.
std::expected<std::vector<Step>, ListingError> list_folder(const std::filesystem::path& folder);

// For tests, which run as root where no permission error can be made: while
// it lives, the listing of `folder` fails with `code`, in one of two ways.
class ScopedListingFault {
 public:
  enum class Kind {
    Open,        // the folder cannot be opened
    FirstEntry,  // the listing reports an entry it cannot read before the others
  };
  ScopedListingFault(std::filesystem::path folder, Kind kind, std::error_code code);
  ~ScopedListingFault();
  ScopedListingFault(const ScopedListingFault&) = delete;
  ScopedListingFault& operator=(const ScopedListingFault&) = delete;

 private:
  std::filesystem::path folder_;
};

}  // namespace plugin_io::listing
