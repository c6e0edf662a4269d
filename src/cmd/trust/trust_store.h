// The device's trust store, trust.json in the data folder: a random install key, the device
// marks of reviewed content (HMAC-SHA-256 of a digest under that key, so no path or title is
// kept and a mark is worthless on another device) and the certificates the user trusts. Each
// application's TrustState (cmd/trust/trust_state.h) loads its copy on first use and replaces it
// by every successful save.
//
// Locks: the state's write lock (held by a change from its snapshot to its save) is always taken
// before its store's mutex, never the other way round.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/data_folder.h"
#include "util/error.h"

namespace torvane {

inline constexpr std::size_t kMaxDeviceMarks = 5000;
inline constexpr std::string_view kTrustFileName = "trust.json";

struct TrustedCert {
  std::string name;
  std::string key_id;  // lowercase hex SHA-256 of the subjectPublicKeyInfo
  std::string cert;    // standard Base64 of the DER
  bool ca = false;     // also trusts what this certificate issued
  std::uint64_t added_at = 0;

  friend bool operator==(const TrustedCert&, const TrustedCert&) = default;
};

struct TrustStore {
  std::string install_key;                   // Base64 of 32 random bytes
  std::vector<std::string> trusted_digests;  // device marks, oldest first
  std::vector<TrustedCert> trusted_certs;    // in the order they were added

  friend bool operator==(const TrustStore&, const TrustStore&) = default;
};

// The loaded store behind its lock. `store` is empty until the first load_trust_store.
struct TrustStoreSlot {
  explicit TrustStoreSlot(DataFolder folder) : folder(std::move(folder)) {}

  const DataFolder folder;  // where trust.json is
  std::mutex mutex;
  std::optional<TrustStore> store;
  // Set when trust.json existed but could not be read or parsed: that file is moved aside as
  // "trust.json.bad-{unix time}" before anything is written over it, so nothing in it is lost.
  bool file_set_aside_pending = false;
  // Set while the last load could not read trust.json because the system refused (out of
  // descriptors or memory, an I/O error): the store is not kept, no key is made, no change is
  // saved, and the next use reads the file again.
  std::optional<Error> read_refused;
  TrustStore unread_stand_in;  // what a refused load answers, empty
};

struct TrustState;  // cmd/trust/trust_state.h

// Makes sure slot.store holds the store; the caller holds slot.mutex. Never fails: a missing or
// broken file gives an empty store, and a missing or malformed install key is replaced and the
// store written at once (a failure of that write is ignored). Returns the store in place. A
// read the system refused gives an empty store that is not kept (nothing reviewed, no key) and
// sets `read_refused`.
TrustStore& load_trust_store(TrustStoreSlot& slot);

// A full copy of the state's store, loading first when needed.
TrustStore snapshot_trust_store(TrustState& trust);

// A copy of the state's trusted certificates, loading first when needed: a chain is judged on
// the copy, never under the store's lock.
std::vector<TrustedCert> copy_trusted_certs(TrustState& trust);

// Writes trust.json and, on success only, makes `store` the state's loaded store. Errors: the
// write's OS text, or, when a broken trust.json could not be moved aside, a text saying so.
Result<void> save_trust_store(TrustState& trust, const TrustStore& store);

// Snapshots the store, lets `change` edit the copy and saves it, all under the state's write
// lock, so concurrent changes never lose each other's work. A change that answers false
// (nothing to change) saves nothing. Errors: the save's.
Result<void> change_trust_store(TrustState& trust, const std::function<bool(TrustStore&)>& change);

// Adds the device mark of `digest`; false when it was already there. Beyond kMaxDeviceMarks
// the oldest marks are dropped.
bool add_device_mark(TrustStore& store, std::string_view digest);

// The device mark of a digest under the store's install key.
std::string device_trust_mark(const TrustStore& store, std::string_view digest);
bool has_device_mark(const TrustStore& store, std::string_view digest);

// HMAC-SHA-256 keyed by the Base64 key text (a text that does not decode is an empty key), as
// 64 lowercase hex digits.
std::string hmac_sha256_hex(std::string_view key_text, std::string_view message);

// Copies of `certs` in order, then `own` when given.
std::vector<TrustedCert> trusted_certs_with_own(const std::vector<TrustedCert>& certs,
                                                const std::optional<TrustedCert>& own);

// trust.json's bytes: compact, fields in declared order, no final line break.
std::string serialize_trust_store(const TrustStore& store);

// What a trust.json text holds; an error for anything that is not a valid store.
Result<TrustStore> parse_trust_store(std::string_view bytes);

// Drops the loaded store so the next use reads trust.json again (tests, and a data folder
// that changed under the process).
void forget_trust_store(TrustState& trust);

}  // namespace torvane
