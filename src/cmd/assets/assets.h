// Document images in the data folder's "assets" folder, stored once under the SHA-256 of their
// bytes, and served to the web view over the tvasset scheme. Every reader accepts only names of
// the form save_asset makes, so no request reaches another file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/command_row.h"
#include "core/data_folder.h"
#include "platform/shell/shell.h"
#include "util/error.h"

namespace torvane {

inline constexpr std::uint64_t kAssetSizeLimit = 67'108'864;  // decoded bytes; exactly this is accepted

// "{64 lowercase hex}.{png|jpg|gif|webp|svg|bmp|avif}" to its media type; none for anything else.
std::optional<std::string_view> asset_media_type(std::string_view name);

// Stores the image (a data URL or bare Base64; `mime` picks the extension) in the data folder's
// assets folder and answers "http://tvasset.localhost/{name}". Bytes already stored are not
// written again.
Result<std::string> save_asset(const DataFolder& folder, std::string_view data_base64, std::string_view mime);

// "data:{media type};base64,{bytes}" of a stored asset.
Result<std::string> read_asset_data_url(const DataFolder& assets, std::string_view name);

// The answer to one request of the scheme: GET or HEAD of "/{name}" (any number of leading
// slashes; the query and any host are ignored).
SchemeResponse serve_asset_request(const DataFolder& assets, std::string_view method, std::string_view uri);

// Answers the request from the blocking pool, exactly once.
void answer_asset_request(Runtime& runtime, const DataFolder& assets, SchemeRequest request, SchemeResponder respond);

// 404 "Not Found" or 405 "Method Not Allowed" as text/plain.
SchemeResponse asset_error_response(int status);

// The data folder's assets folder, which the requests above are answered from.
DataFolder assets_folder(const DataFolder& folder);

CommandRows assets_commands_rows(const DataFolder& folder);

}  // namespace torvane
