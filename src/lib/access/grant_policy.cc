#include "lib/access/grant_policy.h"

#include <algorithm>

namespace torvane {
namespace {

// Whether a name below the home folder starts with a dot, or the first one is "AppData"; `tail`
// is "" or "/" and the names.
bool is_hidden_below_home(std::string_view tail) {
  if (tail.find("/.") != std::string_view::npos) return true;
  if (tail.empty()) return false;
  const std::string_view first = tail.substr(1, tail.find('/', 1) - 1);
  return first == "AppData";
}

}  // namespace

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

GrantIndex GrantIndex::of(const Grants& grants) {
  GrantIndex index;
  for (const auto& path : grants.read) index.read.insert(NormalPath(path));
  for (const auto& path : grants.write) index.write.insert(NormalPath(path));
  for (const auto& path : grants.folders) index.folders.insert(NormalPath(path));
  return index;
}

bool grant_set_contains(const NormalPathSet& set, const NormalPath& path) { return set.contains(path); }

GatePlaces GatePlaces::of(const DataFolder& data, const HomeFolder& home) {
  GatePlaces places;
  for (const auto& folder : home.guarded()) {
    NormalPath norm = normalize_path(folder.native());
    if (std::find(places.homes.begin(), places.homes.end(), norm) == places.homes.end()) places.homes.push_back(std::move(norm));
  }
  places.data = normalize_path(data.path().native());
  return places;
}

bool GatePlaces::is_protected(const NormalPath& norm) const {
  if (holds_nul(norm.text()) || norm.depth() == 0) return true;
  for (const NormalPath& home : homes) {
    if (home.at_or_under(norm)) return true;
  }
  return data.at_or_under(norm);
}

bool path_needs_grant(const NormalPath& norm, AccessKind kind, const GatePlaces& places) {
  if (norm.at_or_under(places.data)) return true;
  // A hidden place below either home needs a grant; a place below a home that is hidden below
  // none needs none, for reads and writes alike.
  bool below_home = false;
  for (const NormalPath& home : places.homes) {
    if (!norm.at_or_under(home)) continue;
    if (is_hidden_below_home(norm.below(home))) return true;
    below_home = true;
  }
  if (below_home) return false;
  return kind == AccessKind::Write;
}

bool path_is_granted(const GrantIndex& grants, const NormalPath& norm, AccessKind kind, const GatePlaces& places) {
  if (grants.write.contains(norm)) return true;
  if (kind == AccessKind::Read && grants.read.contains(norm)) return true;
  // A folder grant never reaches into the data folder, even when the folder holds it.
  if (norm.at_or_under(places.data)) return false;
  // A folder grant on a protected root (from a file an older run wrote) would open the home
  // folder or the whole disk: it counts for nothing.
  return grants.folders.deepest_holding(norm, [&](const NormalPath& folder) { return !places.is_protected(folder); }) !=
         nullptr;
}

}  // namespace torvane
