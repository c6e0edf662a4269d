// The credential store: secrets kept outside the JSON data files, one entry per account under
// the service "torvane". Every call runs on a short-lived thread the store owns and its caller
// waits at most a fixed deadline (3 s for the application's store); a time-out or a store
// failure switches that store off for good, so a hanging store costs one wait, not one per
// secret. The reference convention ("{key}_ref": "keyring:{account}") lets a JSON object on
// disk point at a stored secret instead of holding it.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "util/thread_owner.h"
#include "util/json.h"
#include "util/secret_wipe.h"

namespace torvane {

inline constexpr std::string_view kKeyringService = "torvane";
inline constexpr std::string_view kKeyringRefPrefix = "keyring:";

// Accounts of the secrets the program keeps.
inline constexpr std::string_view kAgentTokenAccount = "etapi-token";
inline constexpr std::string_view kSigningKeyAccount = "signing-identity-key";

// While this environment variable is defined (any value, the empty one included) every store
// call fails at once. Read anew at each call; it never switches a store off.
inline constexpr const char* kTorvaneNoKeyring = "TORVANE_NO_KEYRING";

// No length is checked here: the Secret Service has no limit on an account or a secret, and
// whatever it refuses is its own answer (a store failure), never a guess made before asking it.

inline constexpr std::chrono::milliseconds kKeyringDeadline{3000};

// What one call of a backend answered.
enum class BackendStatus {
  Ok,
  NotFound,     // the store has no entry for the account: the store stays usable
  StoreError,   // anything else the store answered (no bus, locked, refused): switches it off
  BadEncoding,  // the stored value is not valid UTF-8 (reading only): the store stays usable
};

struct BackendReply {
  BackendStatus status = BackendStatus::StoreError;
  SecretText secret;  // for a successful read
  std::string reason;  // the store's own words, for diagnostics only
};

// One credential store implementation. Calls arrive on short-lived worker threads, possibly
// several at once, and may outlive the call that started them: implementations must be
// thread-safe and are kept alive by every worker that uses them. A call that waits ends, with
// a store error, once `stop` is asked (the store goes).
class CredentialBackend {
 public:
  virtual ~CredentialBackend() = default;
  virtual BackendReply get(const std::string& service, const std::string& account, std::stop_token stop) = 0;
  virtual BackendReply set(const std::string& service, const std::string& account, const std::string& secret,
                           std::stop_token stop) = 0;
  virtual BackendReply del(const std::string& service, const std::string& account, std::stop_token stop) = 0;
};

enum class KeyringStatus { Found, NoEntry, Failed };

struct KeyringRead {
  KeyringStatus status = KeyringStatus::Failed;
  SecretText secret;  // when found
  std::string reason;  // why it failed ("keyring disabled", "keyring timed out", ...); never shown

  bool found() const { return status == KeyringStatus::Found; }
};

// A store over one backend with its deadline and its switch-off flag. Start-up makes the
// application's one store over the Secret Service; tests make their own.
class CredentialStore {
 public:
  CredentialStore(std::shared_ptr<CredentialBackend> backend, std::chrono::milliseconds deadline);
  CredentialStore(const CredentialStore&) = delete;
  CredentialStore& operator=(const CredentialStore&) = delete;

  KeyringRead get(std::string_view account);
  // True only when the store confirmed the write; an existing entry is replaced.
  bool set(std::string_view account, std::string_view secret);
  // The caller learns nothing; a missing entry is not a failure.
  void remove(std::string_view account);

  bool disabled() const { return disabled_.load(std::memory_order_relaxed); }

 private:
  enum class Operation { Get, Set, Delete };
  KeyringRead call(Operation operation, std::string account, std::string secret);

  std::shared_ptr<CredentialBackend> backend_;
  std::chrono::milliseconds deadline_;
  // Set for good after the first time-out or store failure.
  std::atomic<bool> disabled_{false};
  // The calls' threads; one still hanging when the store goes is reported after the deadline.
  ThreadOwner threads_{"keyring call", deadline_};
};

// The application's store: the Secret Service with kKeyringDeadline.
std::unique_ptr<CredentialStore> make_secret_service_store();

// The account of the reference under "{key}_ref": a JSON string starting with "keyring:",
// whose rest (possibly empty, possibly holding colons) is the account. None otherwise.
std::optional<std::string> keyring_ref_account(const json::Value& object, std::string_view key);

enum class RestoreOutcome {
  NoReference,  // nothing to restore: the object is untouched
  Restored,     // the secret is back under `key`, the reference removed
  NoEntry,      // the store has no such entry: `key` emptied, the reference removed
  Failed,       // the store did not answer (disabled, timed out, failed): `key` emptied,
                // the reference removed; the entry may still be there
};

// Restores the secret that `object` refers to under "{key}_ref", but only from `account`, the
// account the record itself would be written under: a reference to any other account is not
// followed and counts as no reference, so a crafted file cannot pull one secret into another
// record's field. What `key` held before is wiped; the secret restored is then a string of
// `object`, which the caller wipes before the object goes (json::wipe_strings).
RestoreOutcome restore_secret(CredentialStore& store, json::Value& object, std::string_view key,
                              std::string_view account);

enum class MoveOutcome {
  Stored,   // the store took the secret: `key` emptied, the reference written
  Cleared,  // no secret: the entry deleted, `key` as it was
  Kept,     // the store did not take it: the secret stays under `key`, no reference
};

// Moves the secret under `key` (a string; anything else counts as empty) into the store under
// `account`, leaving "" and "{key}_ref": "keyring:{account}" when the store took it. The old
// reference is always removed. An empty secret deletes the entry and leaves `key` as it was; a
// secret the store does not take stays under `key`, so the file written from it holds it.
MoveOutcome move_secret_to_keyring(CredentialStore& store, json::Value& object, std::string_view key,
                                   std::string_view account);

// The store's side of one file write, so that the store and the file agree however the write
// goes. Secrets go in through `move_secret`, which first reads what the account held. Once the
// file is written, `written` deletes the entry of each account whose secret stayed in the file,
// so no entry outlives the file that referred to it; when the write failed, `roll_back` puts back
// what every account held, so the store never holds a secret that neither file nor memory knows.
class KeyringChange {
 public:
  explicit KeyringChange(CredentialStore& store) : store_(store) {}
  KeyringChange(const KeyringChange&) = delete;
  KeyringChange& operator=(const KeyringChange&) = delete;
  ~KeyringChange();  // wipes the remembered secrets

  // move_secret_to_keyring, after reading the account's entry (once per account).
  MoveOutcome move_secret(json::Value& object, std::string_view key, std::string_view account);
  // Writes "{key}_ref": "keyring:{account}" for an entry that could not be read and stays.
  void keep_reference(json::Value& object, std::string_view key, std::string_view account);
  void written();
  // A found secret is stored again, an account that had no entry is deleted; an account whose
  // read failed is left alone (nothing is known of it).
  void roll_back();

 private:
  void remember(std::string_view account);
  void forget();

  CredentialStore& store_;
  std::vector<std::pair<std::string, KeyringRead>> previous_;
  // The accounts of previous_, looked up once per profile of a list of any length.
  std::unordered_set<std::string> remembered_;
  std::vector<std::string> kept_in_file_;
  std::unordered_set<std::string> referenced_;
};

}  // namespace torvane
