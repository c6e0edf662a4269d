// settings.json in the data folder, and saving a new record: the file keeps every field with
// its keys sorted, the agent token goes to the credential store with a reference left in its
// place, and the record in memory is replaced only after the file is in place.
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/settings/settings.h"
#include "core/app_flags.h"
#include "core/data_folder.h"
#include "util/error.h"

namespace torvane {

class CredentialStore;

// The settings' file in the data folder.
inline constexpr std::string_view kSettingsFileName = "settings.json";

struct LoadedSettings {
  Settings settings;
  // The token reference the file held when the store could not be asked for it (disabled,
  // timed out, failed). The entry may well still be there, so a later write of an empty token
  // puts this reference back instead of deleting the entry. None when the token was restored,
  // the store has no such entry, or the file held no reference.
  std::optional<std::string> unrestored_token_ref;
};

// Never fails and writes nothing: any problem with the file gives `settings_default()` and
// leaves the flag `token_keyring_failed` as it was. May wait up to the store's deadline for the
// token, which comes from `keyring`. The file's bytes and every value and tree made from them
// are wiped before they go.
LoadedSettings load_settings_state(const DataFolder& folder, CredentialStore& keyring, AppFlags& flags);
// The same for start-up, save that a read the system refused (out of descriptors or memory,
// an I/O error) is the error "read settings: {error}": defaults in its place could be saved
// over settings that are still there.
Result<LoadedSettings> start_settings_state(const DataFolder& folder, CredentialStore& keyring, AppFlags& flags);
// The record anew from the file, for readers of other fields than the token: the credential
// store is not asked and the token is empty. Never fails; the same wiping.
Settings load_settings_without_token(const DataFolder& folder);

// Writes the record to settings.json (0600), creating the data folder first. The token goes to
// the credential store (an empty one deletes the entry) unless the token is empty and
// `unrestored_token_ref` is given: then that reference is written again and the store is not
// touched. Should the file write fail, what this call changed in the store is put back. The
// value and the text made on the way (the text holds the token when the store did not take it)
// are wiped.
// Errors: the folder's OS text alone, or "write settings: {os text}".
Result<void> write_settings_file(const DataFolder& folder, CredentialStore& keyring, const Settings& settings,
                                 const std::optional<std::string>& unrestored_token_ref = {});

// A new agent token: a random version-4 UUID as 32 lower-case hex digits without hyphens.
std::string make_agent_token();

// The process's current settings behind their lock, and what saving needs to remember between
// saves. Lock order: the save lock, then the settings lock.
class SettingsStore {
 public:
  SettingsStore(DataFolder folder, LoadedSettings loaded);
  SettingsStore(DataFolder folder, Settings settings);
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  // A deep copy taken under the lock; the lock is released at once.
  Settings snapshot() const;
  // Installs `settings` under the lock; the old record is released while it is held.
  void replace(Settings settings);

 private:
  friend Result<void> save_settings(SettingsStore& store, CredentialStore& keyring, Settings incoming);

  const DataFolder folder_;
  mutable std::mutex settings_lock_;
  Settings settings_;
  std::mutex save_lock_;  // held across a save's file write and swap
  std::optional<std::string> unrestored_token_ref_;  // guarded by save_lock_
};

// The body of save_settings for an already decoded record: makes a token when the agent
// interface is enabled and the token is blank (White_Space trim), writes settings.json and only
// then installs the record. While the loaded file's token reference could not be restored, an
// empty token keeps that reference and no new token is made, so a passing store failure never
// loses the stored token. On failure the store's record stays as it was.
Result<void> save_settings(SettingsStore& store, CredentialStore& keyring, Settings incoming);

}  // namespace torvane
