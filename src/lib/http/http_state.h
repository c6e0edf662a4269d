// What the server itself reads of the state every request of a running server shares: the
// bearer token and the address text it was started with. Whoever starts a server extends it
// with what its own routes use; it is built once per server and never changed.
#pragma once

#include <string>

#include "util/secret_wipe.h"

namespace torvane::etapi {

struct HttpServerState {
  virtual ~HttpServerState() = default;

  SecretText token;
  std::string listen_address;  // the address text the server was started with
};

}  // namespace torvane::etapi
