#include "cmd/pdf/pdf_document.h"

#include <mutex>

#include <openssl/rand.h>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QUtil.hh>
#include <qpdf/RandomDataProvider.hh>

#include "cmd/files/binary_reads.h"
#include "cmd/files/text_files.h"

namespace torvane {
namespace {

// qpdf's salts, keys and IVs come from OpenSSL's generator, as every other secret does.
class OpenSslRandom final : public RandomDataProvider {
 public:
  void provideRandomData(unsigned char* data, size_t length) override {
    if (RAND_bytes(data, static_cast<int>(length)) != 1) throw std::runtime_error("random bytes unavailable");
  }
};

void install_random_provider() {
  static OpenSslRandom provider;
  static std::once_flag once;
  std::call_once(once, [] { QUtil::setRandomDataProvider(&provider); });
}

}  // namespace

void load_pdf_document(QPDF& pdf, std::string_view bytes, const char* description) {
  pdf.setSuppressWarnings(true);
  pdf.processMemoryFile(description, bytes.data(), bytes.size());
}

std::string save_pdf_document(QPDF& pdf, const std::function<void(QPDFWriter&)>& configure) {
  install_random_provider();
  QPDFWriter writer(pdf);
  writer.setOutputMemory();
  writer.setObjectStreamMode(qpdf_o_disable);
  writer.setCompressStreams(false);
  writer.setDecodeLevel(qpdf_dl_none);
  if (configure) configure(writer);
  writer.write();
  auto buffer = writer.getBufferSharedPointer();
  return std::string(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
}

std::string pdf_error_text(const std::exception& error) {
  if (auto* qpdf_error = dynamic_cast<const QPDFExc*>(&error)) return qpdf_error->getMessageDetail();
  return error.what();
}

bool is_password_error(const std::exception& error) {
  auto* qpdf_error = dynamic_cast<const QPDFExc*>(&error);
  return qpdf_error != nullptr && qpdf_error->getErrorCode() == qpdf_e_password;
}

Result<std::string> read_pdf_source(const std::filesystem::path& path) {
  auto file = TV_TRY(UserFile::open(path));
  if (file.size() > kPdfSizeLimit) return fail("PDF is too large to open");
  // One byte past the limit tells a file that grew after it was measured.
  auto bytes = TV_TRY(file.read(kPdfSizeLimit + 1));
  if (bytes.size() > kPdfSizeLimit) return fail("PDF is too large to open");
  return bytes;
}

bool is_encrypted(QPDF& pdf) { return pdf.getTrailer().getKey("/Encrypt").isDictionary(); }

}  // namespace torvane
