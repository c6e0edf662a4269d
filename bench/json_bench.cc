// The JSON reader and writers beside their peers, on the same inputs in one run: a ~55 MB line
// holding one string (a long note with line breaks, quotes and non-ASCII text) and a ~53 MB line
// of structured records. Readers: read_node (the parse tree every record reader uses) and
// read_value (the generic value the driver decodes commands into) against RapidJSON's DOM parser
// and Python's json.loads; writers against json.dumps writing the same bytes. Each figure is the
// best of several runs in CPU time of the process (user and system, so page faults count; a
// machine busy with other work moves it far less than wall time). Python times itself the same
// way inside its script, so its start-up is not counted.
// Also the driver's structured line: serialize_xmd of a document whose threads are the ~53 MB of
// records, read as torvane-cmd reads a line (the tree of the line, its "args" decoded) and
// answered with the reply's text, beside Python's json.loads and json.dumps of the same line.
// Usage: json_bench [runs]   (prints one table; exits 1 when Python or an input check fails)
#include <rapidjson/document.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "cmd/files/xmd_commands.h"
#include "cmd/trust/trust_state.h"
#include "core/args.h"
#include "core/command_row.h"
#include "util/json.h"
#include "util/json_write.h"

namespace {

namespace json = torvane::json;

// A deterministic note text: lines of prose with raw UTF-8, quotes and backslashes, escaped
// as the page sends it.
std::string one_string_line(std::size_t bytes) {
  static const char* const words[] = {"the",   "editor", "keeps", "notes",  "on",    "disk",
                                      "café",  "naïve",  "€",     "\"quoted\"", "path\\to",
                                      "with",  "tabs\t", "and",   "emoji 😀", "lines"};
  std::string text;
  text.reserve(bytes + 128);
  std::uint32_t seed = 1;
  std::size_t line = 0;
  while (text.size() < bytes) {
    seed = seed * 1103515245u + 12345u;
    text += words[(seed >> 16) % std::size(words)];
    if (++line % 12 == 0) {
      text += '\n';
    } else {
      text += ' ';
    }
  }
  std::string out;
  json::append_json_string(out, text);
  return out;
}

// Records as an agent listing would return them: strings, integers, floats, booleans, null,
// nested arrays and objects.
std::string structured_line(std::size_t bytes) {
  std::string out = "[";
  std::uint32_t seed = 7;
  for (std::size_t i = 0; out.size() < bytes; ++i) {
    seed = seed * 1103515245u + 12345u;
    if (i > 0) out += ',';
    out += "{\"id\":" + std::to_string(i) + ",\"title\":\"Note " + std::to_string(seed % 100000) +
           " about things\",\"path\":\"/home/user/notes/n" + std::to_string(i) +
           ".md\",\"size\":" + std::to_string(seed % 1000000) + ",\"score\":0." +
           std::to_string(seed % 9973) + ",\"offset\":-" + std::to_string(seed % 5000) +
           ",\"pinned\":" + ((seed & 1) ? "true" : "false") +
           ",\"parent\":null,\"tags\":[\"work\",\"idea\",\"t" + std::to_string(seed % 50) +
           "\"],\"pos\":{\"line\":" + std::to_string(seed % 3000) + ",\"col\":" +
           std::to_string(seed % 80) + "}}";
  }
  out += ']';
  return out;
}

// The arguments of a command that keeps a large list as generic values (as saving a note's
// threads and highlights does): the case of the driver's path that converts the most.
struct ListArgs {
  std::vector<json::Value> items;
  static auto fields() { return std::tuple{torvane::arg("items", &ListArgs::items)}; }
};

// What torvane-cmd does with a command line: read it as a generic value, move its "args"
// member out as the body and decode the command's arguments from it.
torvane::Result<ListArgs> driver_line(std::string_view line) {
  auto request = json::read_value(line);
  if (!request) std::abort();
  torvane::Body body = std::move((*request)["args"]);
  torvane::Args args((*request)["cmd"].get_ref<const std::string&>(), body);
  return torvane::decode_args<ListArgs>(args);
}

// What torvane-cmd does with a serialize_xmd line: read it as a tree, hand its "args" on as
// the command's body, decode the arguments and write the reply's text.
std::string xmd_driver_line(torvane::TrustState& trust, std::string_view line) {
  auto request = json::read_node(line);
  if (!request) std::abort();
  const json::Node* args_part = json::last_member(*request, "args");
  if (args_part == nullptr) std::abort();
  torvane::Body body = json::share_part(*request, *args_part);
  torvane::Args args(json::last_member(*request, "cmd")->string, body);
  auto decoded = torvane::decode_args<torvane::XmdSaveArgs>(args);
  if (!decoded) std::abort();
  auto reply = torvane::serialize_xmd_json(trust, *decoded, [] { return torvane::fail("no signing here"); });
  if (!reply) std::abort();
  return std::move(*reply);
}

double cpu_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// The best time of `body`, which returns what it built: that is freed after the clock stops,
// as Python's script frees its value outside its timing.
template <class F>
double best_ms(int runs, F&& body) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const double start = cpu_ms();
    auto built = body();
    best = std::min(best, cpu_ms() - start);
  }
  return best;
}

// Runs python3 on `path`; the script prints "loads dumps length" in milliseconds.
bool python_times(const std::string& path, int runs, double& loads, double& dumps, std::size_t& length) {
  const std::string script =
      "import json,sys,time\n"
      "data=open(sys.argv[1],'rb').read()\n"
      "best_l=best_d=1e300\n"
      "for _ in range(int(sys.argv[2])):\n"
      "  t=time.process_time(); v=json.loads(data); best_l=min(best_l,time.process_time()-t)\n"
      "  t=time.process_time(); s=json.dumps(v,ensure_ascii=False,separators=(',',':'),sort_keys=True)\n"
      "  best_d=min(best_d,time.process_time()-t)\n"
      "  del v\n"
      "print(best_l*1e3,best_d*1e3,len(s.encode()))\n";
  const std::string script_path = path + ".py";
  std::ofstream(script_path) << script;
  const std::string command = "python3 " + script_path + " " + path + " " + std::to_string(runs);
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return false;
  char buffer[256] = {};
  bool got = std::fgets(buffer, sizeof buffer, pipe) != nullptr;
  bool ok = ::pclose(pipe) == 0 && got;
  return ok && std::sscanf(buffer, "%lf %lf %zu", &loads, &dumps, &length) == 3;
}

struct Row {
  std::string what;
  double ours;
  std::string peer;
  double theirs;
  double target;
};

void print(const std::vector<Row>& rows) {
  std::printf("%-44s %10s  %-22s %10s %7s %7s\n", "what", "ours ms", "peer", "peer ms", "ratio", "target");
  for (const Row& r : rows) {
    double ratio = r.ours / r.theirs;
    std::printf("%-44s %10.1f  %-22s %10.1f %7.2f %6s%-1s %s\n", r.what.c_str(), r.ours, r.peer.c_str(),
                r.theirs, ratio, "<=", (std::ostringstream() << r.target).str().c_str(),
                ratio <= r.target ? "" : "  MISSED");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const auto folder = std::filesystem::temp_directory_path() / ("torvane-json-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  struct Input {
    const char* name;
    std::string text;
  };
  Input inputs[] = {{"one-string", one_string_line(55'000'000)}, {"structured", structured_line(53'000'000)}};
  std::vector<Row> rows;
  int status = 0;
  for (Input& input : inputs) {
    const std::string path = (folder / (std::string(input.name) + ".json")).string();
    std::ofstream(path, std::ios::binary) << input.text;
    const std::string mb = std::to_string(input.text.size() / 1000000) + " MB " + input.name;

    double rapid = best_ms(runs, [&] {
      auto document = std::make_unique<rapidjson::Document>();
      document->Parse(input.text.data(), input.text.size());
      if (document->HasParseError()) std::abort();
      return document;
    });
    double py_loads = 0, py_dumps = 0;
    std::size_t py_length = 0;
    if (!python_times(path, runs, py_loads, py_dumps, py_length)) {
      std::fprintf(stderr, "python3 failed on %s\n", path.c_str());
      status = 1;
      continue;
    }
    double node = best_ms(runs, [&] {
      auto read = json::read_node(input.text);
      if (!read) std::abort();
      return read;
    });
    double value_ms = best_ms(runs, [&] {
      auto read = json::read_value(input.text);
      if (!read) std::abort();
      return read;
    });
    const std::string line = "{\"cmd\":\"save\",\"args\":{\"items\":" +
                             (input.text[0] == '[' ? input.text : "[" + input.text + "]") + "}}";
    double driver_ms = best_ms(runs, [&] {
      auto decoded = driver_line(line);
      if (!decoded) std::abort();
      return decoded;
    });
    json::Value value = *json::read_value(input.text);
    std::size_t written_length = 0;
    double compact = best_ms(runs, [&] {
      std::string written = json::write_compact(value);
      written_length = written.size();
      return written;
    });
    if (written_length != py_length) {
      std::fprintf(stderr, "%s: compact writer gave %zu bytes, json.dumps %zu\n", input.name, written_length,
                   py_length);
      status = 1;
    }
    rows.push_back({"read_node, " + mb, node, "RapidJSON DOM", rapid, 2.0});
    rows.push_back({"read_node, " + mb, node, "python3 json.loads", py_loads, 0.5});
    rows.push_back({"read_value, " + mb, value_ms, "python3 json.loads", py_loads, 0.5});
    rows.push_back({"driver line to list args, " + mb, driver_ms, "python3 json.loads", py_loads, 0.5});
    rows.push_back({"write_compact, " + mb, compact, "python3 json.dumps", py_dumps, 0.5});
  }
  {
    // The driver's structured line beside Python reading and writing the same line.
    const std::string records = structured_line(53'000'000);
    const std::string line = R"({"cmd":"serialize_xmd","args":{"title":"Structured","content":"# Title\n\nshort body\n",)"
                             R"("threads":)" + records + R"(,"highlights":[],"images":{},"trust":null}})";
    const std::string path = (folder / "xmd-line.json").string();
    std::ofstream(path, std::ios::binary) << line;
    torvane::TrustState trust{torvane::DataFolder(folder / "data")};
    std::size_t reply_length = 0;
    const double ours = best_ms(runs, [&] {
      std::string reply = xmd_driver_line(trust, line);
      reply_length = reply.size();
      return reply;
    });
    double py_loads = 0, py_dumps = 0;
    std::size_t py_length = 0;
    if (reply_length < records.size() || !python_times(path, runs, py_loads, py_dumps, py_length)) {
      std::fprintf(stderr, "the serialize_xmd line failed (reply %zu bytes)\n", reply_length);
      status = 1;
    } else {
      rows.push_back({"driver serialize_xmd line, " + std::to_string(line.size() / 1000000) + " MB structured", ours,
                      "python3 loads + dumps", py_loads + py_dumps, 0.5});
    }
  }
  print(rows);
  std::filesystem::remove_all(folder);
  return status;
}
