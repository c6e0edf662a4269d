#include "cmd/pdf/pdf_document.h"

#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include <openssl/rand.h>
#include <qpdf/InputSource.hh>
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

// The writer's output into a descriptor through one buffer, written out as it fills. qpdf
// finishes its pipelines from destructors, so a failed write is kept, not thrown: the writes
// after it are dropped and the save reports it once the writer is done.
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
  const std::optional<Error>& failure() const { return failure_; }

 private:
  static constexpr std::size_t kBufferSize = 1 << 20;
  void flush() {
    put(buffer_.data(), buffer_.size());
    buffer_.clear();
  }
  void put(const char* data, std::size_t length) {
    while (length > 0 && !failure_) {
      const ssize_t done = ::write(fd_, data, length);
      if (done < 0 && errno == EINTR) continue;
      if (done < 0) failure_ = Error::os(errno);
      if (done == 0) failure_ = Error::text("failed to write whole buffer");
      if (done <= 0) return;
      data += done;
      length -= static_cast<std::size_t>(done);
    }
  }
  int fd_;
  std::string buffer_;
  std::uint64_t written_ = 0;
  std::optional<Error> failure_;
};

// Where `object` went in what `writer` wrote.
std::uint64_t written_offset(QPDFWriter& writer, QPDFObjGen object) {
  const auto table = writer.getWrittenXRefTable();
  const auto entry = table.find(writer.getRenumberedObjGen(object));
  if (entry == table.end() || entry->second.getType() != 1) throw std::runtime_error("the signature object was not written");
  return static_cast<std::uint64_t>(entry->second.getOffset());
}

// The first `limit` bytes of a file as qpdf reads them: through a block of our own, so its many
// small reads and seeks cost no system calls.
class FilePrefixSource final : public InputSource {
 public:
  FilePrefixSource(UserFile& file, std::uint64_t limit, const char* name)
      : file_(file), limit_(static_cast<qpdf_offset_t>(limit)), name_(name) {}

  qpdf_offset_t findAndSkipNextEOL() override {
    char ch = 0;
    while (read(&ch, 1) == 1) {
      if (ch != '\r' && ch != '\n') continue;
      const qpdf_offset_t eol = position_ - 1;
      while (read(&ch, 1) == 1) {
        if (ch != '\r' && ch != '\n') {
          unreadCh(ch);
          break;
        }
      }
      return eol;
    }
    return position_;
  }
  std::string const& getName() const override { return name_; }
  qpdf_offset_t tell() override { return position_; }
  void seek(qpdf_offset_t offset, int whence) override {
    qpdf_offset_t target = offset;
    if (whence == SEEK_END) target = limit_ + offset;
    else if (whence == SEEK_CUR) target = position_ + offset;
    if (target < 0) throw std::runtime_error("attempt to seek before the start of the file");
    position_ = target;
  }
  void rewind() override { position_ = 0; }
  size_t read(char* buffer, size_t length) override {
    last_offset = position_;
    std::size_t done = 0;
    while (done < length && position_ < limit_) {
      if (position_ < block_at_ || position_ >= block_at_ + static_cast<qpdf_offset_t>(block_.size())) fill(position_);
      if (block_.empty()) break;
      const auto from = static_cast<std::size_t>(position_ - block_at_);
      const std::size_t take = std::min({length - done, block_.size() - from, static_cast<std::size_t>(limit_ - position_)});
      std::memcpy(buffer + done, block_.data() + from, take);
      done += take;
      position_ += static_cast<qpdf_offset_t>(take);
    }
    return done;
  }
  void unreadCh(char) override {
    if (position_ > 0) --position_;
  }
 private:
  static constexpr std::size_t kBlock = 64 * 1024;
  void fill(qpdf_offset_t at) {
    block_.resize(kBlock);
    auto got = file_.read_at(static_cast<std::uint64_t>(at), block_.data(), kBlock);
    if (!got) {
      block_.clear();
      throw std::runtime_error(got.error().message);
    }
    block_.resize(*got);
    block_at_ = at;
  }

  UserFile& file_;
  qpdf_offset_t limit_;
  qpdf_offset_t position_ = 0;
  std::string block_;
  qpdf_offset_t block_at_ = 0;
  std::string name_;
};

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

void load_pdf_document(QPDF& pdf, UserFile& file, std::uint64_t limit, const char* description) {
  pdf.setSuppressWarnings(true);
  pdf.processInputSource(std::make_shared<FilePrefixSource>(file, limit, description));
}

namespace {

// Saves `pdf` into `sink` with the writer set up as every save is; `after` sees the writer once
// it has written.
void write_pdf(QPDF& pdf, Pipeline& sink, const std::function<void(QPDFWriter&)>& configure,
               const std::function<void(QPDFWriter&)>& after = {}) {
  install_random_provider();
  QPDFWriter writer(pdf);
  writer.setOutputPipeline(&sink);
  set_up_writer(writer);
  if (configure) configure(writer);
  writer.write();
  if (after) after(writer);
}

}  // namespace

std::string save_pdf_document(QPDF& pdf, const std::function<void(QPDFWriter&)>& configure) {
  std::string out;
  StringSink sink(out);
  write_pdf(pdf, sink, configure);
  return out;
}

SavedPdf save_pdf_document_locating(QPDF& pdf, QPDFObjGen object, std::size_t expected_size,
                                    const std::function<void(QPDFWriter&)>& configure) {
  SavedPdf saved;
  saved.bytes.reserve(expected_size);
  StringSink sink(saved.bytes);
  write_pdf(pdf, sink, configure, [&](QPDFWriter& writer) {
    saved.object_offset = static_cast<std::size_t>(written_offset(writer, object));
  });
  return saved;
}

WrittenPdf save_pdf_document_to_fd(QPDF& pdf, QPDFObjGen object, int fd,
                                   const std::function<void(QPDFWriter&)>& configure) {
  DescriptorSink sink(fd);
  WrittenPdf written;
  write_pdf(pdf, sink, configure, [&](QPDFWriter& writer) { written.object_offset = written_offset(writer, object); });
  sink.finish();
  if (sink.failure()) throw PdfOutputError(*sink.failure());
  written.size = sink.written();
  return written;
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
