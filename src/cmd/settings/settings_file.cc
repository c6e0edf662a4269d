#include "cmd/settings/settings_file.h"

#include "core/data_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/keyring/credential_store.h"
#include "platform/random/random.h"
#include "util/json_write.h"
#include "util/unicode.h"

namespace torvane {

namespace {

constexpr std::string_view kTokenKey = "etapi_token";

}  // namespace


namespace {

// The file's record with the token restored from `keyring`, or left as the file holds it when
// there is none. Every copy of the file's text, the value read from it and the tree the record
// is read from is wiped: the token is in the file when the store did not take it, and in the
// value once restored.
// None when the file is missing or damaged; the error when the system refused the read.
Result<std::optional<LoadedSettings>> read_settings_file(const DataFolder& folder, CredentialStore* keyring, AppFlags& flags) {
  // Read as bytes: the reader refuses what is not UTF-8 as it goes, and so a byte-order mark.
  auto bytes = TV_TRY_MAP(folder.read(kSettingsFileName).take_for_load(), add_context("read settings"));
  if (!bytes) return std::nullopt;
  const WipeAtExit wipe_bytes(*bytes);
  auto value = json::read_secret_value(*bytes);
  if (!value) return std::nullopt;
  const json::WipeStringsAtExit wipe_value(*value);

  RestoreOutcome restored = RestoreOutcome::NoReference;
  std::optional<std::string> reference;
  if (keyring != nullptr && value->is_object()) {
    if (auto account = keyring_ref_account(*value, kTokenKey); account == kAgentTokenAccount) {
      reference = (*value)[std::string(kTokenKey) + "_ref"].get<std::string>();
    }
    restored = restore_secret(*keyring, *value, kTokenKey, kAgentTokenAccount);
  }
  auto settings = deserialize_settings(json::node_from_value(*value, json::Storage::Wiped));
  if (!settings) return std::nullopt;

  if (keyring != nullptr) {
    flags.token_keyring_failed.store(
        restored != RestoreOutcome::NoReference && restored != RestoreOutcome::Restored);
  }
  // A stored shell setting is kept as written: "/bin/bash" with "-lc" is a working command line
  // here, so loading rewrites no shell.
  LoadedSettings loaded{std::move(*settings), std::nullopt};
  if (restored == RestoreOutcome::Failed) loaded.unrestored_token_ref = std::move(reference);
  return loaded;
}

}  // namespace

Result<LoadedSettings> start_settings_state(const DataFolder& folder, CredentialStore& keyring, AppFlags& flags) {
  auto loaded = TV_TRY(read_settings_file(folder, &keyring, flags));
  if (!loaded) return LoadedSettings{settings_default(), std::nullopt};
  return std::move(*loaded);
}

LoadedSettings load_settings_state(const DataFolder& folder, CredentialStore& keyring, AppFlags& flags) {
  auto loaded = start_settings_state(folder, keyring, flags);
  if (!loaded) return LoadedSettings{settings_default(), std::nullopt};
  return std::move(*loaded);
}

Settings load_settings_without_token(const DataFolder& folder) {
  AppFlags unread;
  auto loaded = read_settings_file(folder, nullptr, unread);
  if (!loaded || !*loaded) return settings_default();
  (*loaded)->settings.etapi_token.wipe();
  return std::move((*loaded)->settings);
}

Result<void> write_settings_file(const DataFolder& folder, CredentialStore& keyring, const Settings& settings,
                                 const std::optional<std::string>& unrestored_token_ref) {
  TV_TRY(folder.create());

  json::Value object = settings_file_value(settings);
  const json::WipeStringsAtExit wipe_object(object);
  KeyringChange change(keyring);
  if (settings.etapi_token.empty() && unrestored_token_ref) {
    object[std::string(kTokenKey) + "_ref"] = *unrestored_token_ref;
  } else {
    change.move_secret(object, kTokenKey, kAgentTokenAccount);
  }

  // The token is in the text when the store did not take it.
  std::string text = json::write_secret_pretty(object);
  const WipeAtExit wipe_text(text);
  // Settings this run could not read stay with the user: a damaged file is set aside.
  auto reads = [](std::string_view old) {
    auto value = json::read_secret_value(old);
    if (!value) return false;
    const json::WipeStringsAtExit wipe_value(*value);
    return deserialize_settings(json::node_from_value(*value, json::Storage::Wiped)).has_value();
  };
  auto written = folder.replace(kSettingsFileName, text, reads);
  if (!written) {
    change.roll_back();
    return std::unexpected(written.error().with_context("write settings"));
  }
  change.written();
  return {};
}

std::string make_agent_token() {
  std::string token = uuid_v4();
  std::erase(token, '-');
  return token;
}

SettingsStore::SettingsStore(DataFolder folder, LoadedSettings loaded)
    : folder_(std::move(folder)),
      settings_(std::move(loaded.settings)),
      unrestored_token_ref_(std::move(loaded.unrestored_token_ref)) {}

SettingsStore::SettingsStore(DataFolder folder, Settings settings)
    : folder_(std::move(folder)), settings_(std::move(settings)) {}

Settings SettingsStore::snapshot() const {
  std::lock_guard lock(settings_lock_);
  return clone_settings(settings_);
}

void SettingsStore::replace(Settings settings) {
  std::lock_guard lock(settings_lock_);
  settings_ = std::move(settings);
}

Result<void> save_settings(SettingsStore& store, CredentialStore& keyring, Settings incoming) {
  std::lock_guard save(store.save_lock_);
  const bool token_held = store.unrestored_token_ref_.has_value();
  if (incoming.etapi_enabled && trim(incoming.etapi_token.text()).empty() && !token_held) {
    incoming.etapi_token = make_agent_token();
  }
  TV_TRY(write_settings_file(store.folder_, keyring, incoming, store.unrestored_token_ref_));
  if (!incoming.etapi_token.empty()) store.unrestored_token_ref_.reset();
  store.replace(std::move(incoming));
  return {};
}

}  // namespace torvane
