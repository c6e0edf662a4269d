#include "cmd/ssh/ssh_profile.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "core/data_files.h"
#include "platform/keyring/credential_store.h"
#include "util/json_append.h"
#include "util/json_write.h"
#include "util/secret_wipe.h"
#include "util/unicode.h"

namespace torvane {

namespace {

constexpr std::string_view kProfilesFile = "ssh_profiles.json";
constexpr std::string_view kPasswordKey = "password";
// Where the array form holds the password: its last element of 15.
constexpr std::size_t kArrayPasswordIndex = 14;

constexpr std::pair<std::string_view, SshAuth> kAuthKinds[] = {
    {"password", SshAuth::Password}, {"key", SshAuth::Key},       {"cert", SshAuth::Cert},
    {"aws", SshAuth::Aws},           {"gcloud", SshAuth::Gcloud},
};

const json::RecordFields<SshProfile>& profile_fields() {
  using P = SshProfile;
  using json::Presence;
  static const json::RecordFields<SshProfile> record_fields{
      .name = "SshProfile",
      .fields =
          {
              json::field("name", &P::name, Presence::Required),
              json::field("host", &P::host, Presence::Required),
              json::field("user", &P::user, Presence::Required),
              json::field("port", &P::port, Presence::Required),
              json::field("auth_type", &P::auth_type, Presence::Required),
              json::field("identity_file", &P::identity_file, Presence::Required),
              json::field("cert_file", &P::cert_file),
              json::field("gcloud_project", &P::gcloud_project),
              json::field("gcloud_zone", &P::gcloud_zone),
              json::field("gcloud_instance", &P::gcloud_instance),
              json::field("aws_instance_id", &P::aws_instance_id),
              json::field("aws_region", &P::aws_region),
              json::field("aws_profile", &P::aws_profile),
              json::field("ssh_flags", &P::ssh_flags),
              json::field("password", &P::password),
          },
      .array_form = json::ArrayForm::Accepted,
      .surplus = json::Surplus::InvalidLength,
  };
  return record_fields;
}

// The account a profile object of a file would be written under, taken from its own members;
// none when they do not have the record's types (such an element does not decode anyway).
std::optional<std::string> own_account(const json::Value& element) {
  auto text = [&](const char* key) -> const std::string* {
    auto it = element.find(key);
    if (it == element.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
  };
  const std::string* user = text("user");
  const std::string* host = text("host");
  const std::string* name = text("name");
  auto port = element.find("port");
  if (user == nullptr || host == nullptr || name == nullptr || port == element.end() ||
      !port->is_number_unsigned() || port->get<std::uint64_t>() > 65535) {
    return std::nullopt;
  }
  SshProfile profile;
  profile.user = *user;
  profile.host = *host;
  profile.name = *name;
  profile.port = static_cast<std::uint16_t>(port->get<std::uint64_t>());
  return ssh_credential_account(profile);
}

// The 15 members as the file holds them before the password is moved; keys sort on writing.
json::Value file_object(const SshProfile& p) {
  json::OrderedValue ordered = ssh_profile_to_json(p);
  json::Value object(ordered);
  wipe_secret(ordered[std::string(kPasswordKey)].get_ref<std::string&>());
  return object;
}

// Runs its function when the scope ends, on every way out.
template <class F>
struct AtScopeEnd {
  F run;
  ~AtScopeEnd() { run(); }
};
template <class F>
AtScopeEnd(F) -> AtScopeEnd<F>;  // clang 16 deduces no aggregate's arguments

// What a save needs of the file it replaces, from one read of it: whether this run reads it,
// and the accounts its profiles refer to. Only a reference to the element's own account
// counts, as when loading: a hand-made file cannot make a save delete some other secret.
struct OldProfilesFile {
  bool reads = false;
  std::vector<std::string> referenced;
};

OldProfilesFile judge_old_file(std::string_view text) {
  OldProfilesFile old;
  auto value = json::read_secret_value(text);
  if (!value) return old;
  const json::WipeStringsAtExit wipe_value(*value);
  if (!value->is_array()) return old;
  old.reads = true;
  for (const json::Value& element : *value) {
    // Element by element, as the list reader goes, so no second tree of the whole file is made.
    if (old.reads) old.reads = deserialize_ssh_profile(json::node_from_value(element, json::Storage::Wiped)).has_value();
    auto account = keyring_ref_account(element, kPasswordKey);
    if (account && *account == own_account(element)) old.referenced.push_back(std::move(*account));
  }
  return old;
}

// Deletes the entries the old file referred to that no profile uses now.
void delete_stale_entries(CredentialStore& keyring, const OldProfilesFile& old, const std::set<std::string>& in_use) {
  std::unordered_set<std::string_view> deleted;
  for (const std::string& account : old.referenced) {
    if (in_use.contains(account) || !deleted.insert(account).second) continue;
    keyring.remove(account);
  }
}

// Appends one profile's file object to the pretty list text as its element: its own pretty
// text one level in. The text grows only through wiped buffers, since it holds passwords the
// store did not take.
void append_list_element(std::string& list, const json::Value& object) {
  std::string element = json::write_secret_pretty(object);
  const std::size_t lines = static_cast<std::size_t>(std::count(element.begin(), element.end(), '\n'));
  const std::size_t needed = list.size() + element.size() + 2 * lines + 8;  // the separator and the closing "\n]"
  if (list.capacity() < needed) reserve_secret(list, std::max(needed, list.capacity() + list.capacity() / 2));
  list += list.size() == 1 ? "\n  " : ",\n  ";
  // Strings are escaped, so every line feed is the layout's.
  for (char c : element) {
    list += c;
    if (c == '\n') list += "  ";
  }
  wipe_secret(element);
}

// The password texts of one profile as a node holds them. The node's storage is its own (a
// tree made for this read), so nothing else sees the bytes change.
void wipe_password_node(const json::Node& node) {
  auto wipe = [](const json::Node& text) {
    if (text.kind == json::Kind::String) wipe_secret(const_cast<char*>(text.string.data()), text.string.size());
  };
  if (node.kind == json::Kind::Object) {
    for (const json::Member& member : node.members) {
      if (member.key == kPasswordKey) wipe(member.value);
    }
  } else if (node.kind == json::Kind::Array && node.items.size() > kArrayPasswordIndex) {
    wipe(node.items[kArrayPasswordIndex]);
  }
}

}  // namespace

json::Read<SshProfile> deserialize_ssh_profile(const json::Node& value) {
  // The record reads a sorted copy, which is wiped as it goes.
  return json::without_position(
      json::read_record(json::as_parsed_value(value, json::Storage::Wiped), profile_fields()));
}

json::Read<std::vector<SshProfile>> take_ssh_profiles(const json::Node& value) {
  auto read = deserialize_ssh_profiles(value);
  if (value.kind == json::Kind::Array) {
    for (const json::Node& item : value.items) wipe_password_node(item);
  }
  return read;
}

json::Read<std::vector<SshProfile>> deserialize_ssh_profiles(const json::Node& value) {
  return json::without_position(json::read_sequence(value, deserialize_ssh_profile));
}

json::Read<SshProfile> json::Decoder<SshProfile>::read(const Node& node) {
  return deserialize_ssh_profile(node);
}

std::string ssh_credential_account(const SshProfile& profile) {
  return "ssh:" + profile.user + "@" + profile.host + ":" + std::to_string(profile.port) + "/" +
         profile.name;
}

SshAuthType::SshAuthType(std::string text) : text_(std::move(text)) {
  for (const auto& [name, kind] : kAuthKinds) {
    if (text_ == name) kind_ = kind;
  }
}

json::OrderedValue ssh_profile_to_json(const SshProfile& p) { return json::write_record(p, profile_fields()); }

std::string ssh_profiles_json_text(const std::vector<SshProfile>& profiles) {
  // Room for the longest text the list can make (each byte of a text escaped as \u00XX at most;
  // the keys, quotes, commas and the port take under 400 bytes a profile), so the text never
  // grows into a new buffer and lets go of one that holds passwords unwiped.
  std::size_t longest = 2;
  for (const SshProfile& p : profiles) {
    const std::size_t texts = p.name.size() + p.host.size() + p.user.size() + p.auth_type.text().size() +
                              p.identity_file.size() + p.cert_file.size() + p.gcloud_project.size() +
                              p.gcloud_zone.size() + p.gcloud_instance.size() + p.aws_instance_id.size() +
                              p.aws_region.size() + p.aws_profile.size() + p.ssh_flags.size() + p.password.text().size();
    longest += 400 + 6 * texts;
  }
  std::string out;
  out.reserve(longest);
  json::append_records(out, profiles, profile_fields());
  return out;
}

LoadedSshProfiles load_ssh_profiles(const DataFolder& folder, CredentialStore& keyring) {
  auto loaded = start_ssh_profiles(folder, keyring);
  if (!loaded) return {};
  return std::move(*loaded);
}

Result<LoadedSshProfiles> start_ssh_profiles(const DataFolder& folder, CredentialStore& keyring) {
  // Read as bytes: the reader refuses what is not UTF-8 as it goes.
  auto bytes = TV_TRY_MAP(folder.read(kProfilesFile).take_for_load(), add_context("read ssh profiles"));
  if (!bytes) return LoadedSshProfiles{};
  const WipeAtExit wipe_bytes(*bytes);  // passwords the store did not take are in the file
  auto value = json::read_secret_value(*bytes);
  if (!value) return LoadedSshProfiles{};
  const json::WipeStringsAtExit wipe_document(*value);  // and the restored ones in the value
  if (!value->is_array()) return LoadedSshProfiles{};

  std::set<std::string> unrestored;
  for (json::Value& element : *value) {
    if (!element.is_object()) continue;  // the array form carries no reference
    auto account = own_account(element);
    if (!account) continue;
    if (restore_secret(keyring, element, kPasswordKey, *account) == RestoreOutcome::Failed) {
      unrestored.insert(*account);
    }
  }
  auto profiles = deserialize_ssh_profiles(json::node_from_value(*value, json::Storage::Wiped));
  if (!profiles) return LoadedSshProfiles{};
  return LoadedSshProfiles{std::move(*profiles), std::move(unrestored)};
}

Result<std::set<std::string>> write_ssh_profiles_file(
    const DataFolder& folder, CredentialStore& keyring, const std::vector<SshProfile>& profiles,
    const std::set<std::string>& unrestored_accounts) {
  TV_TRY(folder.create());
  // Only a file this user's own: the entries another's file names are not its to delete.
  DataFileRead old_read = folder.read(kProfilesFile);
  // Profiles the system would not let be read are still there: nothing is written over them.
  if (old_read.found == DataFileFound::Unreadable) return std::unexpected(old_read.error.with_context("write ssh profiles"));
  Result<std::string> old_file = old_read.found == DataFileFound::Bytes ? Result<std::string>(std::move(old_read.bytes))
                                                                        : Result<std::string>(std::unexpected(old_read.error));
  // Passwords the store did not take are in the file.
  const AtScopeEnd wipe_old_file{[&] {
    if (old_file) wipe_secret(*old_file);
  }};

  // The old file is read once, for both what it means to this save and whether it may be replaced.
  const OldProfilesFile old = old_file ? judge_old_file(*old_file) : OldProfilesFile{};

  // The pretty list, written one profile at a time: each profile's object lives only while its
  // element is written. A password the store did not take stays in the text.
  std::string text = "[";
  std::set<std::string> in_use;
  std::set<std::string> still_unrestored;
  KeyringChange change(keyring);
  for (const SshProfile& profile : profiles) {
    json::Value object = file_object(profile);
    const json::WipeStringsAtExit wipe_object(object);
    const std::string account = ssh_credential_account(profile);
    if (profile.password.empty() && unrestored_accounts.contains(account)) {
      change.keep_reference(object, kPasswordKey, account);
      still_unrestored.insert(account);
    } else {
      change.move_secret(object, kPasswordKey, account);
    }
    in_use.insert(account);
    append_list_element(text, object);
  }
  text += text.size() == 1 ? "]" : "\n]";

  // Profiles this run could not read stay with the user: a damaged file is set aside. The file
  // judged above is the one found here unless something else wrote it meanwhile.
  auto reads = [&](std::string_view found) {
    if (old_file && found == *old_file) return old.reads;
    auto value = json::read_secret_value(found);
    if (!value) return false;
    const json::WipeStringsAtExit wipe_value(*value);
    return value->is_array() && deserialize_ssh_profiles(json::node_from_value(*value, json::Storage::Wiped)).has_value();
  };
  auto written = folder.replace(kProfilesFile, text, reads);
  wipe_secret(text);
  if (!written) {
    change.roll_back();
    return std::unexpected(written.error().with_context("write ssh profiles"));
  }
  // Only now: had the write failed, the old file would still refer to these entries. The
  // entries of passwords the file holds itself go in `written`.
  change.written();
  delete_stale_entries(keyring, old, in_use);
  return still_unrestored;
}

SshProfileStore::SshProfileStore(DataFolder folder, LoadedSshProfiles loaded)
    : folder_(std::move(folder)),
      profiles_(std::move(loaded.profiles)),
      unrestored_accounts_(std::move(loaded.unrestored_accounts)) {}

std::vector<SshProfile> SshProfileStore::snapshot() const {
  std::lock_guard lock(list_lock_);
  return profiles_;
}

void SshProfileStore::replace(std::vector<SshProfile> profiles) {
  std::vector<SshProfile> previous;  // its passwords are wiped as it goes, outside the lock
  {
    std::lock_guard lock(list_lock_);
    previous = std::exchange(profiles_, std::move(profiles));
  }
}

Result<void> save_ssh_profiles(SshProfileStore& store, CredentialStore& keyring,
                               std::vector<SshProfile> profiles) {
  std::lock_guard save(store.save_lock_);
  auto still_unrestored = TV_TRY(write_ssh_profiles_file(store.folder_, keyring, profiles, store.unrestored_accounts_));
  store.unrestored_accounts_ = std::move(still_unrestored);
  store.replace(std::move(profiles));
  return {};
}

}  // namespace torvane
