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
// asking the system for the name of what it found takes four calls.
bool is_own_canonical(const std::string& path) {
  if (!is_absolute(path)) return false;
  const auto names = path_components(path);
  if (std::find(names.begin(), names.end(), "..") != names.end()) return false;
  const auto root = RootFolder::open();
  if (!root) return false;
  const UniqueFd found(open_beneath(root->fd(), std::string_view(path).substr(1), O_PATH));
  return static_cast<bool>(found);
}

std::optional<std::string> canonical(const std::string& path) {
  if (path.empty()) return std::nullopt;
  if (is_own_canonical(path)) return NormalPath(path).text();
  // One walk by the kernel and its own name for what it found: a few calls, where realpath
  // reads every name of the path as a link. Where the system cannot name it (no /proc, a
  // place removed meanwhile) realpath decides.
  const UniqueFd opened(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!opened) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
  } else {
    struct stat status {};
    if (::fstat(opened.get(), &status) == 0 && status.st_nlink > 0) {
      if (auto named = fd_path(opened.get())) return named;
    }
  }
  auto resolved = real_path(path);
  if (!resolved) return std::nullopt;
  return std::move(*resolved);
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

std::optional<std::string> dangling_link_target(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return std::nullopt;
  std::string target(PATH_MAX, '\0');
  ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
  if (length <= 0) return std::nullopt;
  target.resize(static_cast<std::size_t>(length));
  return target;
}

std::string normalize(const std::string& path, int depth);

// The deepest existing ancestor `base` (canonical) and the names below it that do not exist.
std::string append_missing(const std::string& base, const std::vector<std::string_view>& tail,
                           int depth) {
  if (tail.empty()) return base;
  const bool more_allowed = depth < kMaxLinkDepth;
  if (more_allowed && tail.front() != "..") {
    std::string first = base;
    append_name(first, tail.front());
    if (auto target = dangling_link_target(first)) {
      // A write through a dangling link creates the file at its target, so that is the path.
      std::string followed = is_absolute(*target) ? *target : base + "/" + *target;
      for (std::size_t i = 1; i < tail.size(); ++i) append_name(followed, tail[i]);
      return normalize(followed, depth + 1);
    }
  }
  std::string out = base;
  bool climbed = false;
  for (std::string_view name : tail) {
    if (name == "..") {
      drop_last_name(out);
      climbed = true;
    } else {
      append_name(out, name);
    }
  }
  // Climbing may land on names that exist (and may be links): resolve the result afresh.
  if (climbed && more_allowed) return normalize(out, depth + 1);
  return out;
}

std::string normalize(const std::string& path, int depth) {
  if (auto resolved = canonical(path)) return *resolved;
  std::string absolute = path;
  if (!is_absolute(path)) {
    char* cwd = ::getcwd(nullptr, 0);
    if (cwd != nullptr) {
      absolute = cwd;
      std::free(cwd);
      if (!path.empty()) append_name(absolute, path);
    }
  }
  const bool rooted = is_absolute(absolute);
  const auto names = path_components(absolute);
  for (std::size_t keep = names.size(); keep-- > 0;) {
    std::string parent = rooted ? "/" : "";
    for (std::size_t i = 0; i < keep; ++i) {
      if (!parent.empty() && parent.back() != '/') parent += '/';
      parent += names[i];
    }
    auto base = canonical(parent);
    if (!base) continue;
    return append_missing(*base, {names.begin() + static_cast<std::ptrdiff_t>(keep), names.end()},
                          depth);
  }
  return absolute;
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

}  // namespace torvane
