#include "lib/access/path_norm.h"
#include "lib/access/folder_handle.h"
#include "util/real_path.h"
#include "util/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string>

namespace torvane {
namespace {

// The kernel's own limit on links followed in one lookup; a loop of dangling links ends here.
constexpr int kMaxLinkDepth = 40;

bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

// An absolute path of existing names with no link and no ".." among them is its own canonical
// form (written without "." and repeated "/"): one open that follows no link tells, where
// asking the system for the name of what it found takes four calls. What it opened (O_PATH),
// or nothing where the path is not its own canonical form. `flags` are added to O_PATH.
UniqueFd open_own_canonical(const std::string& path, int flags) {
  if (!is_absolute(path)) return {};
  const auto names = path_components(path);
  if (std::find(names.begin(), names.end(), "..") != names.end()) return {};
  const auto root = RootFolder::open();
  if (!root) return {};
  return UniqueFd(open_beneath(root->fd(), std::string_view(path).substr(1), O_PATH | flags));
}

// The fast ways for a path the system takes whole: one open that follows no link, or the
// kernel's walk and its own name for what it found. None where the path is missing, too long
// for one call, or the system cannot name it; the walk by names decides then. `kept`, when
// given, takes what the open that follows no link found, which is then a folder: what is kept
// is a folder's root, and a path that names anything else goes the other ways.
std::optional<std::string> canonical(const std::string& path, UniqueFd* kept) {
  if (path.empty() || path.size() >= PATH_MAX) return std::nullopt;
  if (UniqueFd found = open_own_canonical(path, kept != nullptr ? O_DIRECTORY : 0)) {
    if (kept != nullptr) *kept = std::move(found);
    return NormalPath(path).text();
  }
  const UniqueFd opened(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!opened) return std::nullopt;
  struct stat status {};
  if (::fstat(opened.get(), &status) != 0 || status.st_nlink == 0) return std::nullopt;
  return fd_path(opened.get());
}

void append_name(std::string& out, std::string_view name) {
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
}

// `out` without its last name; "/" stays "/".
void drop_last_name(std::string& out) {
  auto slash = out.find_last_of('/');
  if (slash == std::string::npos) {
    out.clear();
  } else {
    out.erase(slash == 0 ? 1 : slash);
  }
}

std::optional<std::string> link_target(int folder, const std::string& name, const struct stat& status) {
  // st_size is the target's length on most file systems; a few report 0 (/proc): room to spare.
  std::string target(std::max<std::size_t>(static_cast<std::size_t>(status.st_size) + 1, PATH_MAX), '\0');
  const ssize_t length = ::readlinkat(folder, name.c_str(), target.data(), target.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return std::nullopt;
  target.resize(static_cast<std::size_t>(length));
  return target;
}

std::string normalize(const std::string& path, int depth, UniqueFd* kept = nullptr);

// The path resolved one name at a time from descriptors, each link read where it stands and its
// target's names put in its place, so the cost grows with the names walked, not with their
// square, and no length stops it. Where a name is missing (or cannot be looked at), the rest is
// appended to the canonical part as names; "." and ".." there are resolved by their meaning,
// and a result that climbed back is resolved afresh.
std::string resolve_by_names(const std::string& path, int depth) {
  std::string out;
  UniqueFd at;
  if (is_absolute(path)) {
    out = "/";
    at = UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  } else if (char* cwd = ::getcwd(nullptr, 0)) {
    out = cwd;
    std::free(cwd);
    at = UniqueFd(::open(out.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  } else {
    at = UniqueFd(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  // The names still to walk, the next one last.
  std::vector<std::string> rest;
  for (std::string_view name : path_components(path)) rest.emplace_back(name);
  std::reverse(rest.begin(), rest.end());
  int links = depth;
  while (at && !rest.empty()) {
    std::string name = std::move(rest.back());
    rest.pop_back();
    if (name == "..") {
      UniqueFd up(::openat(at.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!up) {
        rest.push_back(std::move(name));
        break;
      }
      at = std::move(up);
      drop_last_name(out);
      continue;
    }
    struct stat status {};
    if (::fstatat(at.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      rest.push_back(std::move(name));
      break;
    }
    if (S_ISLNK(status.st_mode)) {
      auto target = ++links <= kMaxLinkDepth ? link_target(at.get(), name, status) : std::nullopt;
      if (!target) {
        rest.push_back(std::move(name));
        break;
      }
      if (is_absolute(*target)) {
        at = UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        out = "/";
      }
      const auto parts = path_components(*target);
      for (auto part = parts.rbegin(); part != parts.rend(); ++part) rest.emplace_back(*part);
      continue;
    }
    UniqueFd next;
    // Only a folder is walked on from; a file's name ends the existing part.
    if (S_ISDIR(status.st_mode)) next = UniqueFd(::openat(at.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    append_name(out, name);
    if (!next) break;
    at = std::move(next);
  }
  bool climbed = false;
  for (auto name = rest.rbegin(); name != rest.rend(); ++name) {
    if (*name == "..") {
      drop_last_name(out);
      climbed = true;
    } else {
      append_name(out, *name);
    }
  }
  // Climbing may land on names that exist (and may be links): resolve the result afresh.
  if (climbed && links < kMaxLinkDepth) return normalize(out, links + 1);
  return out;
}

std::string normalize(const std::string& path, int depth, UniqueFd* kept) {
  if (auto resolved = canonical(path, kept)) return *resolved;
  return resolve_by_names(path, depth);
}

}  // namespace

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> names;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view name = path.substr(start, end - start);
    if (!name.empty() && name != ".") names.push_back(name);
    start = end + 1;
  }
  return names;
}

NormalPath::NormalPath(std::string_view path) {
  text_.reserve(path.size());
  if (is_absolute(path)) text_ += '/';
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view name = path.substr(start, end - start);
    if (!name.empty() && name != ".") {
      if (!text_.empty() && text_.back() != '/') text_ += '/';
      text_ += name;
      ++depth_;
    }
    start = end + 1;
  }
}

bool NormalPath::at_or_under(const NormalPath& base) const {
  if (base.depth_ == 0) return absolute() == base.absolute();
  // Both texts are their names joined by "/": a prefix that ends where a name ends.
  return text_.starts_with(base.text_) && (text_.size() == base.text_.size() || text_[base.text_.size()] == '/');
}

std::string_view NormalPath::below(const NormalPath& base) const {
  if (base.depth_ == 0) return text_ == "/" ? std::string_view() : std::string_view(text_);
  return std::string_view(text_).substr(std::min(base.text_.size(), text_.size()));
}

std::optional<std::string_view> NormalPath::parent_text(std::string_view text) {
  if (text.empty() || text == "/") return std::nullopt;
  const std::size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::string_view();
  return text.substr(0, slash == 0 ? 1 : slash);
}

bool paths_equal(const NormalPath& a, const NormalPath& b) { return a == b; }

bool path_at_or_under(const NormalPath& path, const NormalPath& base) { return path.at_or_under(base); }

bool NormalPathSet::insert(NormalPath path) { return paths_.insert(std::move(path)).second; }

bool NormalPathSet::contains_text(std::string_view text) const { return paths_.find(text) != paths_.end(); }

bool NormalPathSet::erase(const NormalPath& path) {
  auto found = paths_.find(path);
  if (found == paths_.end()) return false;
  paths_.erase(found);
  return true;
}

NormalPath normalize_path(std::string_view path) { return NormalPath(normalize(std::string(path), 0)); }

NormalPath normalize_path(std::string_view path, UniqueFd& opened) {
  return NormalPath(normalize(std::string(path), 0, &opened));
}

}  // namespace torvane
