/*
 * Stores images and other media under names made from their own content and hands them back as
 * data URLs or scheme responses. Saving decodes the base64 text, checks type and size, and writes
 * the bytes as hash plus extension. Reading goes through asset_media_type, which accepts only
 * names of that shape, so a request cannot name other files in the folder. Since a name is fixed
 * by its bytes, an asset does not change once stored and can be cached for long.
 */
#include "cmd/assets/assets.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>

#include "core/data_files.h"
#include "util/ascii.h"
#include "util/base64.h"
#include "util/hash.h"
#include "util/unicode.h"
#include "util/media_types.h"

namespace torvane {
namespace {

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

std::optional<std::string_view> extension_for(std::string_view mime) {
  // Parameters, spaces and case are dropped before the lookup: " Image/JPG; q=1" becomes
  // "image/jpg" and then "image/jpeg".
  std::string key = ascii_lowered(trim(mime.substr(0, mime.find(';'))));
  if (key == "image/jpg") key = "image/jpeg";
  return extension_of(key, MediaUse::Asset);
}

// The payload of a data URL ("data:…;base64,{payload}"), or the whole text.
std::string_view base64_payload(std::string_view text) {
  const auto marker = text.find(";base64,");
  if (marker != std::string_view::npos && text.substr(0, marker).starts_with("data:")) {
    // 8 is the length of ";base64,".
    return text.substr(marker + 8);
  }
  return text;
}

// Whether the name already holds these bytes' file: a regular file of their length. Anything
// else there (an empty file a failed copy left, a folder) is replaced, so a damaged asset is
// repaired rather than served for ever.
bool already_stored(const std::optional<struct stat>& status, std::size_t size) {
  // Comparing lengths is enough here, since the name already carries the hash of the expected
  // bytes.
  return status && S_ISREG(status->st_mode) && static_cast<std::size_t>(status->st_size) == size;
}

// The path of the request URI: after "scheme://host", before "?" or "#".
std::string_view uri_path(std::string_view uri) {
  if (const auto scheme = uri.find("://"); scheme != std::string_view::npos) {
    uri.remove_prefix(scheme + 3);
    const auto slash = uri.find_first_of("/?#");
    uri = slash == std::string_view::npos ? std::string_view() : uri.substr(slash);
  }
  return uri.substr(0, uri.find_first_of("?#"));
}

}  // namespace

// The first dot must stand at index 64, right after the 64 lower-case hex digits of a SHA-256.
// That rules out slashes and ".." before it, and the rest must be an extension known for assets.
std::optional<std::string_view> asset_media_type(std::string_view name) {
  const auto dot = name.find('.');
  if (dot != 64) return std::nullopt;
  for (char c : name.substr(0, 64)) {
    if (!is_lower_hex(c)) return std::nullopt;
  }
  return media_type_of(name.substr(65), MediaUse::Asset);
}

// The checks run before anything is written, so a refused asset leaves the folder untouched.
// Saving the same bytes with the same type again returns the same address without a second write.
Result<std::string> save_asset(const DataFolder& folder, std::string_view data_base64, std::string_view mime) {
  auto bytes = base64_decode(trim(base64_payload(data_base64)));
  if (!bytes) return fail("invalid base64: " + bytes.error().message);
  const auto extension = extension_for(mime);
  if (!extension) return fail("unsupported asset type '" + std::string(mime) + "'");
  if (bytes->empty()) return fail("empty asset");
  if (bytes->size() > kAssetSizeLimit) {
    // The limit is written out in the message, so a change to kAssetSizeLimit has to be made here
    // too.
    return fail("asset too large (" + std::to_string(bytes->size()) + " bytes, max 67108864)");
  }
  const std::string name = sha256_hex(*bytes) + "." + std::string(*extension);
  const DataFolder assets = assets_folder(folder);
  auto found = assets.status(name);
  // A failed status is treated as nothing stored, which leads to a write; that write then reports
  // any real trouble.
  const std::optional<struct stat> status = found ? std::optional<struct stat>(*found) : std::nullopt;
  if (!already_stored(status, bytes->size())) {
    // A folder under this name has to go before a file can take its place.
    if (status && S_ISDIR(status->st_mode)) TV_TRY(assets.remove_tree(name));
    TV_TRY(assets.write(name, *bytes));
  }
  return "http://tvasset.localhost/" + name;
}

Result<std::string> read_asset_data_url(const DataFolder& assets, std::string_view name) {
  const auto media_type = asset_media_type(name);
  if (!media_type) return fail("invalid asset name");
  const std::string bytes = TV_TRY(assets.read_bytes(name));
  return "data:" + std::string(*media_type) + ";base64," + base64_encode(bytes);
}

SchemeResponse asset_error_response(int status) {
  return SchemeResponse{status, {{"content-type", "text/plain"}}, status == 405 ? "Method Not Allowed" : "Not Found"};
}

// HEAD goes through the same lookup and read as GET, so it reports a missing asset with the same
// 404, and only the body is left out.
SchemeResponse serve_asset_request(const DataFolder& assets, std::string_view method,
                                   std::string_view uri) {
  if (method != "GET" && method != "HEAD") return asset_error_response(405);
  std::string_view name = uri_path(uri);
  while (name.starts_with('/')) name.remove_prefix(1);
  const auto media_type = asset_media_type(name);
  if (!media_type) return asset_error_response(404);
  auto bytes = assets.read_bytes(name);
  if (!bytes) return asset_error_response(404);
  // The cache time is 365 days in seconds, which suits names bound to their content. The last two
  // headers stop the browser from guessing another type and keep an asset opened as a page from
  // running scripts.
  SchemeResponse response{200,
                          {{"content-type", std::string(*media_type)},
                           {"cache-control", "public, max-age=31536000, immutable"},
                           {"access-control-allow-origin", "*"},
                           {"X-Content-Type-Options", "nosniff"},
                           {"content-security-policy",
                            "default-src 'none'; style-src 'unsafe-inline'; img-src data:; sandbox"}},
                          {}};
  if (method == "GET") response.body = std::move(*bytes);
  return response;
}

// The file is read on a blocking worker. The job owns copies of what it needs because it can
// outlive this call, and `respond` is copied rather than moved so that it is still usable below.
void answer_asset_request(Runtime& runtime, const DataFolder& assets, SchemeRequest request, SchemeResponder respond) {
  auto job = [assets, request = std::move(request), respond] {
    respond(serve_asset_request(assets, request.method, request.uri));
  };
  // The responder ignores a second answer, so a refused job can still be answered here.
  if (!runtime.submit_blocking(std::move(job))) respond(asset_error_response(404));
}

DataFolder assets_folder(const DataFolder& folder) { return folder.folder("assets"); }

namespace {

struct SaveAssetArgs {
  std::string data_base64;
  std::string mime;
  static auto fields() {
    return std::tuple{arg("dataBase64", &SaveAssetArgs::data_base64), arg("mime", &SaveAssetArgs::mime)};
  }
};

struct AssetNameArgs {
  std::string name;
  static auto fields() { return std::tuple{arg("name", &AssetNameArgs::name)}; }
};

}  // namespace

// Each handler keeps its own copy of the folder, so the rows do not depend on the caller's object
// staying alive.
CommandRows assets_commands_rows(const DataFolder& folder) {
  return {
      blocking_command<SaveAssetArgs>("save_asset", [folder](Core&, const SaveAssetArgs& a) {
        return save_asset(folder, a.data_base64, a.mime);
      }),
      // The name is checked before the file is touched.
      blocking_command<AssetNameArgs>("read_asset_data_url", [folder](Core&, const AssetNameArgs& a) -> Result<std::string> {
        if (!asset_media_type(a.name)) return fail("invalid asset name");
        return read_asset_data_url(assets_folder(folder), a.name);
      }),
  };
}

}  // namespace torvane
