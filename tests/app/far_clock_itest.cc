// The wall clock far ahead (libfaketime) through the real driver: every date a command takes
// from the clock, and prune's cut-off, hold past 2262-04-11, where a count of nanoseconds since
// 1970 leaves 64 bits, up to the year 9999.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "lib/x509/cert_fixtures.h"
#include "support/driver.h"
#include "support/scoped_env.h"
#include "util/base64.h"
#include "util/json.h"

namespace torvane {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::run_driver;
using testing::shell_quote;
using testing::TempDir;
using testing::write_file;

constexpr const char* kPreload = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

void set_mtime(const fs::path& file, std::int64_t seconds) {
  const timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
}

std::string pem_of_key(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// The number a reply line holds after `"key":`.
std::int64_t number_after(const std::string& line, const std::string& key) {
  const auto at = line.find("\"" + key + "\":");
  if (at == std::string::npos) return -1;
  return std::stoll(line.substr(at + key.size() + 3));
}

TEST(FarClock, DatesAndPruneHoldPast2262) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "libfaketime's preload would come before the sanitizer's runtime, which must be first";
#endif
  ASSERT_TRUE(fs::exists(kPreload)) << "libfaketime (Debian package faketime) is installed by scripts/install-deps.sh";
  struct statfs memory {};
  if (::statfs("/dev/shm", &memory) != 0 || memory.f_type != 0x01021994 /* TMPFS_MAGIC */) {
    GTEST_SKIP() << "file times far ahead need a tmpfs at /dev/shm";
  }
  // A certificate valid 2250 to 2400, in a PKCS#12 file as the import takes it.
  TempDir work;
  testing::Pkey key = testing::ec_key();
  testing::CertOptions options;
  options.not_before = "22500101000000Z";
  options.not_after = "24000101000000Z";
  write_file(work / "far.der", testing::self_signed_der(key.get(), options));
  write_file(work / "far.key", pem_of_key(key.get()));
  const std::string make_p12 = "cd " + shell_quote(work.path().string()) +
                               " && openssl x509 -inform DER -in far.der -out far.pem && openssl pkcs12 -export"
                               " -inkey far.key -in far.pem -out far.p12 -passout pass:secret";
  ASSERT_EQ(std::system(make_p12.c_str()), 0);

  struct Case {
    const char* at;          // the faked clock
    std::int64_t seconds;    // the same, since 1970
    bool far_cert_valid;     // the 2250-2400 certificate
  };
  for (const Case& c : {Case{"2262-04-12 00:00:00", 9223372800, true}, Case{"2300-01-01 00:00:00", 10413792000, true},
                        Case{"9995-01-01 00:00:00", 253244534400, false}}) {
    SCOPED_TRACE(c.at);
    // Kept in memory: ext4 keeps no file time past 2446, tmpfs keeps any.
    testing::ScopedEnv in_memory("TMPDIR", "/dev/shm");
    TempDir root;
    const fs::path data = root / "torvane";
    fs::create_directories(data / "tabs");
    write_file(data / "session_index.json", "[]");
    const std::string tab = R"({"title":"T","content":"c","file_path":"","is_dirty":false})";
    write_file(data / "tabs" / "old.json", tab);
    write_file(data / "tabs" / "young.json", tab);
    // By the faked clock: an hour old (pruned), and ten seconds old (kept).
    set_mtime(data / "tabs" / "old.json", c.seconds - 3600);
    set_mtime(data / "tabs" / "young.json", c.seconds - 10);

    const std::vector<std::pair<std::string, std::string>> env = {
        {"APPDATA", root.path().string()}, {"TORVANE_NO_KEYRING", "1"}, {"HOME", (root / "home").string()},
        {"LD_PRELOAD", kPreload}, {"FAKETIME", std::string("@") + c.at}, {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
        {"NO_FAKE_STAT", "1"}};
    json::Value add_cert{{"cmd", "trust_add_cert"}, {"args", {{"cert", base64_encode(read_file(work / "far.der"))}}}};
    const auto run = run_driver(
        {R"({"cmd":"serialize_xmd","args":{"title":"T","content":"x","threads":[],"highlights":[],"images":{}}})",
         add_cert.dump(), R"({"cmd":"trust_overview"})",
         R"({"cmd":"identity_import","args":{"path":")" + (work / "far.p12").string() + R"(","password":"secret"}})",
         R"({"cmd":"identity_create","args":{"name":"Ada","organisation":"","email":""}})",
         R"({"cmd":"prune_tab_files"})"},
        env);
    ASSERT_EQ(run.exit_code, 0) << run.errors;
    ASSERT_EQ(run.lines.size(), 6u) << run.errors;
    // The clock runs on from the faked instant: a minute covers the run.
    const auto near_now = [&](std::int64_t seconds) { return seconds >= c.seconds && seconds < c.seconds + 60; };

    const std::string xmd = json::read_value(run.lines[0]).value()["ok"]["data"].get<std::string>();
    EXPECT_TRUE(near_now(number_after(xmd, "created_at") / 1000)) << xmd.substr(0, 300);
    EXPECT_EQ(run.lines[1], R"({"ok":null})");
    EXPECT_TRUE(near_now(number_after(run.lines[2], "added_at"))) << run.lines[2];
    if (c.far_cert_valid) {
      EXPECT_TRUE(run.lines[3].starts_with(R"({"ok":)")) << run.lines[3];
    } else {
      EXPECT_EQ(run.lines[3], R"({"error":"This certificate has expired or isn't valid yet."})");
    }
    // Ten years on, or the last second the certificate's time form holds.
    const std::int64_t expires = number_after(run.lines[4], "expires_at");
    EXPECT_TRUE(expires == std::min<std::int64_t>(253402300799, expires) &&
                (near_now(expires - 315360000) || expires == 253402300799))
        << run.lines[4].substr(0, 300);
    EXPECT_EQ(run.lines[5], R"({"ok":1})");
    EXPECT_FALSE(fs::exists(data / "tabs" / "old.json"));
    EXPECT_TRUE(fs::exists(data / "tabs" / "young.json"));
  }
}

}  // namespace
}  // namespace torvane
