/*
 * Runs a CredentialStore over the in-memory FakeBackend and checks what each backend answer
 * becomes, which answers switch the store off, and how secrets travel between JSON records and the
 * store. A test sets the fake's mode, calls the store, then reads the outcome from the return
 * value, the disabled flag and the fake's call count or entries. Where rows of a table change the
 * mode or switch the store off, each row builds a new fake and store, so nothing carries over to
 * the next.
 */
#include "platform/keyring/credential_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "platform/keyring/keyring_fake.h"
#include "support/missed_bounds.h"

namespace torvane {
namespace {

using testing::FakeBackend;
using testing::KeyringTest;
using Mode = FakeBackend::Mode;

using CredentialStoreTest = KeyringTest;
using testing::switch_off;

TEST_F(CredentialStoreTest, StoresReplacesReadsAndDeletes) {
  EXPECT_TRUE(keyring.set("etapi-token", "first"));
  EXPECT_TRUE(keyring.set("etapi-token", "second"));
  KeyringRead read = keyring.get("etapi-token");
  EXPECT_EQ(read.status, KeyringStatus::Found);
  EXPECT_EQ(read.secret, "second");
  EXPECT_EQ(backend->entries().size(), 1u);

  keyring.remove("etapi-token");
  EXPECT_EQ(keyring.get("etapi-token").status, KeyringStatus::NoEntry);
  keyring.remove("etapi-token");  // nothing left to delete: still not a failure
  EXPECT_FALSE(keyring.disabled());
  EXPECT_TRUE(keyring.set("etapi-token", "again"));
}

// What each backend answer makes of the three operations, and whether it switches the store
// off; once off, the next call must not reach the backend at all.
TEST_F(CredentialStoreTest, ClassifiesBackendAnswers) {
  enum class Op { Get, Set, Delete };
  struct Case {
    Mode mode;
    Op op;
    KeyringStatus get_status;  // for Get
    bool set_result;           // for Set
    bool switches_off;
  };
  // A timeout or a StoreError switches the store off whichever operation met it. Undecodable bytes
  // and a worker that throws fail that one call and leave the store on, and a plain NotFound is no
  // failure at all.
  const Case cases[] = {
      {Mode::Hang, Op::Get, KeyringStatus::Failed, false, true},
      {Mode::Hang, Op::Set, KeyringStatus::Failed, false, true},
      {Mode::Hang, Op::Delete, KeyringStatus::Failed, false, true},
      {Mode::StoreError, Op::Get, KeyringStatus::Failed, false, true},
      {Mode::StoreError, Op::Set, KeyringStatus::Failed, false, true},
      {Mode::StoreError, Op::Delete, KeyringStatus::Failed, false, true},
      {Mode::BadEncoding, Op::Get, KeyringStatus::Failed, false, false},
      {Mode::Throw, Op::Get, KeyringStatus::Failed, false, false},
      {Mode::Throw, Op::Set, KeyringStatus::Failed, false, false},
      {Mode::Normal, Op::Get, KeyringStatus::NoEntry, false, false},
  };
  for (const Case& c : cases) {
    // The trace packs both enums into one number, mode times ten plus operation: Hang (1) with Set
    // (1) prints 11, Throw (4) with Get (0) prints 40.
    SCOPED_TRACE(static_cast<int>(c.mode) * 10 + static_cast<int>(c.op));
    auto fake = std::make_shared<FakeBackend>();
    CredentialStore store(fake, short_deadline);
    fake->set_mode(c.mode);
    switch (c.op) {
      case Op::Get:
        EXPECT_EQ(store.get("ssh:u@h:22/p").status, c.get_status);
        break;
      case Op::Set:
        EXPECT_EQ(store.set("ssh:u@h:22/p", "pw"), c.set_result);
        break;
      case Op::Delete:
        store.remove("ssh:u@h:22/p");
        break;
    }
    EXPECT_EQ(store.disabled(), c.switches_off);
    EXPECT_EQ(fake->calls(), 1);

    // With the backend answering again, a write that fails can only be refused by the store's own
    // flag. A call already hanging is not freed by this, since it waits on the release flag.
    fake->set_mode(Mode::Normal);
    const bool stored = store.set("etapi-token", "t");
    EXPECT_EQ(stored, !c.switches_off);
    EXPECT_EQ(fake->calls(), c.switches_off ? 1 : 2);
    fake->release();
  }
}

// A call that outlives its caller's deadline is let go, and the store's end stops it where it
// waits rather than leaving it to the bound.
TEST_F(CredentialStoreTest, TheStoresEndStopsACallThatHangs) {
  auto fake = std::make_shared<FakeBackend>();
  fake->set_mode(Mode::Hang);
  // Made before the store's scope and read after it, so it spans the store's destruction, which is
  // the step under test.
  testing::MissedBounds missed;
  {
    CredentialStore store(fake, std::chrono::milliseconds(1000));
    // The fake gives no answer here, so get returns only when the 1000 ms deadline passes. Nothing
    // calls release(), which leaves the stop request at the store's end as the only thing that can
    // wake the worker.
    EXPECT_EQ(store.get("etapi-token").reason, "keyring timed out");
  }
  EXPECT_EQ(missed.since(), 0u);
  EXPECT_EQ(fake->calls(), 1);
}

TEST_F(CredentialStoreTest, EnvironmentSwitchFailsEveryCallWithoutDisablingTheStore) {
  backend->put("etapi-token", "t");
  ::setenv("TORVANE_NO_KEYRING", "", 1);
  // The fixture built this store before the variable was set, so the switch has to be looked up at
  // call time, not once at construction.
  EXPECT_EQ(keyring.get("etapi-token").status, KeyringStatus::Failed);
  EXPECT_FALSE(keyring.set("etapi-token", "u"));
  keyring.remove("etapi-token");
  EXPECT_EQ(backend->calls(), 0);
  EXPECT_FALSE(keyring.disabled());

  ::unsetenv("TORVANE_NO_KEYRING");
  // The same store works again once the variable is gone, and reading "t" proves that neither the
  // refused write of "u" nor the removal touched the entry.
  EXPECT_EQ(keyring.get("etapi-token").secret, "t");
}

// The Secret Service has no length limit of its own: long accounts and secrets (an RSA 4096
// key's Base64 is about 3,200 characters) reach it, and come back whole.
TEST_F(CredentialStoreTest, LongAccountsAndSecretsReachTheBackend) {
  std::string wide_secret;
  for (int i = 0; i < 2000; ++i) wide_secret += "\xF0\x9F\x98\x80";  // two UTF-16 units each
  // The wide secret is 2,000 characters of four bytes, so 8,000 bytes of UTF-8 or 4,000 UTF-16
  // units. The rows make the account long, then the secret, then both at once.
  const std::pair<std::string, std::string> cases[] = {
      {std::string(514, 'a'), "pw"},
      {"etapi-token", wide_secret},
      {"signing-identity-key", std::string(4000, 'k')},
      {std::string(2000, 'b'), std::string(2000, 'p')},
  };
  for (const auto& [account, secret] : cases) {
    SCOPED_TRACE(account.substr(0, 20));
    // The backend is shared by all the rows, so calls are counted as a difference: set, get and
    // remove make 3, while has() reads the map without counting.
    const int calls_before = backend->calls();
    EXPECT_TRUE(keyring.set(account, secret));
    EXPECT_EQ(keyring.get(account).secret, secret);
    keyring.remove(account);
    EXPECT_FALSE(backend->has(account));
    EXPECT_EQ(backend->calls(), calls_before + 3);
  }
  EXPECT_FALSE(keyring.disabled());
}

// The reference convention over JSON objects, with the store holding one token and one
// password. `account` is the record's own account.
TEST_F(CredentialStoreTest, RestoresAndMovesSecretReferences) {
  enum class Op { Restore, Move };
  enum class Store { Working, Disabled };
  struct Case {
    const char* what;
    Op op;
    Store store;
    const char* key;
    const char* account;
    const char* before;
    const char* after;
    std::optional<RestoreOutcome> restored;  // of a restore
  };
  // A reference is followed only when it is a string made of keyring: and the record's own
  // account; otherwise the object stays as it was. Once followed, the _ref member goes even if the
  // read finds nothing or fails. A move that succeeds empties the secret and writes the reference;
  // one the store refuses keeps the secret and drops the old reference.
  const Case cases[] = {
      {"stored token comes back", Op::Restore, Store::Working, "etapi_token", "etapi-token",
       R"({"etapi_token":"","etapi_token_ref":"keyring:etapi-token"})",
       R"({"etapi_token":"stored-token"})", RestoreOutcome::Restored},
      {"a token in clear stays", Op::Restore, Store::Working, "etapi_token", "etapi-token",
       R"({"etapi_token":"clear"})", R"({"etapi_token":"clear"})", RestoreOutcome::NoReference},
      {"a number is no reference", Op::Restore, Store::Working, "etapi_token", "etapi-token",
       R"({"etapi_token":"x","etapi_token_ref":5})", R"({"etapi_token":"x","etapi_token_ref":5})",
       RestoreOutcome::NoReference},
      {"another prefix is no reference", Op::Restore, Store::Working, "etapi_token",
       "etapi-token", R"({"etapi_token":"","etapi_token_ref":"secret:etapi-token"})",
       R"({"etapi_token":"","etapi_token_ref":"secret:etapi-token"})", RestoreOutcome::NoReference},
      {"an empty account finds no entry", Op::Restore, Store::Working, "password", "",
       R"({"password":"old","password_ref":"keyring:"})", R"({"password":""})", RestoreOutcome::NoEntry},
      {"a missing entry empties the secret", Op::Restore, Store::Working, "password",
       "ssh:a@b:1/gone", R"({"password":"","password_ref":"keyring:ssh:a@b:1/gone"})",
       R"({"password":""})", RestoreOutcome::NoEntry},
      {"a disabled store empties the secret", Op::Restore, Store::Disabled, "etapi_token",
       "etapi-token", R"({"etapi_token":"","etapi_token_ref":"keyring:etapi-token"})",
       R"({"etapi_token":""})", RestoreOutcome::Failed},
      {"another record's account is not followed", Op::Restore, Store::Working, "password",
       "ssh:u@h:22/p", R"({"password":"","password_ref":"keyring:etapi-token"})",
       R"({"password":"","password_ref":"keyring:etapi-token"})", RestoreOutcome::NoReference},
      {"a stored password leaves a reference", Op::Move, Store::Working, "password",
       "ssh:u@h:22/p", R"({"password":"pw","password_ref":"junk"})",
       R"({"password":"","password_ref":"keyring:ssh:u@h:22/p"})", {}},
      {"an empty password deletes the entry", Op::Move, Store::Working, "password",
       "ssh:u@h:22/p", R"({"password":"","password_ref":"keyring:ssh:u@h:22/p"})",
       R"({"password":""})", {}},
      {"a non-string counts as empty", Op::Move, Store::Working, "password", "ssh:u@h:22/p",
       R"({"password":5})", R"({"password":5})", {}},
      {"a disabled store keeps the secret in the object", Op::Move, Store::Disabled, "password",
       "ssh:u@h:22/p", R"({"password":"pw","password_ref":"keyring:ssh:u@h:22/p"})",
       R"({"password":"pw"})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto fake = std::make_shared<FakeBackend>();
    fake->put("etapi-token", "stored-token");
    fake->put("ssh:u@h:22/p", "old-pw");
    CredentialStore store(fake, short_deadline);
    if (c.store == Store::Disabled) switch_off(store, *fake);
    // Taken after switch_off, which makes a failing call of its own that must not be charged to
    // the operation under test.
    const int calls_before = fake->calls();

    json::Value object = json::Value::parse(c.before);
    if (c.op == Op::Restore) {
      EXPECT_EQ(restore_secret(store, object, c.key, c.account), c.restored);
    } else {
      move_secret_to_keyring(store, object, c.key, c.account);
    }
    EXPECT_EQ(object, json::Value::parse(c.after));
    if (c.store == Store::Disabled) {
      EXPECT_EQ(fake->calls(), calls_before);
    }

    if (c.op == Op::Move && c.store == Store::Working) {
      // Read from the original text because the move may already have blanked the member in
      // object. For {"password":5} the member is no string, so it counts as empty and the seeded
      // entry must be gone.
      const json::Value member = json::Value::parse(c.before)[c.key];
      const bool empty = !member.is_string() || member.get<std::string>().empty();
      EXPECT_EQ(fake->has(c.account), !empty);
      if (!empty) {
        EXPECT_EQ(fake->at(c.account), member.get<std::string>());
      }
    }
  }
}

TEST_F(CredentialStoreTest, RollBackPutsBackWhatTheStoreHeld) {
  backend->put("ssh:u@h:22/kept", "old");
  json::Value kept = json::Value::parse(R"({"password":"changed"})");
  json::Value changed_again = json::Value::parse(R"({"password":"changed again"})");
  json::Value added = json::Value::parse(R"({"password":"added"})");
  KeyringChange change(keyring);
  change.move_secret(kept, "password", "ssh:u@h:22/kept");
  change.move_secret(changed_again, "password", "ssh:u@h:22/kept");  // the first state counts
  change.move_secret(added, "password", "ssh:u@h:22/new");
  EXPECT_EQ(backend->at("ssh:u@h:22/new"), "added");
  // The kept account was changed twice, so undoing only the latest step would give "changed"; the
  // first recorded value, "old", has to win.
  change.roll_back();
  EXPECT_EQ(backend->entries(), (std::map<std::string, std::string>{{"ssh:u@h:22/kept", "old"}}));
}

// A secret the store would not take stays in the file; once that file is written, the entry
// its account held before is stale and goes, unless another record of the file refers to it.
TEST_F(CredentialStoreTest, AWrittenFileLeavesNoEntryForASecretItHoldsItself) {
  struct Case {
    const char* what;
    bool other_record_refers;
    bool entry_stays;
  };
  const Case cases[] = {
      {"the file holds the secret", false, false},
      {"another record still refers to the entry", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto fake = std::make_shared<FakeBackend>();
    fake->put("signing-identity-key", "old key");
    CredentialStore store(fake, short_deadline);
    KeyringChange change(store);
    json::Value other = json::Value::object();
    // The reference is declared before the move so that written() can spare an entry another
    // record still needs.
    if (c.other_record_refers) change.keep_reference(other, "key", "signing-identity-key");
    // In this mode a write throws in the fake while deletes still work, so the secret stays in the
    // object and the store stays on, able to delete the stale entry later.
    fake->set_mode(Mode::RefuseWrites);
    json::Value object = json::Value::parse(R"({"key":"new key"})");
    EXPECT_EQ(change.move_secret(object, "key", "signing-identity-key"), MoveOutcome::Kept);
    EXPECT_EQ(object, json::Value::parse(R"({"key":"new key"})"));
    fake->set_mode(Mode::Normal);
    EXPECT_TRUE(fake->has("signing-identity-key"));  // until the file is written
    // The stale entry goes only now; deleting it earlier would lose the old key if the file were
    // never written.
    change.written();
    EXPECT_EQ(fake->has("signing-identity-key"), c.entry_stays);
    EXPECT_FALSE(store.disabled());
  }
}

}  // namespace
}  // namespace torvane
