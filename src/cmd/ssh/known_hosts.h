// Host-key checking against OpenSSH's known_hosts files, read as OpenSSH reads them, on trust on
// first use: a listed key is accepted, a host that no file names is learned (its key appended to
// the user's file) and accepted, a changed or revoked key, or a file that cannot be read
// cleanly, is refused. The files are read afresh at every check; the user's is only ever
// appended to, the system's never written.
#pragma once

#include <libssh/libssh.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/ssh/ssh_keys.h"
#include "core/home_folder.h"

namespace torvane {

// The list an administrator keeps of the hosts' keys, which OpenSSH reads beside the user's.
inline constexpr const char* kSystemKnownHostsPath = "/etc/ssh/ssh_known_hosts";

// The user's list, "~/.ssh/known_hosts" below `home`; none when `home` knows no folder.
std::optional<std::filesystem::path> known_hosts_path(const HomeFolder& home);

// The name a host is looked up and recorded under, as OpenSSH forms it: `host` in lower case on
// port 22, else "[host]:port".
std::string known_hosts_name(const std::string& host, std::uint16_t port);

// A line's host field as OpenSSH reads it: a hashed name ("|1|salt|hash", Base64) alone, or a
// comma list of patterns with "*" and "?" where one negated pattern ("!name") that matches
// rules the line out whatever else matches. Letters compare without regard to case; a hashed
// name is the hash of `name` as given (OpenSSH hashes the lower-case name).
bool host_field_matches(std::string_view patterns, std::string_view name);

enum class KnownHostsMarker { None, CertAuthority, Revoked, Unknown };

// A line of a known_hosts text whose host field names the host being looked up, as far as the
// rest of it parses.
struct KnownHostLine {
  KnownHostsMarker marker = KnownHostsMarker::None;
  SshKeyPtr key;  // null when the key fields give no key of the type they name
};

// The lines of `text` for the host looked up as `name` (as known_hosts_name forms it), in
// order, read as OpenSSH reads them: fields at runs of blanks and tabs after any leading ones,
// comments and empty lines skipped, a marker ("@revoked", "@cert-authority", any other word
// after "@" is unknown) before the host field. Lines for other hosts are not decoded.
std::vector<KnownHostLine> known_host_lines(std::string_view text, std::string_view name);

// What a check decided. A key accepted for a new host whose line could not be written carries
// the warning to show (the host is then learned again on the next connection).
struct HostKeyVerdict {
  bool accepted = false;
  std::string not_remembered;
};

// One connection's view: the profile's host as stored (not resolved) and its port, the user's
// list (known_hosts_path of the application's home) and where the system-wide list is (tests put
// it elsewhere).
struct SshClientHandler {
  std::string host;
  std::uint16_t port = 22;
  std::optional<std::filesystem::path> user_file;
  std::filesystem::path system_file = kSystemKnownHostsPath;

  // Reads the user's file and the system's. Lines are split at runs of blanks and tabs after any
  // leading ones; comments and empty lines are skipped; "@revoked" and "@cert-authority" are the
  // markers. Refuses when there is no user's list (no home folder), when a file exists but cannot be
  // read or is not UTF-8, when an "@revoked" line for this host holds the key, when a line for this
  // host holds another key of the same type, and when the files name the host at all (with keys of
  // other types, a certificate authority, an unknown marker, or a line that does not parse) but with
  // no line holding this key. A host on another port that no line names is accepted, as OpenSSH
  // accepts it, where a line for its bare name holds the key (and refused where one revokes it).
  // Only a host that no line names is learned.
  HostKeyVerdict check_server_key(ssh_key server_key) const;

  // The host-key algorithm names (in file order, without repeats) of the keys the files list for
  // this host, so the client can ask for a key type they already know. Empty when they list
  // nothing for it or cannot be read.
  std::vector<std::string> known_key_algorithms() const;
};

}  // namespace torvane
