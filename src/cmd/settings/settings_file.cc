#include "cmd/settings/settings_file.h"

#include "core/data_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/app_paths.h"
#include "core/atomic_write.h"
#include "platform/keyring/credential_store.h"
#include "platform/random/random.h"
#include "util/json_write.h"
#include "util/unicode.h"

namespace torvane {

namespace {

constexpr std::string_view kTokenKey = "etapi_token";

}  // namespace

std::filesystem::path settings_file_path() { return app_data_dir() / "settings.json"; }

LoadedSettings load_settings_state(CredentialStore& keyring, AppFlags& flags) {
  LoadedSettings fallback{settings_default(), std::nullopt};
  auto bytes = read_data_file(settings_file_path());
  // A byte-order mark is no white space to the reader, so such a file falls back as well.
  if (!bytes) return fallback;
  auto value = json::read_value(*bytes);
  if (!value) return fallback;

  RestoreOutcome restored = RestoreOutcome::NoReference;
  std::optional<std::string> reference;
  if (value->is_object()) {
    if (auto account = keyring_ref_account(*value, kTokenKey); account == kAgentTokenAccount) {
      reference = (*value)[std::string(kTokenKey) + "_ref"].get<std::string>();
    }
    restored = restore_secret(keyring, *value, kTokenKey, kAgentTokenAccount);
  }
  auto settings = deserialize_settings(json::node_from_value(*value));
  if (!settings) return fallback;

  flags.token_keyring_failed.store(
      restored != RestoreOutcome::NoReference && restored != RestoreOutcome::Restored);
  // A stored shell setting is kept as written: "/bin/bash" with "-lc" is a working command line
  // here, so loading rewrites no shell.
  LoadedSettings loaded{std::move(*settings), std::nullopt};
  if (restored == RestoreOutcome::Failed) loaded.unrestored_token_ref = std::move(reference);
  return loaded;
}

Settings load_settings(CredentialStore& keyring) {
  AppFlags unread;
  return load_settings_state(keyring, unread).settings;
}

Result<void> write_settings_file(CredentialStore& keyring, const Settings& settings,
                                 const std::optional<std::string>& unrestored_token_ref) {
  const auto dir = app_data_dir();
  TV_TRY(create_data_folder(dir));

  json::Value object = settings_file_value(settings);
  KeyringUndo undo(keyring);
  if (settings.etapi_token.empty() && unrestored_token_ref) {
    object[std::string(kTokenKey) + "_ref"] = *unrestored_token_ref;
  } else {
    undo.remember(kAgentTokenAccount);
    move_secret_to_keyring(keyring, object, kTokenKey, kAgentTokenAccount);
  }

  auto written = write_file_atomic(dir / "settings.json", json::write_pretty(object),
                                   WriteMode::Private);
  if (!written) {
    undo.roll_back();
    return std::unexpected(written.error().with_context("write settings"));
  }
  return {};
}

std::string make_agent_token() {
  std::string token = uuid_v4();
  std::erase(token, '-');
  return token;
}

SettingsStore::SettingsStore(LoadedSettings loaded)
    : settings_(std::move(loaded.settings)),
      unrestored_token_ref_(std::move(loaded.unrestored_token_ref)) {}

SettingsStore::SettingsStore(Settings settings) : settings_(std::move(settings)) {}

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
  TV_TRY(write_settings_file(keyring, incoming, store.unrestored_token_ref_));
  if (!incoming.etapi_token.empty()) store.unrestored_token_ref_.reset();
  store.replace(std::move(incoming));
  return {};
}

}  // namespace torvane
