// The agent interface is written in the HTTP library's words: its requests, rows, answers and
// errors are named as lib/http names them.
#pragma once

namespace torvane::http {}

namespace torvane::etapi {
using namespace torvane::http;
}  // namespace torvane::etapi
