// What the server itself reads of a running server: the bearer token and the address text it
// was started with. Built once per server and never changed; what a starter's routes use is
// theirs, handed to them when their table is built.
#pragma once

#include <string>

#include "util/secret_wipe.h"

namespace torvane::http {

struct HttpServerState {
  SecretText token;
  std::string listen_address;  // the address text the server was started with
};

}  // namespace torvane::http
