/*
 * Keeps two sets of mount points, those mounted at the last update and those known so far, and
 * answers for a path by climbing its parents to the nearest known one. A point that is known but
 * no longer mounted marks an absent drive. The process-wide table is filled from the kernel's
 * mount list and fstab before a lookup when it is stale, and the online check builds on that
 * lookup.
 */
#include "platform/mounts.hpp"

#include <fstream>
#include <sstream>
#include <vector>

namespace varnica::platform {
namespace {

// Mount tables write space, tab, newline and backslash as three-digit octal escapes.
std::string unescape_octal(std::string_view s) {
  auto octal = [&](std::size_t k) { return s[k] >= '0' && s[k] <= '7'; };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      // For example "\040" gives 0*64 + 4*8 + 0 = 32, a space.
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += s[i];
  }
  return out;
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

template <class F>
void for_each_line(std::string_view text, F f) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    f(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// Reads to the end of the stream, since files in /proc report a size of zero. A file that cannot
// be opened gives empty text.
std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The sets are searched by exact text, so stored points and looked-up paths must both pass through
// here: "/mnt/disk/" becomes "/mnt/disk", while "/" stays.
std::string normal_text(const std::filesystem::path& p) {
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

void MountTable::update(std::string_view mountinfo, std::string_view fstab) {
  std::set<std::string> mounted;
  for_each_line(mountinfo, [&](std::string_view line) {
    auto f = fields(line);
    // The fifth field of a mountinfo line is the mount point.
    if (f.size() >= 5) mounted.insert(normal_text(unescape_octal(f[4])));
  });
  std::lock_guard lock(mu_);
  for_each_line(fstab, [&](std::string_view line) {
    auto f = fields(line);
    if (f.size() < 2 || f[0].starts_with("#")) return;
    std::string point = unescape_octal(f[1]);
    if (!point.starts_with("/")) return;  // "none", "swap"
    known_.insert(normal_text(point));
  });
  // Known points only accumulate while the mounted set is replaced, so a disk missing from the new
  // list is still found, as not mounted.
  known_.insert(mounted.begin(), mounted.end());
  mounted_ = std::move(mounted);
}

void MountTable::remember(const std::filesystem::path& mount_point) {
  if (!mount_point.is_absolute()) return;
  std::lock_guard lock(mu_);
  known_.insert(normal_text(mount_point));
}

MountOf MountTable::mount_of(const std::filesystem::path& path) const {
  std::lock_guard lock(mu_);
  std::filesystem::path p = path.lexically_normal();
  // With "/" and "/mnt/usb" known, "/mnt/usb/a/b" tries itself, then "/mnt/usb/a", then stops at
  // "/mnt/usb". The root is its own parent, so the has_relative_path test is what ends the climb.
  while (true) {
    std::string text = normal_text(p);
    if (known_.contains(text)) return MountOf{text, mounted_.contains(text)};
    if (!p.has_relative_path()) break;
    p = p.parent_path();
  }
  return MountOf{"/", true};
}

MountTable& MountTable::system() {
  static MountTable table;
  return table;
}

MountOf MountTable::system_mount_of(const std::filesystem::path& path, bool reread) {
  MountTable& t = system();
  auto now = std::chrono::steady_clock::now();
  bool stale;
  {
    // The lock ends with this block because update() and mount_of() take the same non-recursive
    // mutex.
    std::lock_guard lock(t.mu_);
    stale = reread || t.refreshed_ == std::chrono::steady_clock::time_point{} ||
            now - t.refreshed_ > std::chrono::seconds(1);
    if (stale) t.refreshed_ = now;
  }
  if (stale) t.update(read_file("/proc/self/mountinfo"), read_file("/etc/fstab"));
  return t.mount_of(path);
}

bool is_drive_online(const std::filesystem::path& path) {
  MountOf mount = MountTable::system_mount_of(path, /*reread=*/true);
  // Tested before the folders, because the mount point's own folder can exist with nothing mounted
  // on it.
  if (!mount.mounted) return false;
  std::error_code ec;
  for (std::filesystem::path p = path.lexically_normal();; p = p.parent_path()) {
    if (std::filesystem::exists(p, ec)) return true;
    if (!p.has_relative_path()) return false;
  }
}

}  // namespace varnica::platform
