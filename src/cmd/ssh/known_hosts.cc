#include "cmd/ssh/known_hosts.h"

#include <cerrno>
#include <algorithm>
#include <memory>
#include <string_view>

#include "cmd/ssh/ssh_keys.h"
#include "core/home_folder.h"
#include "core/data_files.h"
#include "util/ascii.h"
#include "util/base64.h"
#include "util/entry_at.h"
#include "util/hash.h"
#include "util/unicode.h"
#include "util/unique_fd.h"

namespace torvane {
namespace {

// OpenSSH's wildcards: "*" any run of characters, "?" any one; everything else literally, with
// letters in either case.
bool wildcard_matches(std::string_view pattern, std::string_view name) {
  std::size_t p = 0, n = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || ascii_lower(pattern[p]) == ascii_lower(name[n]))) {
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

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Takes the next field off the front of `line`: fields are separated by runs of blanks and tabs.
std::string_view take_field(std::string_view& line) {
  std::size_t start = 0;
  while (start < line.size() && is_blank(line[start])) ++start;
  std::size_t end = start;
  while (end < line.size() && !is_blank(line[end])) ++end;
  const std::string_view field = line.substr(start, end - start);
  line.remove_prefix(end);
  return field;
}

// The key the fields "type base64" give: the blob must be a key of the type named.
SshKeyPtr parse_key(std::string_view type, std::string_view base64) {
  auto blob = decode_key_base64(base64);
  if (!blob) return nullptr;
  SshKeyPtr key = key_from_blob(*blob);
  const char* name = key ? ssh_key_type_to_char(ssh_key_type(key.get())) : nullptr;
  if (name == nullptr || type != name) return nullptr;
  return key;
}

enum class Listing { Readable, Unreadable };

// Only a file that is not there counts as empty: one that exists but cannot be read must not
// let a changed key pass as a new host.
Listing host_lines(const std::filesystem::path& path, std::string_view name, std::vector<KnownHostLine>& out) {
  auto bytes = read_file_bytes(path);
  if (!bytes) {
    const int code = bytes.error().os_code;
    return code == ENOENT || code == ENOTDIR ? Listing::Readable : Listing::Unreadable;
  }
  if (!is_valid_utf8(*bytes)) return Listing::Unreadable;
  for (KnownHostLine& line : known_host_lines(*bytes, name)) out.push_back(std::move(line));
  return Listing::Readable;
}

// Appends the host's line as OpenSSH writes it, on a line of its own; a new file (and folder,
// 0700) is made whole. Durable once it answers.
Result<void> learn(const std::filesystem::path& path, const std::string& name, ssh_key key) {
  char* base64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &base64) != SSH_OK) return fail("the key cannot be written out");
  const std::string line = name + " " + ssh_key_type_to_char(ssh_key_type(key)) + " " + base64 + "\n";
  ssh_string_free_char(base64);
  const UniqueFd folder = TV_TRY(make_folder_chain(path.parent_path().c_str(), 0700));
  const std::string file = path.filename().string();
  auto made = create_file_at(folder.get(), file.c_str(), line, 0600);
  if (made) return {};
  if (made.error().os_code != EEXIST) return std::unexpected(made.error());
  return append_line_at(folder.get(), file.c_str(), line);  // a link to the file is followed, as OpenSSH does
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

bool same_key(ssh_key a, ssh_key b) { return ssh_key_cmp(a, b, SSH_KEY_CMP_PUBLIC) == 0; }

}  // namespace

std::vector<KnownHostLine> known_host_lines(std::string_view text, std::string_view name) {
  std::vector<KnownHostLine> out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
    text.remove_prefix(line.size());
    if (line.ends_with('\n')) line.remove_suffix(1);  // a "\r" before it is Base64's to ignore
    std::string_view hosts = take_field(line);
    if (hosts.empty() || hosts.starts_with('#')) continue;
    KnownHostsMarker marker = KnownHostsMarker::None;
    if (hosts.starts_with('@')) {
      marker = hosts == "@revoked" ? KnownHostsMarker::Revoked
               : hosts == "@cert-authority" ? KnownHostsMarker::CertAuthority
                                            : KnownHostsMarker::Unknown;
      hosts = take_field(line);
    }
    // Lines for other hosts are never decoded, so a damaged one does no harm here.
    if (hosts.empty() || !host_field_matches(hosts, name)) continue;
    const std::string_view type = take_field(line);
    const std::string_view base64 = take_field(line);
    out.push_back(KnownHostLine{marker, marker == KnownHostsMarker::Unknown ? nullptr : parse_key(type, base64)});
  }
  return out;
}

std::optional<std::filesystem::path> known_hosts_path(const HomeFolder& home) {
  auto folder = home.path();
  if (!folder) return std::nullopt;
  return *folder / ".ssh" / "known_hosts";
}

std::string known_hosts_name(const std::string& host, std::uint16_t port) {
  if (port == 22) return ascii_lowered(host);
  return "[" + ascii_lowered(host) + "]:" + std::to_string(port);
}

std::vector<std::string> SshClientHandler::known_key_algorithms() const {
  std::vector<std::string> out;
  const auto& path = user_file;
  if (!path) return out;
  const std::string name = known_hosts_name(host, port);
  std::vector<KnownHostLine> lines;
  if (host_lines(*path, name, lines) != Listing::Readable) return out;
  if (host_lines(system_file, name, lines) != Listing::Readable) return out;
  for (const KnownHostLine& line : lines) {
    if (line.marker != KnownHostsMarker::None || !line.key) continue;
    for (std::string_view algorithm : algorithms_of(ssh_key_type(line.key.get()))) {
      if (std::find(out.begin(), out.end(), algorithm) == out.end()) out.emplace_back(algorithm);
    }
  }
  return out;
}

HostKeyVerdict SshClientHandler::check_server_key(ssh_key server_key) const {
  const auto& path = user_file;
  if (!path) return {};
  auto lines_for = [&](const std::string& name, std::vector<KnownHostLine>& lines) {
    return host_lines(*path, name, lines) == Listing::Readable && host_lines(system_file, name, lines) == Listing::Readable;
  };
  auto holds = [&](const KnownHostLine& line, KnownHostsMarker marker) {
    return line.marker == marker && line.key && same_key(line.key.get(), server_key);
  };
  const std::string name = known_hosts_name(host, port);
  std::vector<KnownHostLine> lines;
  if (!lines_for(name, lines)) return {};
  const ssh_keytypes_e type = ssh_key_type(server_key);
  bool matched = false;
  for (const KnownHostLine& line : lines) {
    if (holds(line, KnownHostsMarker::Revoked)) return {};
    if (line.marker != KnownHostsMarker::None || !line.key || ssh_key_type(line.key.get()) != type) continue;
    if (!same_key(line.key.get(), server_key)) return {};  // the key has changed
    matched = true;
  }
  if (matched) return {true, {}};
  // Any other line that names the host (keys of other types, a certificate authority, an
  // unknown marker, a line that does not parse) says the host is known: learning a key over it
  // would let a changed host in. A revoked key only says which key the host must not have.
  const bool named = std::any_of(lines.begin(), lines.end(), [](const KnownHostLine& line) {
    return line.marker != KnownHostsMarker::Revoked || !line.key;
  });
  if (named) return {};
  // As OpenSSH: a host on another port that no line names is let in by a line of its bare
  // name that holds the key (and kept out by one that revokes it), with nothing learned.
  if (port != 22) {
    std::vector<KnownHostLine> bare;
    if (!lines_for(known_hosts_name(host, 22), bare)) return {};
    if (std::any_of(bare.begin(), bare.end(), [&](const KnownHostLine& line) { return holds(line, KnownHostsMarker::Revoked); })) {
      return {};
    }
    if (std::any_of(bare.begin(), bare.end(), [&](const KnownHostLine& line) { return holds(line, KnownHostsMarker::None); })) {
      return {true, {}};
    }
  }
  if (auto learned = learn(*path, name, server_key); !learned) {
    return {true, "Failed to add the host to the list of known hosts (" + path->string() + "): " +
                      learned.error().message};
  }
  return {true, {}};
}

}  // namespace torvane
