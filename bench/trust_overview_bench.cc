// trust_overview with 5,000 trusted certificates beside python3-cryptography decoding the same
// certificates with a fingerprint and their expiry. Python's fingerprint is the SHA-256 of the
// whole certificate: Debian's cryptography reaches the subjectPublicKeyInfo only by decoding the
// key through OpenSSL (about 0.7 ms a certificate), which would measure that decoder instead.
//
//   build/bench/trust_overview_bench [certificates, default 5000] [rounds, default 7]
//
// Both sides start from trust.json on disk: ours is trust_overview on a store forgotten before
// each round (so the file is read and parsed again), and once more with the store loaded;
// python's script reads the same file with json.load, decodes each certificate and writes the
// same rows with json.dumps. Python times itself inside its script, so its start-up is not
// counted. Each figure is the median of the rounds, in wall milliseconds.
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "cmd/trust/trust_state.h"
#include "cmd/trust/trust_store.h"
#include "cmd/trust/trusted_certs.h"
#include "lib/x509/certificate.h"
#include "util/base64.h"

namespace {

using namespace torvane;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("OpenSSL step failed: ") + what);
}

// A self-signed certificate with a key of its own, as a user's trusted signers are: a name,
// a validity ending on a day of its own, key usage and, for every tenth, the right to issue.
std::string make_cert_der(std::size_t i) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  check(key != nullptr, "key");
  X509* x = X509_new();
  check(X509_set_version(x, X509_VERSION_3) == 1, "version");
  ASN1_INTEGER_set(X509_get_serialNumber(x), static_cast<long>(i) + 1);
  X509_NAME* name = X509_NAME_new();
  const std::string common_name = "Signer " + std::to_string(i);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Bench Org"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  X509_set_subject_name(x, name);
  X509_set_issuer_name(x, name);
  X509_NAME_free(name);
  ASN1_TIME_set_string(X509_getm_notBefore(x), "20200101000000Z");
  char not_after[32];
  std::snprintf(not_after, sizeof not_after, "20%02zu%02zu%02zu120000Z", 30 + i % 20, 1 + i % 12, 1 + i % 28);
  ASN1_TIME_set_string(X509_getm_notAfter(x), not_after);
  check(X509_set_pubkey(x, key) == 1, "public key");
  X509_EXTENSION* usage = X509V3_EXT_conf_nid(nullptr, nullptr, NID_key_usage,
                                              i % 10 == 0 ? "critical,keyCertSign,digitalSignature" : "critical,digitalSignature");
  check(usage != nullptr && X509_add_ext(x, usage, -1) == 1, "key usage");
  X509_EXTENSION_free(usage);
  if (i % 10 == 0) {
    X509_EXTENSION* basic = X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, "critical,CA:TRUE");
    check(basic != nullptr && X509_add_ext(x, basic, -1) == 1, "basic constraints");
    X509_EXTENSION_free(basic);
  }
  check(X509_sign(x, key, EVP_sha256()) > 0, "sign");
  unsigned char* der = nullptr;
  const int length = i2d_X509(x, &der);
  check(length > 0, "der");
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

using bench::median;
using bench::time_ms;

// Debian's python3 (the one python3-cryptography is installed for) when present.
std::string python_program() { return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

// The peer's median in milliseconds, and its rows' count, from "ms rows version".
bool python_times(const std::filesystem::path& folder, const std::filesystem::path& trust_file, int rounds,
                  double& ms, std::size_t& rows, std::string& version) {
  const std::string script =
      "import base64,json,sys,time\n"
      "import cryptography\n"
      "from cryptography import x509\n"
      "from cryptography.hazmat.primitives import hashes\n"
      "def overview(path):\n"
      "  store=json.load(open(path,'rb'))\n"
      "  out=[]\n"
      "  for e in store['trusted_certs']:\n"
      "    c=x509.load_der_x509_certificate(base64.b64decode(e['cert']))\n"
      "    h=c.fingerprint(hashes.SHA256()).hex()\n"
      "    fp=':'.join(h[i:i+4] for i in range(0,32,4))\n"
      "    out.append({'name':e['name'],'key_id':e['key_id'],'fingerprint':fp,'ca':e['ca'],\n"
      "                'expires_at':int(c.not_valid_after.timestamp()) if hasattr(c,'not_valid_after') else 0,\n"
      "                'added_at':e['added_at']})\n"
      "  return json.dumps({'trusted_certs':out,'trusted_document_count':len(store['trusted_digests'])},separators=(',',':')),len(out)\n"
      "times=[]\n"
      "for _ in range(int(sys.argv[2])):\n"
      "  t=time.perf_counter(); text,n=overview(sys.argv[1]); times.append(time.perf_counter()-t)\n"
      "times.sort()\n"
      "print(times[len(times)//2]*1e3,n,cryptography.__version__)\n";
  const std::filesystem::path script_path = folder / "overview.py";
  std::ofstream(script_path) << script;
  const std::string command = python_program() + " -W ignore " + script_path.string() + " " + trust_file.string() +
                              " " + std::to_string(rounds);
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return false;
  char buffer[256] = {};
  const bool got = std::fgets(buffer, sizeof buffer, pipe) != nullptr;
  const bool ok = ::pclose(pipe) == 0 && got;
  char found_version[64] = {};
  if (!ok || std::sscanf(buffer, "%lf %zu %63s", &ms, &rows, found_version) != 3) return false;
  version = found_version;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t count = argc > 1 ? static_cast<std::size_t>(std::max(1, std::atoi(argv[1]))) : 5000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  const std::filesystem::path data =
      std::filesystem::temp_directory_path() / ("torvane-trust-overview-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(data);
  ::setenv("TORVANE_NO_KEYRING", "1", 1);
  TrustState trust{DataFolder(data / "torvane")};

  TrustStore store = snapshot_trust_store(trust);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string der = make_cert_der(i);
    const Certificate certificate = decode_certificate_der(der).value();
    store.trusted_certs.push_back(TrustedCert{"Signer " + std::to_string(i), certificate_key_id(certificate),
                                              base64_encode(der), certificate_can_issue(certificate),
                                              1700000000 + i});
  }
  check(save_trust_store(trust, store).has_value(), "trust store");

  std::vector<double> cold, warm;
  std::size_t length = 0;
  for (int i = 0; i < rounds; ++i) {
    forget_trust_store(trust);
    cold.push_back(time_ms([&] { length = trust_overview(trust).size(); }));
    warm.push_back(time_ms([&] { length = trust_overview(trust).size(); }));
  }
  double peer = 0;
  std::size_t peer_rows = 0;
  std::string version;
  if (!python_times(data, trust.slot.folder.path() / kTrustFileName, rounds, peer, peer_rows, version) ||
      peer_rows != count) {
    std::fprintf(stderr, "%s with cryptography failed on the store\n", python_program().c_str());
    std::filesystem::remove_all(data);
    return 1;
  }
  std::printf("trust_overview of %zu certificates (%zu bytes) beside %s cryptography %s, median of %d\n", count,
              length, python_program().c_str(), version.c_str(), rounds);
  std::printf("%-34s %10s %10s %7s %7s\n", "what", "ours ms", "peer ms", "ratio", "target");
  const auto row = [&](const char* what, double ours) {
    std::printf("%-34s %10.1f %10.1f %7.2f %7s%s\n", what, ours, peer, ours / peer, "<= 2",
                ours / peer <= 2.0 ? "" : "  MISSED");
  };
  row("trust_overview, file read", median(cold));
  row("trust_overview, store loaded", median(warm));
  std::filesystem::remove_all(data);
  return 0;
}
