#include "platform/keyring/credential_store.h"

#include <string.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "platform/keyring/libsecret_backend.h"
#include "util/hand_off.h"
#include "util/secret_wipe.h"

namespace torvane {

namespace {

// The meeting point of one call and its worker. The worker may outlive the call (a time-out),
// so both hold it; once the call has given up, the worker's answer is dropped.
// The worker's answer; an empty one when the worker ended without an answer.
using Channel = HandOff<std::optional<BackendReply>>;

KeyringRead failed(std::string reason) {
  return KeyringRead{KeyringStatus::Failed, {}, std::move(reason)};
}

}  // namespace

CredentialStore::CredentialStore(std::shared_ptr<CredentialBackend> backend,
                                 std::chrono::milliseconds deadline)
    : backend_(std::move(backend)), deadline_(deadline) {}

KeyringRead CredentialStore::call(Operation operation, std::string account,
                                               std::string secret) {
  if (disabled()) {
    wipe_secret(secret);
    return failed("keyring disabled");
  }
  if (std::getenv(kTorvaneNoKeyring) != nullptr) {
    wipe_secret(secret);
    return failed("keyring disabled");
  }
  auto channel = std::make_shared<Channel>();
  // Held as a secret: the body is moved into the thread's storage, and a short text moved out
  // of a string stays behind in it.
  auto started = threads_.start([backend = backend_, channel, operation, account = std::move(account),
                                 secret = SecretText(std::move(secret))](std::stop_token stop) mutable {
    BackendReply reply;
    bool replied = false;
    try {
      const std::string service(kKeyringService);
      switch (operation) {
        case Operation::Get:
          reply = backend->get(service, account, stop);
          break;
        case Operation::Set:
          reply = backend->set(service, account, secret.text(), stop);
          break;
        case Operation::Delete:
          reply = backend->del(service, account, stop);
          break;
      }
      replied = true;
    } catch (...) {
      // Counts as a worker that ended without an answer.
    }
    secret.wipe();
    std::optional<BackendReply> answer;
    if (replied) answer = std::move(reply);
    // A caller that gave up takes nothing: the secret read too late is wiped here.
    if (!channel->put(answer) && answer) answer->secret.wipe();
  });
  if (!started) return failed("no worker thread: " + started.error().message);

  auto answer = channel->take_until(std::chrono::steady_clock::now() + deadline_);
  if (!answer) {
    disabled_.store(true, std::memory_order_relaxed);
    return failed("keyring timed out");
  }
  if (!*answer) return failed("the keyring worker ended without an answer");

  BackendReply& reply = **answer;
  switch (reply.status) {
    case BackendStatus::Ok:
      return KeyringRead{KeyringStatus::Found, std::move(reply.secret), {}};
    case BackendStatus::NotFound:
      return KeyringRead{KeyringStatus::NoEntry, {}, "no entry"};
    case BackendStatus::BadEncoding:
      reply.secret.wipe();
      return failed("bad encoding: " + reply.reason);
    case BackendStatus::StoreError:
      break;
  }
  disabled_.store(true, std::memory_order_relaxed);
  return failed("store error: " + reply.reason);
}

KeyringRead CredentialStore::get(std::string_view account) {
  return call(Operation::Get, std::string(account), {});
}

bool CredentialStore::set(std::string_view account, std::string_view secret) {
  return call(Operation::Set, std::string(account), std::string(secret)).found();
}

void CredentialStore::remove(std::string_view account) {
  call(Operation::Delete, std::string(account), {});
}

std::unique_ptr<CredentialStore> make_secret_service_store() {
  return std::make_unique<CredentialStore>(make_libsecret_backend(), kKeyringDeadline);
}

std::optional<std::string> keyring_ref_account(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto member = object.find(std::string(key) + "_ref");
  if (member == object.end() || !member->is_string()) return std::nullopt;
  const auto& text = member->get_ref<const std::string&>();
  if (!text.starts_with(kKeyringRefPrefix)) return std::nullopt;
  return text.substr(kKeyringRefPrefix.size());
}

RestoreOutcome restore_secret(CredentialStore& store, json::Value& object, std::string_view key,
                              std::string_view account) {
  auto referenced = keyring_ref_account(object, key);
  if (!referenced || *referenced != account) return RestoreOutcome::NoReference;
  object.erase(std::string(key) + "_ref");
  KeyringRead read = store.get(account);
  // What the member held (a secret left in the file as well) goes with the assignment.
  json::Value& member = object[std::string(key)];
  if (member.is_string()) wipe_secret(member.get_ref<std::string&>());
  if (read.found()) {
    member = read.secret.text();
    return RestoreOutcome::Restored;
  }
  member = "";
  return read.status == KeyringStatus::NoEntry ? RestoreOutcome::NoEntry : RestoreOutcome::Failed;
}

MoveOutcome move_secret_to_keyring(CredentialStore& store, json::Value& object, std::string_view key,
                                   std::string_view account) {
  if (!object.is_object()) return MoveOutcome::Cleared;
  const std::string member_key(key);
  const std::string ref_key = member_key + "_ref";
  std::string secret;
  if (auto member = object.find(member_key); member != object.end() && member->is_string()) {
    secret = member->get<std::string>();
  }
  object.erase(ref_key);
  if (secret.empty()) {
    store.remove(account);
    return MoveOutcome::Cleared;
  }
  const bool stored = store.set(account, secret);
  wipe_secret(secret);
  if (!stored) return MoveOutcome::Kept;
  wipe_secret(object[member_key].get_ref<std::string&>());  // its buffer goes with the assignment
  object[member_key] = "";
  object[ref_key] = std::string(kKeyringRefPrefix) + std::string(account);
  return MoveOutcome::Stored;
}

void KeyringChange::remember(std::string_view account) {
  if (!remembered_.emplace(account).second) return;
  previous_.emplace_back(std::string(account), store_.get(account));
}

MoveOutcome KeyringChange::move_secret(json::Value& object, std::string_view key,
                                       std::string_view account) {
  remember(account);
  const MoveOutcome outcome = move_secret_to_keyring(store_, object, key, account);
  if (outcome == MoveOutcome::Stored) {
    referenced_.emplace(account);
  } else {
    kept_in_file_.emplace_back(account);
  }
  return outcome;
}

void KeyringChange::keep_reference(json::Value& object, std::string_view key,
                                   std::string_view account) {
  object[std::string(key) + "_ref"] = std::string(kKeyringRefPrefix) + std::string(account);
  referenced_.emplace(account);
}

void KeyringChange::written() {
  // The file holds these secrets now; an entry left under their accounts is a stale copy,
  // unless another record of the same file refers to it.
  for (const std::string& account : kept_in_file_) {
    if (!referenced_.contains(account)) store_.remove(account);
  }
  forget();
}

void KeyringChange::roll_back() {
  for (auto& [account, read] : previous_) {
    if (read.status == KeyringStatus::Found) {
      store_.set(account, read.secret.text());
    } else if (read.status == KeyringStatus::NoEntry) {
      store_.remove(account);
    }
  }
  forget();
}

void KeyringChange::forget() {
  for (auto& [account, read] : previous_) read.secret.wipe();
  previous_.clear();
  remembered_.clear();
  kept_in_file_.clear();
  referenced_.clear();
}

KeyringChange::~KeyringChange() { forget(); }

}  // namespace torvane
