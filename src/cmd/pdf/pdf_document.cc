#include "cmd/pdf/pdf_document.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>

#include <openssl/rand.h>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QUtil.hh>
#include <qpdf/RandomDataProvider.hh>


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

// The writer's output straight into one string, which grows by doubling: no chunk list to join.
class StringSink final : public Pipeline {
 public:
  explicit StringSink(std::string& out) : Pipeline("output", nullptr), out_(out) {}
  void write(unsigned char const* data, size_t length) override {
    out_.append(reinterpret_cast<const char*>(data), length);
  }
  void finish() override {}

 private:
  std::string& out_;
};

// The writer's output into a descriptor through one buffer, written out as it fills.
class DescriptorSink final : public Pipeline {
 public:
  explicit DescriptorSink(int fd) : Pipeline("output", nullptr), fd_(fd) { buffer_.reserve(kBufferSize); }
  void write(unsigned char const* data, size_t length) override {
    written_ += length;
    if (buffer_.size() + length > kBufferSize) flush();
    if (length >= kBufferSize) {
      put(reinterpret_cast<const char*>(data), length);
    } else {
      buffer_.append(reinterpret_cast<const char*>(data), length);
    }
  }
  void finish() override { flush(); }
  std::uint64_t written() const { return written_; }

 private:
  static constexpr std::size_t kBufferSize = 1 << 20;
  void flush() {
    put(buffer_.data(), buffer_.size());
    buffer_.clear();
  }
  void put(const char* data, std::size_t length) {
    while (length > 0) {
      const ssize_t done = ::write(fd_, data, length);
      if (done < 0 && errno == EINTR) continue;
      if (done < 0) throw PdfOutputError(Error::os(errno));
      if (done == 0) throw PdfOutputError(Error::text("failed to write whole buffer"));
      data += done;
      length -= static_cast<std::size_t>(done);
    }
  }
  int fd_;
  std::string buffer_;
  std::uint64_t written_ = 0;
};

// Where `object` went in what `writer` wrote.
std::uint64_t written_offset(QPDFWriter& writer, QPDFObjGen object) {
  const auto table = writer.getWrittenXRefTable();
  const auto entry = table.find(writer.getRenumberedObjGen(object));
  if (entry == table.end() || entry->second.getType() != 1) throw std::runtime_error("the signature object was not written");
  return static_cast<std::uint64_t>(entry->second.getOffset());
}

void set_up_writer(QPDFWriter& writer) {
  writer.setObjectStreamMode(qpdf_o_disable);
  writer.setCompressStreams(false);
  writer.setDecodeLevel(qpdf_dl_none);
}

}  // namespace

void load_pdf_document(QPDF& pdf, std::string_view bytes, const char* description) {
  pdf.setSuppressWarnings(true);
  pdf.processMemoryFile(description, bytes.data(), bytes.size());
}

void load_pdf_document(QPDF& pdf, std::FILE* file, const char* description) {
  pdf.setSuppressWarnings(true);
  pdf.processFile(description, file, true);
}

std::string save_pdf_document(QPDF& pdf, const std::function<void(QPDFWriter&)>& configure) {
  install_random_provider();
  std::string out;
  StringSink sink(out);
  QPDFWriter writer(pdf);
  writer.setOutputPipeline(&sink);
  set_up_writer(writer);
  if (configure) configure(writer);
  writer.write();
  return out;
}

SavedPdf save_pdf_document_locating(QPDF& pdf, QPDFObjGen object, std::size_t expected_size,
                                    const std::function<void(QPDFWriter&)>& configure) {
  install_random_provider();
  SavedPdf saved;
  saved.bytes.reserve(expected_size);
  StringSink sink(saved.bytes);
  QPDFWriter writer(pdf);
  writer.setOutputPipeline(&sink);
  set_up_writer(writer);
  if (configure) configure(writer);
  writer.write();
  saved.object_offset = static_cast<std::size_t>(written_offset(writer, object));
  return saved;
}

WrittenPdf save_pdf_document_to_fd(QPDF& pdf, QPDFObjGen object, int fd,
                                   const std::function<void(QPDFWriter&)>& configure) {
  install_random_provider();
  DescriptorSink sink(fd);
  QPDFWriter writer(pdf);
  writer.setOutputPipeline(&sink);
  set_up_writer(writer);
  if (configure) configure(writer);
  writer.write();
  sink.finish();
  return WrittenPdf{written_offset(writer, object), sink.written()};
}

Result<std::vector<QPDFObjectHandle>> pdf_pages(QPDF& pdf) {
  auto top = pdf.getRoot().getKey("/Pages");
  if (top.isDictionary()) {
    // Depth-first, each node's kids taken in order; a node is on `path` while its kids are.
    struct Level {
      std::vector<QPDFObjectHandle> kids;
      std::size_t next = 0;
      QPDFObjGen id;
    };
    std::vector<Level> path;
    std::set<QPDFObjGen> inner_nodes;
    auto enter = [&](QPDFObjectHandle node) -> Result<void> {
      if (path.size() == kPageTreeDepthLimit) return fail(std::string(kPageTreeTooDeepText));
      const QPDFObjGen id = node.getObjGen();
      // A direct node cannot lead back to itself; a shared or looping indirect one would make
      // qpdf walk it again on every path.
      if (node.isIndirect() && !inner_nodes.insert(id).second) return fail(std::string(kPageTreeLoopText));
      path.push_back(Level{node.getKey("/Kids").getArrayAsVector(), 0, id});
      return {};
    };
    auto is_inner = [](QPDFObjectHandle node) {
      return node.isDictionary() && node.getKey("/Kids").isArray() && !node.getKey("/Type").isNameAndEquals("/Page");
    };
    if (is_inner(top)) TV_TRY(enter(top));
    while (!path.empty()) {
      Level& level = path.back();
      if (level.next == level.kids.size()) {
        path.pop_back();
        continue;
      }
      auto kid = level.kids[level.next++];
      if (is_inner(kid)) TV_TRY(enter(kid));
    }
  }
  return pdf.getAllPages();
}

std::string pdf_error_text(const std::exception& error) {
  if (auto* qpdf_error = dynamic_cast<const QPDFExc*>(&error)) return qpdf_error->getMessageDetail();
  return error.what();
}

bool is_password_error(const std::exception& error) {
  auto* qpdf_error = dynamic_cast<const QPDFExc*>(&error);
  return qpdf_error != nullptr && qpdf_error->getErrorCode() == qpdf_e_password;
}

bool is_encrypted(QPDF& pdf) { return pdf.getTrailer().getKey("/Encrypt").isDictionary(); }

}  // namespace torvane
