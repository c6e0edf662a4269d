// Host-key checking against the user's OpenSSH known_hosts file, trust on first use: a listed
// key is accepted, an unlisted host is learned (its key appended) and accepted, a changed key or
// a file that cannot be read cleanly is refused. The file is read afresh at every check and only
// ever appended to.
#pragma once

#include <libssh/libssh.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvane {

// "~/.ssh/known_hosts": the home folder is USERPROFILE (else HOME) when set, not empty and UTF-8,
// otherwise the account's home from the user database; none when neither gives one.
std::optional<std::filesystem::path> known_hosts_path();

// `host` on port 22, else "[host]:port".
std::string known_hosts_name(const std::string& host, std::uint16_t port);

// A line's host field as OpenSSH reads it: a hashed name ("|1|salt|hash", Base64) alone, or a
// comma list of patterns with "*" and "?" where one negated pattern ("!name") that matches
// rules the line out whatever else matches. Case-sensitive.
bool host_field_matches(std::string_view patterns, std::string_view name);

// The host-key algorithm names (in file order, without repeats) of the keys that known_hosts
// lists for this host, so the client can ask for a key type the file already knows. Empty when
// the file lists nothing for it or cannot be read.
std::vector<std::string> known_host_key_algorithms(const std::string& host, std::uint16_t port);

// One connection's view: the profile's host exactly as stored (not resolved, not lower-cased)
// and its port.
struct SshClientHandler {
  std::string host;
  std::uint16_t port = 22;

  // True to accept `server_key`. Refuses when no home folder is found, when the file exists but
  // cannot be read or is not UTF-8, when an "@revoked" line holds the key (for any host), when a
  // line for this host does not decode, when a line for this host holds another key of the same
  // type, and when the file lists the host only with keys of other types (learning a second key
  // type there would let a changed host in). Host fields match as OpenSSH matches them ("*",
  // "?", "!" negation, comma lists, hashed names), case-sensitively; "@cert-authority" lines
  // never match a plain key.
  bool check_server_key(ssh_key server_key) const;
};

}  // namespace torvane
