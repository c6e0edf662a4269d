// The user's saved SSH host profiles: the record, its reader and JSON forms, the credential
// account of its password, and ssh_profiles.json (loaded once at start-up, replaced whole by
// each save, passwords kept in the credential store with a reference left in the file).
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/data_folder.h"
#include "util/error.h"
#include "util/json.h"
#include "util/json_record.h"
#include "util/json_secret.h"
#include "util/secret_wipe.h"

namespace torvane {

class CredentialStore;

// How a profile reaches its host: the in-process client with a password, a key, or a key and
// its certificate, or the AWS or gcloud tool's own command. Unknown is any other text, "AWS"
// among them: a direct profile, which the client refuses naming the text.
enum class SshAuth { Password, Key, Cert, Aws, Gcloud, Unknown };

// A profile's auth_type: the text as stored, kept byte for byte whatever it holds, and the kind
// it names, decoded once when the text is set.
class SshAuthType {
 public:
  SshAuthType() = default;
  SshAuthType(std::string text);  // implicit: a profile is built from its stored text
  SshAuthType(const char* text) : SshAuthType(std::string(text)) {}

  SshAuth kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // Run through the cloud tool's command rather than the in-process client.
  bool is_cloud() const { return kind_ == SshAuth::Aws || kind_ == SshAuth::Gcloud; }

  friend bool operator==(const SshAuthType& a, const SshAuthType& b) { return a.text_ == b.text_; }

 private:
  std::string text_;
  SshAuth kind_ = SshAuth::Unknown;
};

struct SshProfile {
  std::string name;
  std::string host;
  std::string user;
  std::uint16_t port = 0;
  SshAuthType auth_type;
  std::string identity_file;
  std::string cert_file;
  std::string gcloud_project;
  std::string gcloud_zone;
  std::string gcloud_instance;
  std::string aws_instance_id;
  std::string aws_region;
  std::string aws_profile;
  std::string ssh_flags;
  SecretText password;  // in clear in memory, wiped wherever a copy ends
  friend bool operator==(const SshProfile&, const SshProfile&) = default;
};

// Object form (members in ascending key order, unknown ones skipped, null refused everywhere,
// `name` to `identity_file` required) or array form (6 to 15 elements); no error position.
json::Read<SshProfile> deserialize_ssh_profile(const json::Node& value);
// A JSON array of profiles; the first failing element fails the whole list.
json::Read<std::vector<SshProfile>> deserialize_ssh_profiles(const json::Node& value);

// "ssh:{user}@{host}:{port}/{name}".
std::string ssh_credential_account(const SshProfile& profile);

// The reply form: the 15 members in field order, the password included.
json::OrderedValue ssh_profile_to_json(const SshProfile& profile);
// The same list as compact text, written straight from the profiles: the text is the one copy
// of the passwords it makes.
std::string ssh_profiles_json_text(const std::vector<SshProfile>& profiles);

// A list of profiles read from a request's node; the node's password texts are wiped once
// read, since the request is freed without a second look.
json::Read<std::vector<SshProfile>> take_ssh_profiles(const json::Node& value);

struct LoadedSshProfiles {
  std::vector<SshProfile> profiles;
  // Accounts of profiles whose stored password could not be read for a passing reason (store
  // disabled, timed out, failed): such a profile saved with an empty password keeps its
  // reference and its entry instead of losing the password for good.
  std::set<std::string> unrestored_accounts;
};

// Start-up: passwords restored from the store (each only from its own profile's account); a
// missing, unreadable or invalid file, or any element that does not decode, gives an empty
// list. Writes nothing. The file's bytes and every value and tree made from them are wiped
// before they go.
LoadedSshProfiles load_ssh_profiles(const DataFolder& folder, CredentialStore& keyring);
// The same for start-up, save that a read the system refused is the error "read ssh profiles:
// {error}": an empty list in its place could be saved over the profiles still there.
Result<LoadedSshProfiles> start_ssh_profiles(const DataFolder& folder, CredentialStore& keyring);

// The file half of save_ssh_profiles: creates the data folder, moves each password to the store
// (an empty one deletes its entry unless the profile's account is in `unrestored_accounts`, whose
// reference is then written again), writes ssh_profiles.json (0600) and only then deletes the
// entries the old file referred to that no profile uses any more. A failed write puts back what
// the store held. Returns the accounts still unrestored after the save. The old file, the
// values and the text made on the way are wiped. Errors: the folder's OS text alone, or
// "write ssh profiles: {os text}".
Result<std::set<std::string>> write_ssh_profiles_file(
    const DataFolder& folder, CredentialStore& keyring, const std::vector<SshProfile>& profiles,
    const std::set<std::string>& unrestored_accounts);

// The process's profile list behind its lock, with the unrestored accounts that saving needs.
// Lock order: the save lock, then the list lock.
class SshProfileStore {
 public:
  SshProfileStore(DataFolder folder, LoadedSshProfiles loaded);
  SshProfileStore(const SshProfileStore&) = delete;
  SshProfileStore& operator=(const SshProfileStore&) = delete;

  std::vector<SshProfile> snapshot() const;
  void replace(std::vector<SshProfile> profiles);

 private:
  friend Result<void> save_ssh_profiles(SshProfileStore& store, CredentialStore& keyring,
                                        std::vector<SshProfile> profiles);

  const DataFolder folder_;
  mutable std::mutex list_lock_;
  std::vector<SshProfile> profiles_;
  std::mutex save_lock_;  // serialises saves: old-file read, store calls, write and swap
  std::set<std::string> unrestored_accounts_;  // guarded by save_lock_
};

// The body of save_ssh_profiles for already decoded profiles: writes the file, then replaces
// the list; on failure the list stays as it was.
Result<void> save_ssh_profiles(SshProfileStore& store, CredentialStore& keyring,
                               std::vector<SshProfile> profiles);

// The argument reader of commands that take a profile: `deserialize_ssh_profile`.
namespace json {
template <>
struct Decoder<SshAuthType> {
  static Read<SshAuthType> read(const Node& node) {
    auto text = TV_TRY(read_string(node));
    return SshAuthType(std::move(text));
  }
};
template <>
struct Encoder<SshAuthType> {
  static OrderedValue write(const SshAuthType& value) { return OrderedValue(value.text()); }
};

template <>
struct Appender<SshAuthType> {
  static void append(std::string& out, const SshAuthType& value) { append_json_string(out, value.text()); }
};
template <>
struct Decoder<SshProfile> {
  static Read<SshProfile> read(const Node& node);
};
}  // namespace json

}  // namespace torvane
