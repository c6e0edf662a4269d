// A block made here is checked by the openssl command line alone: the public key comes from the
// block's own certificate and the signed bytes are the payload rebuilt from its digest and
// document hash.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "lib/x509/cert_fixtures.h"
#include "cmd/trust/signed_commands.h"
#include "support/temp_dir.h"
#include "util/base64.h"

namespace torvane {
namespace {

// Signs with a borrowed key and presents a chain of one certificate. The key pointer is not owned,
// so the testing::Pkey behind it must outlive the signer.
class KeySigner : public CommandsSigner {
 public:
  KeySigner(EVP_PKEY* key, std::string cert_der) : key_(key), cert_der_(std::move(cert_der)) {}
  Result<std::vector<std::string>> chain_der() const override {
    return std::vector<std::string>{cert_der_};
  }
  Result<std::string> sign(std::string_view payload) const override {
    return testing::sign(key_, payload);
  }

 private:
  EVP_PKEY* key_;
  std::string cert_der_;
};

// std::system gives a wait status, not an exit code, and WEXITSTATUS has meaning only after a
// normal exit. Anything else becomes -1, so a killed shell is not mistaken for success.
int run(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SignedCommandsOpenssl, BlockSignatureVerifiesWithTheCommandLine) {
  testing::Pkey p256 = testing::ec_key();
  testing::Pkey rsa = testing::rsa_key(2048);
  const std::string content = "```bash {run=inline}\nls\n```\n";
  const std::string hash = document_hash("T", content, {}, {}, {}, {});

  // openssl takes the signature scheme from the public key, so the EC and the RSA block pass
  // through the same commands.
  for (EVP_PKEY* key : {p256.get(), rsa.get()}) {
    testing::TempDir dir;
    KeySigner signer(key, testing::self_signed_der(key));
    SignedCommands block =
        deserialize_signed_commands(make_signed_commands(signer, content, hash).value()).value();

    const std::string payload = commands_signature_payload(block.digest, block.document);
    testing::write_file(dir / "cert.der", base64_decode(block.chain.at(0)).value());
    testing::write_file(dir / "sig.bin", base64_decode(block.signature).value());
    testing::write_file(dir / "payload.bin", payload);
    // Swaps the last character of the document hash for a 0 and keeps the length, so the refusal
    // below rests on the value of one signed byte.
    testing::write_file(dir / "other.bin", payload.substr(0, payload.size() - 1) + "0");
    const std::string in = dir.path().string() + "/";
    ASSERT_EQ(
        run("openssl x509 -inform DER -in " + in + "cert.der -pubkey -noout > " + in + "pub.pem"),
        0);
    const std::string verify =
        "openssl dgst -sha256 -verify " + in + "pub.pem -signature " + in + "sig.bin ";
    EXPECT_EQ(run(verify + in + "payload.bin > " + in + "out.txt 2>&1"), 0);
    // The exit code and the printed verdict must agree; stderr goes to the same file, so a stray
    // warning would fail this comparison too.
    EXPECT_EQ(testing::read_file(dir / "out.txt"), "Verified OK\n");
    EXPECT_NE(run(verify + in + "other.bin > /dev/null 2>&1"), 0);
  }
}

}  // namespace
}  // namespace torvane
