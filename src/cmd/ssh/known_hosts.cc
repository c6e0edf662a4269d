#include "cmd/ssh/known_hosts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <memory>
#include <string_view>

#include "cmd/ssh/ssh_keys.h"
#include "core/home_folder.h"
#include "core/data_files.h"
#include "util/base64.h"
#include "util/hash.h"
#include "util/unicode.h"

namespace torvane {
namespace {

// OpenSSH's wildcards: "*" any run of characters, "?" any one; everything else literally.
bool wildcard_matches(std::string_view pattern, std::string_view name) {
  std::size_t p = 0, n = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool hashed_matches(std::string_view pattern, std::string_view name) {
  const std::string_view rest = pattern.substr(3);
  const std::size_t bar = rest.find('|');
  if (bar == std::string_view::npos) return false;
  auto salt = base64_decode(rest.substr(0, bar));
  auto hash = base64_decode(rest.substr(bar + 1));
  if (!salt || !hash || hash->size() != 20) return false;
  const Sha1Digest expected = hmac_sha1(*salt, name);
  return std::string_view(reinterpret_cast<const char*>(expected.data()), expected.size()) == *hash;
}

}  // namespace

bool host_field_matches(std::string_view patterns, std::string_view name) {
  if (patterns.starts_with("|1|")) return hashed_matches(patterns, name);
  bool matched = false;
  for (std::size_t start = 0;;) {
    const std::size_t comma = patterns.find(',', start);
    std::string_view pattern = patterns.substr(start, comma == std::string_view::npos ? comma : comma - start);
    if (pattern.starts_with('!')) {
      if (wildcard_matches(pattern.substr(1), name)) return false;
    } else if (pattern.starts_with("|1|") ? hashed_matches(pattern, name) : wildcard_matches(pattern, name)) {
      matched = true;
    }
    if (comma == std::string_view::npos) return matched;
    start = comma + 1;
  }
}

namespace {

struct HostLine {
  SshKeyPtr key;  // null when the line's key did not decode
};

// What the file says about one host: its plain-key lines in file order, and the keys revoked
// for every host.
struct HostListing {
  std::vector<HostLine> lines;
  std::vector<SshKeyPtr> revoked;
};

enum class Listing { Readable, Unreadable };

// Only "no such file" counts as an empty file: a file that exists but cannot be read must not
// let a changed key pass as a new host.
Listing host_lines(const std::filesystem::path& path, std::string_view name, HostListing& out) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return bytes.error().os_code == ENOENT ? Listing::Readable : Listing::Unreadable;
  if (!is_valid_utf8(*bytes)) return Listing::Unreadable;
  std::string_view text = *bytes;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
    text.remove_prefix(line.size());
    if (line.ends_with('\n')) line.remove_suffix(1);  // a "\r" before it stays in the line
    if (line.starts_with('#')) continue;
    // A marker comes before the host field: "@revoked" and "@cert-authority" are OpenSSH's.
    std::string_view marker;
    if (line.starts_with('@')) {
      const std::size_t space = line.find(' ');
      if (space == std::string_view::npos) continue;
      marker = line.substr(0, space);
      line.remove_prefix(space + 1);
      if (marker != "@revoked" && marker != "@cert-authority") continue;
    }
    // Fields at single spaces: two spaces make an empty field, tabs do not separate.
    const std::size_t first = line.find(' ');
    if (first == std::string_view::npos) continue;
    const std::size_t second = line.find(' ', first + 1);
    if (second == std::string_view::npos) continue;
    const std::size_t third = line.find(' ', second + 1);
    const std::string_view field = line.substr(second + 1, third == std::string_view::npos
                                                                ? std::string_view::npos
                                                                : third - second - 1);
    if (marker == "@revoked") {
      // A revoked key is refused for every host; one that does not decode revokes nothing.
      if (auto blob = decode_key_base64(field)) {
        if (SshKeyPtr key = key_from_blob(*blob)) out.revoked.push_back(std::move(key));
      }
      continue;
    }
    // A certificate authority's key signs host certificates; it never stands for a plain key.
    if (!marker.empty()) continue;
    if (!host_field_matches(line.substr(0, first), name)) continue;
    auto blob = decode_key_base64(field);
    out.lines.push_back(HostLine{blob ? key_from_blob(*blob) : nullptr});
  }
  return Listing::Readable;
}

// Appends the host's line; every failure is silent, the key is accepted all the same.
void learn(const std::filesystem::path& path, const std::string& name, ssh_key key) {
  if (!create_data_folder(path.parent_path())) return;
  char* base64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &base64) != SSH_OK) return;
  std::string line;
  line.reserve(name.size() + 128);
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) {
    struct stat status {};
    char last = '\n';
    bool ok = ::fstat(fd, &status) == 0;
    if (ok && status.st_size > 0) {
      ok = ::pread(fd, &last, 1, status.st_size - 1) == 1;
    } else {
      last = 0;  // an empty or new file does not end with a line break
    }
    if (ok) {
      if (last != '\n') line.push_back('\n');
      line += name;
      line += ' ';
      line += ssh_key_type_to_char(ssh_key_type(key));
      line += ' ';
      line += base64;
      line += '\n';
      (void)!::write(fd, line.data(), line.size());  // one write, so the line lands whole
    }
    ::close(fd);
  }
  ssh_string_free_char(base64);
}

// The algorithm names a client offers to receive a key of `type`.
std::vector<std::string_view> algorithms_of(ssh_keytypes_e type) {
  switch (type) {
    case SSH_KEYTYPE_ED25519: return {"ssh-ed25519"};
    case SSH_KEYTYPE_ECDSA_P256: return {"ecdsa-sha2-nistp256"};
    case SSH_KEYTYPE_ECDSA_P384: return {"ecdsa-sha2-nistp384"};
    case SSH_KEYTYPE_ECDSA_P521: return {"ecdsa-sha2-nistp521"};
    case SSH_KEYTYPE_RSA: return {"rsa-sha2-512", "rsa-sha2-256"};
    default: return {};
  }
}

}  // namespace

std::optional<std::filesystem::path> known_hosts_path() {
  // Asked at each connection for now, not handed down from start-up as the gate's home is.
  auto home = HomeFolder::from_environment().path();
  if (!home) return std::nullopt;
  return *home / ".ssh" / "known_hosts";
}

std::string known_hosts_name(const std::string& host, std::uint16_t port) {
  if (port == 22) return host;
  return "[" + host + "]:" + std::to_string(port);
}

std::vector<std::string> known_host_key_algorithms(const std::string& host, std::uint16_t port) {
  std::vector<std::string> out;
  auto path = known_hosts_path();
  if (!path) return out;
  HostListing listing;
  if (host_lines(*path, known_hosts_name(host, port), listing) != Listing::Readable) return out;
  for (const HostLine& line : listing.lines) {
    if (!line.key) continue;
    for (std::string_view name : algorithms_of(ssh_key_type(line.key.get()))) {
      if (std::find(out.begin(), out.end(), name) == out.end()) out.emplace_back(name);
    }
  }
  return out;
}

bool SshClientHandler::check_server_key(ssh_key server_key) const {
  auto path = known_hosts_path();
  if (!path) return false;
  const std::string name = known_hosts_name(host, port);
  HostListing listing;
  if (host_lines(*path, name, listing) != Listing::Readable) return false;
  for (const SshKeyPtr& revoked : listing.revoked) {
    if (ssh_key_cmp(revoked.get(), server_key, SSH_KEY_CMP_PUBLIC) == 0) return false;
  }
  const ssh_keytypes_e type = ssh_key_type(server_key);
  bool matched = false;
  const std::vector<HostLine>& lines = listing.lines;
  for (const HostLine& line : lines) {
    if (!line.key) return false;
    if (ssh_key_type(line.key.get()) != type) continue;
    if (ssh_key_cmp(line.key.get(), server_key, SSH_KEY_CMP_PUBLIC) != 0) return false;
    matched = true;
  }
  if (matched) return true;
  if (!lines.empty()) return false;  // listed, but only with keys of other types
  learn(*path, name, server_key);
  return true;
}

}  // namespace torvane
