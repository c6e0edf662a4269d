#include "cmd/pdf/pdf_document.h"

#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <charconv>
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

#include "cmd/pdf/pdf_dictionary_scan.h"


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

// Where the writer's output goes, and what lets its end be read back and written over once the
// writer is done.
class OutputSink : public Pipeline {
 public:
  OutputSink() : Pipeline("output", nullptr) {}
  virtual std::uint64_t written() const = 0;
  // The output from `from` to its end.
  virtual std::string written_from(std::uint64_t from) = 0;
  // The output from `from` on replaced by `bytes`.
  virtual void rewrite_from(std::uint64_t from, std::string_view bytes) = 0;
  virtual bool failed() const { return false; }
};

// The writer's output straight into one string, which grows by doubling: no chunk list to join.
class StringSink final : public OutputSink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  void write(unsigned char const* data, size_t length) override {
    out_.append(reinterpret_cast<const char*>(data), length);
  }
  void finish() override {}
  std::uint64_t written() const override { return out_.size(); }
  std::string written_from(std::uint64_t from) override { return out_.substr(static_cast<std::size_t>(from)); }
  void rewrite_from(std::uint64_t from, std::string_view bytes) override {
    out_.resize(static_cast<std::size_t>(from));
    out_.append(bytes);
  }

 private:
  std::string& out_;
};

// The writer's output into a descriptor through one buffer, written out as it fills. qpdf
// finishes its pipelines from destructors, so a failed write is kept, not thrown: the writes
// after it are dropped and the save reports it once the writer is done.
class DescriptorSink final : public OutputSink {
 public:
  explicit DescriptorSink(int fd) : fd_(fd), start_(::lseek(fd, 0, SEEK_CUR)) { buffer_.reserve(kBufferSize); }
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
  std::uint64_t written() const override { return written_; }
  const std::optional<Error>& failure() const { return failure_; }
  bool failed() const override { return failure_.has_value(); }

  // After a failed write these answer nothing and do nothing: the save reports that failure.
  std::string written_from(std::uint64_t from) override {
    flush();
    std::string out(static_cast<std::size_t>(written_ - std::min(from, written_)), '\0');
    std::size_t got = 0;
    while (got < out.size() && seekable()) {
      const ssize_t done = ::pread(fd_, out.data() + got, out.size() - got, at(from + got));
      if (done < 0 && errno == EINTR) continue;
      if (done < 0) failure_ = Error::os(errno);
      if (done == 0) failure_ = Error::os(EIO);  // the file is shorter than what was written
      if (done <= 0) break;
      got += static_cast<std::size_t>(done);
    }
    out.resize(got);
    return out;
  }
  void rewrite_from(std::uint64_t from, std::string_view bytes) override {
    flush();
    if (!seekable()) return;
    if (::lseek(fd_, at(from), SEEK_SET) < 0) failure_ = Error::os(errno);
    put(bytes.data(), bytes.size());
    if (!failure_ && ::ftruncate(fd_, at(from + bytes.size())) != 0) failure_ = Error::os(errno);
    if (!failure_) written_ = from + bytes.size();
  }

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
  bool seekable() {
    if (start_ < 0 && !failure_) failure_ = Error::os(ESPIPE);
    return !failure_;
  }
  off_t at(std::uint64_t offset) const { return start_ + static_cast<off_t>(offset); }

  int fd_;
  off_t start_;  // where the output begins in the file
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

// qpdf keeps the dictionary of the newest cross-reference section as the trailer.
bool loaded_with_xref_stream(QPDF& pdf) { return pdf.getTrailer().getKey("/Type").isNameAndEquals("/XRef"); }

[[noreturn]] void unexpected_written_table() {
  throw std::runtime_error("the written cross-reference table is not as expected");
}

void skip_blanks(std::string_view text, std::size_t& pos) {
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\r' || text[pos] == '\n')) ++pos;
}

std::uint64_t read_number(std::string_view text, std::size_t& pos) {
  skip_blanks(text, pos);
  std::uint64_t value = 0;
  const auto [end, failure] = std::from_chars(text.data() + pos, text.data() + text.size(), value);
  if (failure != std::errc()) unexpected_written_table();
  pos = static_cast<std::size_t>(end - text.data());
  return value;
}

// Where the written table begins, read from the file's last bytes ("startxref", offset, "%%EOF").
std::uint64_t written_table_offset(std::string_view file_end) {
  std::size_t pos = file_end.rfind("startxref");
  if (pos == std::string_view::npos) unexpected_written_table();
  pos += 9;
  return read_number(file_end, pos);
}

std::uint64_t bytes_for(std::uint64_t value) {
  std::uint64_t bytes = 1;
  while (bytes < 8 && (value >> (8 * bytes)) != 0) ++bytes;
  return bytes;
}

// The classic section that qpdf wrote at `at` ("xref", one subsection from object 0, the trailer)
// as a cross-reference stream in the same place: the same entries and trailer entries, and one
// more entry for the stream itself. Unfiltered, as every stream of the save is.
std::string xref_stream_section(std::string_view table, std::uint64_t at) {
  if (!table.starts_with("xref")) unexpected_written_table();
  std::size_t pos = 4;
  if (read_number(table, pos) != 0) unexpected_written_table();
  const std::uint64_t count = read_number(table, pos);
  skip_blanks(table, pos);
  if (count > (table.size() - pos) / 20) unexpected_written_table();
  struct Entry {
    std::uint64_t type, field, generation;
  };
  std::vector<Entry> entries;
  entries.reserve(static_cast<std::size_t>(count) + 1);
  for (std::uint64_t i = 0; i < count; ++i, pos += 20) {
    // "oooooooooo ggggg n" and a two-byte end of line.
    std::size_t field_at = pos, generation_at = pos + 11;
    const std::uint64_t field = read_number(table, field_at), generation = read_number(table, generation_at);
    const char kind = table[pos + 17];
    if (field_at != pos + 10 || generation_at != pos + 16 || (kind != 'n' && kind != 'f')) unexpected_written_table();
    entries.push_back({kind == 'n' ? 1u : 0u, field, generation});
  }
  entries.push_back({1, at, 0});
  const std::size_t dictionary_at = table.find("trailer", pos);
  const std::size_t dictionary_end = table.rfind("startxref");
  if (dictionary_at != pos || dictionary_end == std::string_view::npos || dictionary_end < pos) unexpected_written_table();

  // The trailer's entries as written, references already renumbered: copied as they are.
  const std::string_view trailer = table.substr(dictionary_at + 7, dictionary_end - dictionary_at - 7);
  std::vector<DictionaryEntry> trailer_entries;
  if (scan_dictionary(trailer, 0, trailer_entries)) unexpected_written_table();

  std::uint64_t field_bytes = 1, generation_bytes = 1;
  for (const auto& entry : entries) {
    field_bytes = std::max(field_bytes, bytes_for(entry.field));
    generation_bytes = std::max(generation_bytes, bytes_for(entry.generation));
  }
  std::string data;
  data.reserve(entries.size() * (1 + field_bytes + generation_bytes));
  auto put = [&](std::uint64_t value, std::uint64_t bytes) {
    for (std::uint64_t shift = 8 * bytes; shift > 0; shift -= 8) data.push_back(static_cast<char>((value >> (shift - 8)) & 0xff));
  };
  for (const auto& entry : entries) {
    put(entry.type, 1);
    put(entry.field, field_bytes);
    put(entry.generation, generation_bytes);
  }

  std::string dictionary = "<< /Type /XRef /Size " + std::to_string(entries.size()) + " /W [ 1 " +
                           std::to_string(field_bytes) + " " + std::to_string(generation_bytes) + " ]";
  for (const auto& entry : trailer_entries) {
    if (entry.key == "/Size") continue;
    dictionary += ' ';
    dictionary += entry.key;
    dictionary += ' ';
    dictionary += trailer.substr(entry.value_begin, entry.value_end - entry.value_begin);
  }
  dictionary += " /Length " + std::to_string(data.size()) + " >>";
  return std::to_string(count) + " 0 obj\n" + dictionary + "\nstream\n" + data +
         "\nendstream\nendobj\nstartxref\n" + std::to_string(at) + "\n%%EOF\n";
}

// qpdf writes a cross-reference stream only beside object streams, so a file that keeps one is
// written with a table, which is then replaced by the stream. Everything before it stays put.
void replace_table_with_stream(OutputSink& sink) {
  const std::uint64_t size = sink.written();
  const std::string file_end = sink.written_from(size - std::min<std::uint64_t>(size, 64));
  if (sink.failed()) return;
  const std::uint64_t at = written_table_offset(file_end);
  if (at >= size) unexpected_written_table();
  const std::string table = sink.written_from(at);
  if (sink.failed()) return;
  sink.rewrite_from(at, xref_stream_section(table, at));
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

void load_pdf_document(QPDF& pdf, UserFile& file, std::uint64_t limit, const char* description) {
  pdf.setSuppressWarnings(true);
  pdf.processInputSource(std::make_shared<FilePrefixSource>(file, limit, description));
}

namespace {

// Saves `pdf` into `sink` with the writer set up as every save is; `after` sees the writer once
// it has written.
void write_pdf(QPDF& pdf, OutputSink& sink, const std::function<void(QPDFWriter&)>& configure,
               const std::function<void(QPDFWriter&)>& after = {}) {
  install_random_provider();
  const bool xref_stream = loaded_with_xref_stream(pdf);
  QPDFWriter writer(pdf);
  writer.setOutputPipeline(&sink);
  set_up_writer(writer);
  // Cross-reference streams came with PDF 1.5; qpdf raises the version only for what it writes.
  if (xref_stream) writer.setMinimumPDFVersion("1.5");
  if (configure) configure(writer);
  writer.write();
  if (xref_stream) replace_table_with_stream(sink);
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
