#include "cmd/trust/trust_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cmd/trust/trust_state.h"
#include "support/temp_dir.h"
#include "util/base64.h"
#include "util/io_faults.h"

namespace torvane {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr std::string_view kKnownKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
// The runnables digest of a document without runnable content.
constexpr std::string_view kEmptyDigest =
    "afcc982d3d1d39f325560164a4d4ca5e631bc309b89c6383f1764bb1cb793e97";
// A certificate entry as another helper would add it; its bytes need not be a real certificate.
constexpr std::string_view kCertEntry =
    R"({"name":"Ada","key_id":"00ff","cert":"MAA=","ca":true,"added_at":1700000000})";

class TrustStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("APPDATA", appdata.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("APPDATA"); }

  fs::path dir() const { return appdata.path() / "torvane"; }
  fs::path file() const { return dir() / "trust.json"; }
  void put_file(const std::string& bytes) {
    fs::create_directories(dir());
    write_file(file(), bytes);
  }
  std::vector<fs::path> set_aside_files() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(dir())) {
      if (entry.path().filename().string().starts_with("trust.json.bad-")) out.push_back(entry.path());
    }
    return out;
  }

  TempDir appdata;
  TrustState trust{DataFolder(dir())};
};

TEST_F(TrustStoreTest, FirstUseCreatesTheFileAndALaterStartReadsTheSameKey) {
  TrustStore first = snapshot_trust_store(trust);
  ASSERT_EQ(first.install_key.size(), 44u);
  ASSERT_EQ(base64_decode(first.install_key)->size(), 32u);
  EXPECT_EQ(read_file(file()), R"({"install_key":")" + first.install_key +
                                   R"(","trusted_digests":[],"trusted_certs":[]})");
  struct stat info {};
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  forget_trust_store(trust);
  EXPECT_EQ(snapshot_trust_store(trust).install_key, first.install_key);
}

TEST_F(TrustStoreTest, SerializesFieldsInDeclaredOrderCompactly) {
  TrustStore store{std::string(kKnownKey),
                   {"ab", "cd"},
                   {TrustedCert{"Ada \"L\"", "00ff", "MAA=", true, 1700000000},
                    TrustedCert{"Bob", "11ee", "MAB=", false, 0}}};
  EXPECT_EQ(serialize_trust_store(store),
            R"({"install_key":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",)"
            R"("trusted_digests":["ab","cd"],"trusted_certs":[)"
            R"({"name":"Ada \"L\"","key_id":"00ff","cert":"MAA=","ca":true,"added_at":1700000000},)"
            R"({"name":"Bob","key_id":"11ee","cert":"MAB=","ca":false,"added_at":0}]})");
  EXPECT_EQ(parse_trust_store(serialize_trust_store(store)).value(), store);
}

TEST_F(TrustStoreTest, ReadsTheLenientForms) {
  struct Case {
    std::string text;
    TrustStore expected;
  };
  const std::string key(kKnownKey);
  const TrustedCert ada{"Ada", "00ff", "MAA=", true, 1700000000};
  const TrustedCert no_time{"Ada", "00ff", "MAA=", true, 0};
  const std::vector<Case> cases = {
      {R"({"install_key":")" + key + R"("})", {key, {}, {}}},
      {R"(  {"install_key":")" + key + R"(","trusted_certs":[)" + std::string(kCertEntry) +
           "]}\r\n\t",
       {key, {}, {ada}}},
      {R"({"install_key":")" + key + R"(","trusted_certs":[{"name":"Ada","key_id":"00ff","cert":"MAA=","ca":true}]})",
       {key, {}, {no_time}}},
      // Unknown keys, even repeated ones, are skipped.
      {R"({"x":1,"install_key":")" + key + R"(","x":2,"trusted_digests":["m"]})", {key, {"m"}, {}}},
      {R"([")" + key + R"(",["m"],[["Ada","00ff","MAA=",true,1700000000]]])", {key, {"m"}, {ada}}},
      {R"([")" + key + R"("])", {key, {}, {}}},
      {R"([")" + key + R"(",[],[["Ada","00ff","MAA=",true]]])", {key, {}, {no_time}}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_trust_store(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message;
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
}

TEST_F(TrustStoreTest, RefusesInvalidFiles) {
  const std::string key(kKnownKey);
  const std::vector<std::string> cases = {
      "",
      R"({"trusted_digests":[]})",
      R"({"install_key":")" + key + R"(","trusted_certs":[{"name":"Ada","key_id":"00ff","cert":"MAA="}]})",
      R"({"install_key":")" + key + R"(","install_key":")" + key + R"("})",
      R"({"install_key":")" + key + R"(","trusted_certs":[{"name":"A","name":"A","key_id":"0","cert":"M","ca":true}]})",
      R"({"install_key":")" + key + R"("} x)",
      R"({"install_key":")" + key + R"("}{})",
      "\xEF\xBB\xBF" R"({"install_key":")" + key + R"("})",
      R"({"install_key":")" + key + "\xff" + R"("})",
      R"({"install_key":")" + key + R"(","trusted_digests":[1]})",
      R"({"install_key":")" + key + R"(","trusted_certs":[{"name":"Ada","key_id":"00ff","cert":"MAA=","ca":true,"added_at":-1}]})",
      R"("just text")",
      R"([])",
  };
  for (const auto& text : cases) {
    EXPECT_FALSE(parse_trust_store(text)) << text;
  }
}

TEST_F(TrustStoreTest, AnUnusableInstallKeyIsReplacedAndWrittenAtOnceKeepingTheRest) {
  const std::vector<std::string> keys = {
      "not base64!",
      base64_encode(std::string(16, 'k')),
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8",   // padding missing
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9=",  // stray bits in the last symbol
      "",
  };
  for (const auto& bad_key : keys) {
    forget_trust_store(trust);
    put_file(R"({"install_key":")" + bad_key + R"(","trusted_digests":["m1"],"trusted_certs":[)" +
             std::string(kCertEntry) + "]}");
    TrustStore store = snapshot_trust_store(trust);
    EXPECT_NE(store.install_key, bad_key);
    EXPECT_EQ(base64_decode(store.install_key)->size(), 32u) << bad_key;
    EXPECT_EQ(store.trusted_digests, std::vector<std::string>{"m1"});
    ASSERT_EQ(store.trusted_certs.size(), 1u);
    EXPECT_EQ(store.trusted_certs[0].name, "Ada");
    EXPECT_EQ(read_file(file()), serialize_trust_store(store)) << bad_key;
    EXPECT_TRUE(set_aside_files().empty());
  }
}

TEST_F(TrustStoreTest, ABrokenFileIsMovedAsideBeforeTheNewStoreIsWritten) {
  const std::string broken = R"({"install_key":")" + std::string(kKnownKey) +
                             R"(","trusted_certs":[)" + std::string(kCertEntry) + "]}\xff";
  put_file(broken);
  TrustStore store = snapshot_trust_store(trust);
  EXPECT_TRUE(store.trusted_certs.empty());
  EXPECT_NE(store.install_key, kKnownKey);
  EXPECT_EQ(read_file(file()), serialize_trust_store(store));
  auto aside = set_aside_files();
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside[0]), broken);

  // Later saves write over the new file only; the kept one stays.
  ASSERT_TRUE(save_trust_store(trust, store));
  EXPECT_EQ(set_aside_files().size(), 1u);
}

TEST_F(TrustStoreTest, AnUnreadableFileIsKeptAsideToo) {
  // A folder in the file's place reads as an error other than "no such file".
  fs::create_directories(file());
  write_file(file() / "inside", "kept");
  TrustStore store = snapshot_trust_store(trust);
  EXPECT_EQ(store.install_key.size(), 44u);
  auto aside = set_aside_files();
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside[0] / "inside"), "kept");
  EXPECT_EQ(read_file(file()), serialize_trust_store(store));
}

TEST(DeviceMark, KnownVectorAndHmacKeyRules) {
  TrustStore store{std::string(kKnownKey), {}, {}};
  EXPECT_EQ(device_trust_mark(store, kEmptyDigest),
            "0de727172759c8e47e3e21a52004335669b478f0fc34722df6b4b3ee6d288976");
  // A key text that does not decode is the empty key.
  EXPECT_EQ(hmac_sha256_hex("#", "abc"),
            "fd7adb152c05ef80dccf50a1fa4c05d5a3ec6da95575fc312ae7c5d091836351");
  TrustStore other{base64_encode(std::string(32, 'x')), {}, {}};
  EXPECT_NE(device_trust_mark(other, kEmptyDigest), device_trust_mark(store, kEmptyDigest));
  EXPECT_EQ(device_trust_mark(store, kEmptyDigest), device_trust_mark(store, kEmptyDigest));
}

TEST(DeviceMark, AddsOnceAndKeepsTheNewestMarks) {
  TrustStore store{std::string(kKnownKey), {}, {}};
  EXPECT_TRUE(add_device_mark(store, kEmptyDigest));
  EXPECT_FALSE(add_device_mark(store, kEmptyDigest));
  EXPECT_EQ(store.trusted_digests.size(), 1u);
  EXPECT_TRUE(has_device_mark(store, kEmptyDigest));

  for (int i = 1; i < 5000; ++i) {
    ASSERT_TRUE(add_device_mark(store, "digest-" + std::to_string(i)));
  }
  EXPECT_EQ(store.trusted_digests.size(), 5000u);
  EXPECT_TRUE(has_device_mark(store, kEmptyDigest));
  const std::string second = store.trusted_digests[1];

  ASSERT_TRUE(add_device_mark(store, "digest-5000"));
  EXPECT_EQ(store.trusted_digests.size(), kMaxDeviceMarks);
  EXPECT_FALSE(has_device_mark(store, kEmptyDigest));
  EXPECT_EQ(store.trusted_digests.front(), second);
  EXPECT_EQ(store.trusted_digests.back(), device_trust_mark(store, "digest-5000"));

  // A file may hold more marks than are kept (an older version, or edited by hand): the newest
  // stay with the new one.
  TrustStore full{std::string(kKnownKey), {}, {}};
  for (int i = 0; i < 5003; ++i) full.trusted_digests.push_back("mark-" + std::to_string(i));
  ASSERT_TRUE(add_device_mark(full, "digest-new"));
  ASSERT_EQ(full.trusted_digests.size(), kMaxDeviceMarks);
  EXPECT_EQ(full.trusted_digests.front(), "mark-4");
  EXPECT_EQ(full.trusted_digests[kMaxDeviceMarks - 2], "mark-5002");
  EXPECT_EQ(full.trusted_digests.back(), device_trust_mark(full, "digest-new"));
}

TEST(TrustedCertsWithOwn, AppendsTheOwnEntryAfterTheTrustedOnes) {
  const std::vector<TrustedCert> certs = {{"A", "1", "MAA=", true, 5}, {"B", "2", "MAB=", false, 6}};
  const TrustedCert own{"Me", "3", "MAC=", false, 0};
  auto with = trusted_certs_with_own(certs, own);
  ASSERT_EQ(with.size(), 3u);
  EXPECT_EQ(with[0], certs[0]);
  EXPECT_EQ(with[1], certs[1]);
  EXPECT_EQ(with[2], own);
  EXPECT_EQ(trusted_certs_with_own(certs, std::nullopt), certs);
}

TEST_F(TrustStoreTest, AFailedSaveLeavesTheLoadedStoreAndTheFileAsTheyWere) {
  TrustStore store = snapshot_trust_store(trust);
  const std::string before = read_file(file());
  fs::remove(file());
  // A non-empty folder where the file should be: the rename over it fails.
  fs::create_directories(file() / "blocker");

  TrustStore changed = store;
  ASSERT_TRUE(add_device_mark(changed, kEmptyDigest));
  auto saved = save_trust_store(trust, changed);
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().message.find("(os error "), std::string::npos) << saved.error().message;
  EXPECT_FALSE(has_device_mark(snapshot_trust_store(trust), kEmptyDigest));

  fs::remove_all(file());
  ASSERT_TRUE(save_trust_store(trust, changed));
  EXPECT_TRUE(has_device_mark(snapshot_trust_store(trust), kEmptyDigest));
  EXPECT_EQ(read_file(file()), serialize_trust_store(changed));
  EXPECT_NE(read_file(file()), before);
}

// The first save makes the data folder; when that fails the save says why, even where the file
// itself could still be written.
TEST_F(TrustStoreTest, AFolderThatCouldNotBeMadeIsTheSavesError) {
  struct Case {
    const char* label;
    std::function<void()> arrange;
    const char* expected;
  };
  const std::vector<Case> cases = {
      // The new folder is there but its entry in the parent was never made durable.
      {"folder not synced", [] { arm_io_fault(IoStep::FolderSync, 1, EIO); }, "Input/output error (os error 5)"},
      // A file where the data folder belongs: mkdir's own answer, not the write's.
      {"file in its place", [this] { write_file(dir(), "x"); }, "File exists (os error 17)"},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir());
    c.arrange();
    auto saved = save_trust_store(trust, TrustStore{.install_key = std::string(kKnownKey)});
    disarm_io_faults();
    ASSERT_FALSE(saved) << c.label;
    EXPECT_EQ(saved.error().message, c.expected) << c.label;
  }
}

TEST_F(TrustStoreTest, UnknownKeysAreGoneAfterTheNextSave) {
  put_file(R"({"install_key":")" + std::string(kKnownKey) + R"(","extra":[1,2],"trusted_certs":[)" +
           R"({"name":"Ada","key_id":"00ff","cert":"MAA=","ca":false,"note":"x"}]})");
  TrustStore store = snapshot_trust_store(trust);
  EXPECT_EQ(store.install_key, kKnownKey);
  ASSERT_TRUE(save_trust_store(trust, store));
  EXPECT_EQ(read_file(file()),
            R"({"install_key":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=","trusted_digests":[],)"
            R"("trusted_certs":[{"name":"Ada","key_id":"00ff","cert":"MAA=","ca":false,"added_at":0}]})");
}

}  // namespace
}  // namespace torvane
