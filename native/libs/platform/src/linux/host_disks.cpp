/*
 * Turns a mountinfo text into disk entries. The label map is built once; then each line's source
 * below /dev/ gives a device name, which is the key to both the label and the removable flag in
 * sysfs. Lines with another source or too few fields are left out. host_disks supplies the text of
 * the running process.
 */
#include "linux/host_disks.hpp"

#include <cctype>
#include <fstream>
#include <map>
#include <sstream>

namespace platform::linux_host {

namespace {

// mountinfo and by-label names escape blanks and backslashes as \ooo or \xhh.
std::string unescape(std::string_view text) {
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Three characters must follow the backslash; otherwise it is copied as it stands.
    bool room = text[i] == '\\' && i + 3 < text.size();
    if (room && octal(text[i + 1]) && octal(text[i + 2]) && octal(text[i + 3])) {
      // For \040 this is 0 * 64 + 4 * 8 + 0 = 32, a blank.
      out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
      i += 3;
    } else if (room && text[i + 1] == 'x' && hex(text[i + 2]) && hex(text[i + 3])) {
      // Both digits were checked above, so stoi cannot throw here; \x20 gives 32.
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 2, 2)), nullptr, 16));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The views point into `line`, whose text must outlive them. Several blanks in a row produce no
// empty fields.
std::vector<std::string_view> split(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    auto end = line.find(' ', i);
    if (end == std::string_view::npos) end = line.size();
    if (end > i) out.push_back(line.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

bool removable_device(const std::filesystem::path& sysfs, const std::string& device) {
  std::error_code ec;
  // The class entry is a link; resolving it gives the device's real folder, where a partition lies
  // inside its disk, as sda1 does in sda.
  auto dir = std::filesystem::canonical(sysfs / device, ec);
  if (ec) return false;
  // A partition's flag is its disk's, one folder up.
  if (std::filesystem::exists(dir / "partition", ec)) dir = dir.parent_path();
  std::ifstream in(dir / "removable");
  // Stays '0' when the file is missing or empty, so such a device counts as fixed.
  char flag = '0';
  in >> flag;
  return flag == '1';
}

std::map<std::string, std::string> labels(const std::filesystem::path& by_label) {
  std::map<std::string, std::string> out;  // device name -> label
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(by_label, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    auto target = std::filesystem::canonical(it->path(), ec);
    if (ec) {
      // A dangling link is skipped. Without the clear, the loop condition would see the error and
      // drop the remaining labels.
      ec.clear();
      continue;
    }
    out[target.filename().string()] = unescape(it->path().filename().string());
  }
  return out;
}

}  // namespace

std::vector<DiskEntry> disks_from_mountinfo(std::string_view mountinfo, const std::filesystem::path& sysfs,
                                            const std::filesystem::path& by_label) {
  auto names = labels(by_label);
  std::vector<DiskEntry> out;
  std::istringstream lines{std::string(mountinfo)};
  std::string line;
  while (std::getline(lines, line)) {
    auto f = split(line);
    // The number of optional fields before the "-" varies, so the source is counted from there. In
    // "36 35 8:1 / /mnt rw shared:1 - ext4 /dev/sda1 rw" the dash is field 7 and the source field
    // 9.
    std::size_t dash = 0;
    while (dash < f.size() && f[dash] != "-") ++dash;
    // A line without a dash leaves `dash` at f.size() and is dropped here too.
    if (f.size() < 6 || dash + 2 >= f.size()) continue;
    auto source = unescape(f[dash + 2]);
    if (source.rfind("/dev/", 0) != 0) continue;  // only block devices are disks
    auto device = std::filesystem::path(source).filename().string();
    DiskEntry disk;
    disk.mount_path = unescape(f[4]);
    disk.root = disk.mount_path;
    // The added commas let "ro" match only as a whole option, first or last included;
    // "errors=remount-ro" does not match.
    auto options = "," + std::string(f[5]) + ",";
    disk.read_only = options.find(",ro,") != std::string::npos;
    disk.removable = removable_device(sysfs, device);
    if (auto it = names.find(device); it != names.end()) disk.label = it->second;
    out.push_back(std::move(disk));
  }
  return out;
}

OsResult<std::vector<DiskEntry>> host_disks() {
  std::ifstream in("/proc/self/mountinfo");
  if (!in) return os_fail(kErrorNotReady);
  std::stringstream text;
  text << in.rdbuf();
  return disks_from_mountinfo(text.str());
}

}  // namespace platform::linux_host
