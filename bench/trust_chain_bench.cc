// trust_check of a signed document whose signer chain is made of authorities that all bear one
// name, sent in the order that makes every link look through all the others, beside
// `openssl verify` on the same certificates. Also: a 3-certificate chain against the longest
// one accepted, and how long the agent's trust read waits while such checks run.
//
//   build/bench/trust_chain_bench [rounds]
//
// Chains of 10, 100 and 1,000 certificates; ours is the median of in-process calls, openssl's
// the median of whole runs of the program (its start-up included, about a millisecond here).
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_timing.h"
#include "cmd/trust/chain_status.h"
#include "cmd/trust/signed_commands.h"
#include "cmd/trust/trust_status.h"
#include "cmd/trust/trust_state.h"
#include "cmd/trust/trust_store.h"
#include "util/base64.h"

namespace {

using namespace torvane;

// Both the signing in make_ladder and the checks in trust_check_ms use this one text, so the
// signature is judged over the bytes it was made for.
const std::string kDocument = "# Build\n\n```sh {run=inline}\nmake all\nmake test\n```\n";

// Nothing in this file catches the exception, so a failed step ends the run instead of letting a
// half-built certificate be timed.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("OpenSSL step failed: ") + what);
}

// Copies share one EVP_PKEY, which is freed with the last of them. make_ladder relies on this when
// it hands a key on as the next issuer's key.
struct Key {
  std::shared_ptr<EVP_PKEY> pkey;
};

// Each call makes a fresh P-256 key. The authorities share one name, so their keys, and the
// identifiers derived from them, are what tie a certificate to its real issuer.
Key new_key() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  check(key != nullptr, "key");
  return {std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free)};
}

// One certificate in two forms: the OpenSSL object serves as issuer and for PEM output, the DER
// bytes go into the signed block and the trust store.
struct Cert {
  std::shared_ptr<X509> x509;
  std::string der;
};

// The context gives OpenSSL the two certificates that the value may refer to: "hash" is computed
// from the public key of `x`, and "keyid" is copied from the subject key identifier of `issuer`.
// The public key must therefore be set before this is called. X509_add_ext stores a copy, which is
// why the local extension is freed here.
void add_extension(X509* x, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, x, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  check(extension != nullptr && X509_add_ext(x, extension, -1) == 1, "extension");
  X509_EXTENSION_free(extension);
}

// A certificate named `name` for `key`, issued by `issuer` (itself when null) with its key.
// Key identifiers are added so that openssl can tell same-name issuers apart.
Cert make_cert(const std::string& name, const Key& key, const Cert* issuer, const Key& issuer_key,
               bool authority, long serial) {
  X509* x = X509_new();
  check(X509_set_version(x, X509_VERSION_3) == 1, "version");
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  X509_NAME* subject = X509_NAME_new();
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  // Both setters copy the name, so `subject` can be freed right after them. With no issuer the
  // certificate's own subject is used, which makes it self-issued.
  X509_set_subject_name(x, subject);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer->x509.get()) : subject);
  X509_NAME_free(subject);
  // This string has a two-digit year (1 January 2020) and the next a four-digit one (31 December
  // 2049); ASN1_TIME_set_string takes either form.
  ASN1_TIME_set_string(X509_getm_notBefore(x), "200101000000Z");
  ASN1_TIME_set_string(X509_getm_notAfter(x), "20491231235959Z");
  check(X509_set_pubkey(x, key.pkey.get()) == 1, "public key");
  X509* issuer_x509 = issuer ? issuer->x509.get() : x;
  // The subject key identifier must go in first: for the root, `issuer_x509` is `x` itself, and
  // the authority key identifier on the next line is read from it.
  add_extension(x, issuer_x509, NID_subject_key_identifier, "hash");
  add_extension(x, issuer_x509, NID_authority_key_identifier, "keyid:always");
  if (authority) {
    add_extension(x, issuer_x509, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(x, issuer_x509, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(x, issuer_x509, NID_key_usage, "critical,digitalSignature");
  }
  // Signing comes after the names, dates, key and extensions because the signature covers them
  // all; a later change to any would invalidate it. X509_sign returns the signature's length,
  // hence the test for more than zero.
  check(X509_sign(x, issuer_key.pkey.get(), EVP_sha256()) > 0, "sign");
  // A null pointer makes i2d_X509 allocate the buffer itself, so it is released with OPENSSL_free
  // once its bytes are copied into the Cert.
  unsigned char* der = nullptr;
  const int length = i2d_X509(x, &der);
  check(length > 0, "der");
  Cert cert{std::shared_ptr<X509>(x, X509_free), std::string(reinterpret_cast<char*>(der), length)};
  OPENSSL_free(der);
  return cert;
}

std::string sign_with(EVP_PKEY* key, std::string_view payload) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  check(EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key) == 1, "sign init");
  std::size_t length = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(payload.data());
  // With no output buffer this call only reports the largest size a signature can have. An ECDSA
  // signature in DER varies in length (at most 72 bytes for P-256, often 70 or 71), so the string
  // is cut to the length that the second call reports.
  check(EVP_DigestSign(context, nullptr, &length, data, payload.size()) == 1, "sign size");
  std::string out(length, '\0');
  check(EVP_DigestSign(context, reinterpret_cast<unsigned char*>(out.data()), &length, data,
                       payload.size()) == 1,
        "sign");
  out.resize(length);
  EVP_MD_CTX_free(context);
  return out;
}

// Lets make_signed_commands sign with a key held in memory. The key is borrowed, not owned, so the
// Key it came from must outlive this object; the chain is a copy of its own.
class BlockSigner : public CommandsSigner {
 public:
  BlockSigner(EVP_PKEY* key, std::vector<std::string> chain) : key_(key), chain_(std::move(chain)) {}
  Result<std::vector<std::string>> chain_der() const override { return chain_; }
  Result<std::string> sign(std::string_view payload) const override { return sign_with(key_, payload); }

 private:
  EVP_PKEY* key_;
  std::vector<std::string> chain_;
};

// A root named "Same CA" (trusted, not sent), `size - 1` authorities of that name each issued
// by the next, and a signer issued by the first; the chain is the signer, then the
// authorities from the top down.
struct Ladder {
  Cert root;
  Cert signer;
  std::vector<Cert> rungs;  // rungs[0] issued the signer
  Key signer_key;
  SignedCommands block;
};

// `size` counts the certificates sent, signer included and root left out, and must be at least 1
// because `size - 1` is unsigned. For size 3 the root issues rungs[1], that issues rungs[0], and
// that issues the signer; the chain sent is signer, rungs[1], rungs[0].
Ladder make_ladder(std::size_t size) {
  Ladder ladder;
  const Key root_key = new_key();
  ladder.root = make_cert("Same CA", root_key, nullptr, root_key, true, 1);
  std::vector<Key> keys(size - 1);
  // Sized before the loop because `issuer` points into this vector, and growing it later could
  // move the elements.
  ladder.rungs.resize(size - 1);
  const Cert* issuer = &ladder.root;
  Key issuer_key = root_key;
  // Testing before decrementing lets an unsigned index run from size - 2 down to 0. Serials are i
  // + 2, after the root's 1: for size 1,000 they run from 1,000 down to 2, clear of the signer's
  // 1000000.
  for (std::size_t i = size - 1; i-- > 0;) {
    keys[i] = new_key();
    ladder.rungs[i] = make_cert("Same CA", keys[i], issuer, issuer_key, true, static_cast<long>(i) + 2);
    issuer = &ladder.rungs[i];
    issuer_key = keys[i];
  }
  ladder.signer_key = new_key();
  ladder.signer = make_cert("Bench Signer", ladder.signer_key, issuer, issuer_key, false, 1000000);
  std::vector<std::string> chain{ladder.signer.der};
  // The signer's issuer, rungs[0], ends up last, so a search from the front that goes by name
  // meets all the wrong authorities before the right one.
  for (std::size_t i = ladder.rungs.size(); i-- > 0;) chain.push_back(ladder.rungs[i].der);
  BlockSigner signer(ladder.signer_key.pkey.get(), chain);
  ladder.block =
      deserialize_signed_commands(make_signed_commands(signer, kDocument, std::string(64, '0')).value())
          .value();
  return ladder;
}

void write_pem(const std::filesystem::path& path, const std::vector<const Cert*>& certs) {
  FILE* file = std::fopen(path.c_str(), "w");
  check(file != nullptr, "pem file");
  for (const Cert* cert : certs) PEM_write_X509(file, cert->x509.get());
  std::fclose(file);
}

using bench::median;
using bench::time_ms;

// One whole run of `openssl verify`, its output dropped.
double openssl_verify_ms(const std::filesystem::path& dir) {
  // The child inherits whatever stdout still has buffered, and freopen flushes it there, so
  // without this flush rows already printed could appear twice when output goes to a file or pipe.
  std::fflush(stdout);
  return time_ms([&] {
    const pid_t child = fork();
    if (child == 0) {
      std::freopen("/dev/null", "w", stdout);
      std::freopen("/dev/null", "w", stderr);
      const std::string root = (dir / "root.pem").string();
      const std::string untrusted = (dir / "untrusted.pem").string();
      const std::string leaf = (dir / "signer.pem").string();
      execlp("openssl", "openssl", "verify", "-CAfile", root.c_str(), "-untrusted",
             untrusted.c_str(), leaf.c_str(), static_cast<char*>(nullptr));
      // Reached only when execlp fails. _exit leaves without running the parent's exit handlers or
      // flushing its copied buffers.
      _exit(127);
    }
    int status = 0;
    // Waiting inside the timed lambda makes the sample span fork, program start-up and
    // verification up to the child's exit.
    waitpid(child, &status, 0);
  });
}

// Appends to a snapshot of the store and saves the result, so roots trusted earlier stay trusted.
// main depends on this when it adds the roots of two ladders in a row.
void trust_root(TrustState& trust, const Cert& root) {
  TrustStore store = snapshot_trust_store(trust);
  const Certificate certificate = decode_certificate_der(root.der).value();
  store.trusted_certs.push_back(
      TrustedCert{"Same CA", certificate_key_id(certificate), base64_encode(root.der), true, 0});
  check(save_trust_store(trust, store).has_value(), "trust store");
}

double trust_check_ms(TrustState& trust, const SignedCommands& block, int rounds, std::string* verdict = nullptr) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    times.push_back(time_ms([&] {
      // The verdict is the report's source if it has one, otherwise its reason, otherwise "?".
      // Later rounds overwrite it, so the caller sees the last.
      const RunnablesTrust report = runnables_trust_check(trust, kDocument, block, OwnCertificate{});
      if (verdict) *verdict = report.source.value_or(report.reason.value_or("?"));
    }));
  }
  return median(times);
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number reads as 0 and is raised to 1, so the medians have at least one
  // sample.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const std::filesystem::path data =
      std::filesystem::temp_directory_path() / ("torvane-trust-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(data);
  ::setenv("APPDATA", data.c_str(), 1);
  ::setenv("TORVANE_NO_KEYRING", "1", 1);
  // The store lies inside the scratch folder, whose name holds the process id, so concurrent runs
  // stay apart and the removal at the end takes it away.
  TrustState trust{DataFolder(data / "torvane")};

  std::printf("trust_check on same-name chains in the worst order, beside openssl verify\n");
  std::printf("%-12s %12s %14s %8s  %s\n", "certificates", "ours ms", "openssl ms", "ratio", "our verdict");
  const std::size_t sizes[] = {10, 100, 1000};
  for (std::size_t size : sizes) {
    Ladder ladder = make_ladder(size);
    forget_trust_store(trust);
    trust_root(trust, ladder.root);
    std::string verdict;
    const double ours = trust_check_ms(trust, ladder.block, rounds, &verdict);
    const std::filesystem::path dir = data / std::to_string(size);
    std::filesystem::create_directories(dir);
    write_pem(dir / "root.pem", {&ladder.root});
    write_pem(dir / "signer.pem", {&ladder.signer});
    std::vector<const Cert*> untrusted;
    // Same order as in the signed block, from the top authority down to rungs[0], so openssl is
    // given the certificates as our check is.
    for (std::size_t i = ladder.rungs.size(); i-- > 0;) untrusted.push_back(&ladder.rungs[i]);
    write_pem(dir / "untrusted.pem", untrusted);
    std::vector<double> peer;
    for (int i = 0; i < rounds; ++i) peer.push_back(openssl_verify_ms(dir));
    const double theirs = median(peer);
    std::printf("%-12zu %12.3f %14.3f %8.2f  %s\n", size, ours, theirs, ours / theirs, verdict.c_str());
  }

  // The short chain beside the longest one judged.
  Ladder short_chain = make_ladder(3);
  Ladder longest = make_ladder(32);
  forget_trust_store(trust);
  // Both roots are trusted before either timing, so the two chains are judged against the same
  // store.
  trust_root(trust, short_chain.root);
  trust_root(trust, longest.root);
  const double short_ms = trust_check_ms(trust, short_chain.block, rounds * 5);
  std::string verdict;
  const double long_ms = trust_check_ms(trust, longest.block, rounds * 5, &verdict);
  std::printf("\n3 certificates %.3f ms, 32 in the worst order %.3f ms (%s): %.2fx\n", short_ms,
              long_ms, verdict.c_str(), long_ms / short_ms);

  // Where the time of the long chain goes: decoding each certificate, checking a signature,
  // and building and judging the chain once the certificates are decoded.
  {
    const std::string text = base64_encode(longest.rungs[0].der);
    const Certificate rung = decode_certificate(text).value();
    // rungs[0] issued the signer, so its key is the one that fits this signature. These
    // certificates and `certs` are decoded before the loop to keep decoding out of the other two
    // timings.
    const Certificate signer = decode_certificate_der(longest.signer.der).value();
    std::vector<Certificate> certs;
    for (const std::string& entry : longest.block.chain) certs.push_back(decode_certificate(entry).value());
    std::vector<double> decode, verify, chain;
    for (int i = 0; i < rounds * 5; ++i) {
      decode.push_back(time_ms([&] { (void)decode_certificate(text); }));
      verify.push_back(time_ms(
          [&] { (void)verify_with_certificate(rung, signer.tbs_der(), signer.signature_value()); }));
      chain.push_back(time_ms([&] { (void)chain_trust_status(certs, {}, 0); }));
    }
    std::printf("one certificate decoded %.3f ms, one signature checked %.3f ms, "
                "chain_trust_status of the 32 decoded %.3f ms\n",
                median(decode), median(verify), median(chain));
  }

  // The agent's trust read of a note (no signature) while other threads judge the longest chain.
  auto agent_read_ms = [&](int samples) {
    std::vector<double> times;
    for (int i = 0; i < samples; ++i) {
      times.push_back(time_ms([&] { runnables_trust_check(trust, kDocument, std::nullopt, OwnCertificate{}); }));
    }
    std::sort(times.begin(), times.end());
    // After sorting, the middle and last elements are the median and the maximum: times[100] and
    // times[199] for 200 samples.
    return std::pair{times[times.size() / 2], times.back()};
  };
  // Taken before the checker threads start, so it is the baseline for `busy`.
  const auto idle = agent_read_ms(200);
  std::atomic<bool> stop{false};
  std::vector<std::thread> checkers;
  for (int i = 0; i < 2; ++i) {
    // The threads use `stop`, `trust` and `longest` by reference, so they must be joined before
    // those go away.
    checkers.emplace_back([&] {
      while (!stop) runnables_trust_check(trust, kDocument, longest.block, OwnCertificate{});
    });
  }
  const auto busy = agent_read_ms(200);
  // A checker sees this only between checks, so each join can wait for the check in progress to
  // finish.
  stop = true;
  for (std::thread& checker : checkers) checker.join();
  std::printf("agent trust read: idle p50 %.3f ms max %.3f ms; beside two 32-certificate checks "
              "p50 %.3f ms max %.3f ms\n",
              idle.first, idle.second, busy.first, busy.second);

  std::filesystem::remove_all(data);
  return 0;
}
