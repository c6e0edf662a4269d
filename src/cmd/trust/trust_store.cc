/*
 * Loads, changes and saves trust.json, and computes the device marks kept in it. The first
 * successful load puts the store into the slot, with a new install key if it has no usable one,
 * and later loads return that same object. change_trust_store copies it, edits the copy and has
 * save_store write the file before the slot is replaced. The slot's mutex guards the loaded store
 * and its flags, while the write lock keeps two changes from starting at the same snapshot.
 */
#include "cmd/trust/trust_store.h"
#include "core/data_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "cmd/trust/trust_state.h"
#include "util/entry_at.h"
#include "platform/random/random.h"
#include "util/base64.h"
#include "util/hash.h"
#include "util/hex.h"
#include "util/json.h"
#include "util/json_record.h"
#include "util/json_write.h"
#include "util/unicode.h"

namespace torvane {

namespace json {
namespace {

// Only added_at may be missing from an entry; the other four fields are required.
const RecordFields<TrustedCert>& trusted_cert_fields() {
  static const RecordFields<TrustedCert> record_fields{
      .name = "TrustedCert",
      .fields = {field("name", &TrustedCert::name, Presence::Required),
                 field("key_id", &TrustedCert::key_id, Presence::Required),
                 field("cert", &TrustedCert::cert, Presence::Required),
                 field("ca", &TrustedCert::ca, Presence::Required),
                 field("added_at", &TrustedCert::added_at, Presence::Optional)},
      .array_form = ArrayForm::Accepted,
  };
  return record_fields;
}

}  // namespace

template <>
struct Decoder<TrustedCert> {
  static Read<TrustedCert> read(const Node& node) { return read_record(node, trusted_cert_fields()); }
};
template <>
struct Encoder<TrustedCert> {
  static OrderedValue write(const TrustedCert& cert) { return write_record(cert, trusted_cert_fields()); }
};

}  // namespace json

namespace {

constexpr std::size_t kInstallKeyBytes = 32;

// Unknown keys are skipped by the record reader even when repeated; only a repeated key of the
// record itself makes the file invalid.
const json::RecordFields<TrustStore>& trust_store_fields() {
  static const json::RecordFields<TrustStore> record_fields{
      .name = "TrustStore",
      .fields = {json::field("install_key", &TrustStore::install_key, json::Presence::Required),
                 json::field("trusted_digests", &TrustStore::trusted_digests),
                 json::field("trusted_certs", &TrustStore::trusted_certs)},
      .array_form = json::ArrayForm::Accepted,
  };
  return record_fields;
}

// Judges the decoded length, not the text's, so valid Base64 of any other size is refused as well.
bool install_key_usable(const std::string& key) {
  auto bytes = base64_decode(key);
  return bytes && bytes->size() == kInstallKeyBytes;
}

// Writes the store's bytes, first moving a broken file aside when one is pending. `pending`
// is read and cleared by the caller under the slot's lock.
Result<void> write_store_bytes(const DataFolder& folder, const std::string& bytes, bool set_aside_first) {
  // When the move fails, nothing is written, and the broken file stays where it is.
  if (set_aside_first) {
    if (auto moved = folder.set_aside(kTrustFileName); !moved) {
      return fail(fmt::format(
          "trust.json could not be read, so it was kept as it is; moving it aside failed: {}",
          moved.error().message));
    }
  }
  return folder.write(kTrustFileName, bytes);
}

}  // namespace

Result<TrustStore> parse_trust_store(std::string_view bytes) {
  if (!is_valid_utf8(bytes)) return fail("trust.json is not valid UTF-8");
  auto node = json::read_node(bytes);
  if (!node) return fail(node.error().placed_text());
  // Arrays pass as well as objects, because the record's array_form accepts them; any other kind
  // gets an error naming the expected struct.
  if (node->kind != json::Kind::Object && node->kind != json::Kind::Array) {
    return fail(json::invalid_type(*node, "struct TrustStore").placed_text());
  }
  auto store = json::read_record(*node, trust_store_fields());
  if (!store) return fail(store.error().placed_text());
  return std::move(*store);
}

TrustStore& load_trust_store(TrustStoreSlot& slot) {
  // Once a store is kept, the file isn't read again: an outside edit of trust.json goes unseen
  // until forget_trust_store.
  if (slot.store) return *slot.store;
  TrustStore store;
  DataFileRead read = slot.folder.read(kTrustFileName);
  // An unreadable result with folder_in_place() true is no refusal: it goes on to the branch below
  // that marks it for moving aside.
  if (read.found == DataFileFound::Unreadable && !read.folder_in_place()) {
    // The marks are still in the file: an empty store with a new key would lose them all.
    slot.read_refused = read.error.with_context("read trust store");
    // Emptied at each refusal, since callers get a mutable reference and may have edited it.
    // slot.store stays unset, which makes the next call read the file again.
    slot.unread_stand_in = TrustStore{};
    return slot.unread_stand_in;
  }
  slot.read_refused.reset();
  if (read.found == DataFileFound::Bytes) {
    if (auto parsed = parse_trust_store(read.bytes)) {
      store = std::move(*parsed);
    } else {
      // `store` is still empty at this point; the flag makes the next write move the file aside
      // before replacing it.
      slot.file_set_aside_pending = true;
    }
  } else if (read.found == DataFileFound::Damaged || read.folder_in_place()) {
    slot.file_set_aside_pending = true;
  }
  // A store that didn't come from a file has no key and fails this test too, so new and repaired
  // stores both get their key here. A parsed file with a malformed key keeps its certificates, but
  // marks made under a former key no longer match.
  if (!install_key_usable(store.install_key)) {
    store.install_key = base64_encode(random_bytes(kInstallKeyBytes));
    // A failure is ignored: the new key reaches the file with the next successful save.
    if (write_store_bytes(slot.folder, serialize_trust_store(store), slot.file_set_aside_pending)) {
      slot.file_set_aside_pending = false;
    }
  }
  slot.store = std::move(store);
  return *slot.store;
}

TrustStore snapshot_trust_store(TrustState& trust) {
  std::lock_guard lock(trust.slot.mutex);
  // The returned copy is finished before the lock is released, so no save can change the store
  // halfway through it.
  return load_trust_store(trust.slot);
}

std::vector<TrustedCert> copy_trusted_certs(TrustState& trust) {
  std::lock_guard lock(trust.slot.mutex);
  return load_trust_store(trust.slot).trusted_certs;
}

namespace {

// `Store` is a const reference or the store itself, which then becomes the loaded one without a copy.
template <class Store>
Result<void> save_store(TrustState& trust, Store&& store) {
  // The file is written before the slot is touched, so a failed write leaves the loaded store and
  // the set-aside flag as they were.
  TrustStoreSlot& slot = trust.slot;
  bool set_aside_first = false;
  {
    std::lock_guard lock(slot.mutex);
    set_aside_first = slot.file_set_aside_pending;
  }
  // Written outside the slot's lock: readers see the old store until the replacement below.
  TV_TRY(write_store_bytes(slot.folder, serialize_trust_store(store), set_aside_first));
  std::lock_guard lock(slot.mutex);
  // Cleared only if this save moved the file. A flag raised by another load during the write stays
  // for the next one.
  if (set_aside_first) slot.file_set_aside_pending = false;
  // The last use of `store`, which may be moved from here; its bytes were made above.
  slot.store = std::forward<Store>(store);
  return {};
}

}  // namespace

// Doesn't take the write lock. A caller whose `store` comes from a snapshot must hold it from that
// snapshot on, or a change saved in between is overwritten.
Result<void> save_trust_store(TrustState& trust, const TrustStore& store) { return save_store(trust, store); }

// Without the write lock, two changes that both start from 10 marks would each save 11 and one
// mark would be lost; with it, the second starts from 11 and saves 12. `change` runs under that
// lock and must not call this function on the same state, as the mutex isn't recursive.
Result<void> change_trust_store(TrustState& trust, const std::function<bool(TrustStore&)>& change) {
  std::lock_guard write_lock(trust.write_lock);
  TrustStore store;
  {
    std::lock_guard lock(trust.slot.mutex);
    store = load_trust_store(trust.slot);
    if (trust.slot.read_refused) return std::unexpected(*trust.slot.read_refused);
  }
  if (!change(store)) return {};
  return save_store(trust, std::move(store));
}

std::string hmac_sha256_hex(std::string_view key_text, std::string_view message) {
  auto key = base64_decode(key_text);
  const std::string empty;
  const auto mac = hmac_sha256(key ? std::string_view(*key) : std::string_view(empty), message);
  return hex_encode(std::span<const std::uint8_t>(mac));
}

std::string device_trust_mark(const TrustStore& store, std::string_view digest) {
  return hmac_sha256_hex(store.install_key, digest);
}

// The list holds marks, not digests, so the digest is first turned into its mark under the current
// install key.
bool has_device_mark(const TrustStore& store, std::string_view digest) {
  const auto mark = device_trust_mark(store, digest);
  for (const auto& known : store.trusted_digests) {
    if (known == mark) return true;
  }
  return false;
}

bool add_device_mark(TrustStore& store, std::string_view digest) {
  auto mark = device_trust_mark(store, digest);
  // A mark found here keeps its place, so reviewing the same content again doesn't make it newer
  // or save it from being dropped.
  for (const auto& known : store.trusted_digests) {
    if (known == mark) return false;
  }
  // The oldest go before the new one is added, so a full list is never moved to a larger one.
  if (store.trusted_digests.size() >= kMaxDeviceMarks) {
    // With 5000 marks this is 1, leaving 4999 before the new one is added. A file that held 5003
    // loses 4, so the list also ends at 5000.
    const auto surplus = static_cast<std::ptrdiff_t>(store.trusted_digests.size() - kMaxDeviceMarks + 1);
    store.trusted_digests.erase(store.trusted_digests.begin(),
                                store.trusted_digests.begin() + surplus);
  }
  store.trusted_digests.push_back(std::move(mark));
  return true;
}

std::vector<TrustedCert> trusted_certs_with_own(const std::vector<TrustedCert>& certs,
                                                const std::optional<TrustedCert>& own) {
  std::vector<TrustedCert> out = certs;
  if (own) out.push_back(*own);
  return out;
}

std::string serialize_trust_store(const TrustStore& store) {
  return json::write_compact(json::write_record(store, trust_store_fields()));
}

void forget_trust_store(TrustState& trust) {
  std::lock_guard lock(trust.slot.mutex);
  trust.slot.store.reset();
  // The flag describes the file as last read, so it goes with the store and the next load decides
  // it anew. read_refused can stay, since that load sets or clears it.
  trust.slot.file_set_aside_pending = false;
}

}  // namespace torvane
