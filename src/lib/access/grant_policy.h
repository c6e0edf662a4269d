// Which places need a grant and which grants cover them: a write outside the home folder, a
// dot-name or "AppData" below it, and anything in the data folder need one; the data folder and
// the places above the home folder are protected, so no folder grant opens them.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/data_folder.h"
#include "core/home_folder.h"
#include "lib/access/path_norm.h"

namespace torvane {

enum class AccessKind { Read, Write };

// Paths as stored: texts, compared component by component.
struct Grants {
  std::set<std::string> read;
  std::set<std::string> write;
  std::set<std::string> folders;
  friend bool operator==(const Grants&, const Grants&) = default;
};

// The grants as the gate looks them up: each stored path held once as its names.
struct GrantIndex {
  NormalPathSet read;
  NormalPathSet write;
  NormalPathSet folders;
  static GrantIndex of(const Grants& grants);
};

// Whether `set` holds a path equal to `path` name by name.
bool grant_set_contains(const NormalPathSet& set, const NormalPath& path);

// Whether a path text holds NUL: no file can carry such a name.
bool holds_nul(std::string_view text);

// The places the gate's rules name, each normalized once for a whole check or load.
struct GatePlaces {
  // The home folder and, where it differs, the passwd entry's home: the rules for places below
  // the home cover each, so no environment shrinks what they protect. Normalized.
  std::vector<NormalPath> homes;
  NormalPath data;  // the data folder, normalized
  // The homes of `home` and the data folder, normalized as they are now.
  static GatePlaces of(const DataFolder& data, const HomeFolder& home);
  // A file-system root, a home folder or one of its ancestors, the data folder or one of its
  // ancestors; a path holding NUL counts as protected.
  bool is_protected(const NormalPath& norm) const;
};

// `norm` is normalized.
bool path_needs_grant(const NormalPath& norm, AccessKind kind, const GatePlaces& places);
bool path_is_granted(const GrantIndex& grants, const NormalPath& norm, AccessKind kind, const GatePlaces& places);

}  // namespace torvane
