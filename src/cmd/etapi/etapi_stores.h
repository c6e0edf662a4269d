// The application's stores that the agent interface shares with every server it starts: its
// routes read and write `notes`, judge runnables on `trust` and read the workspaces and linked
// folders through `categories`. A state built by hand for the gate alone holds none.
#pragma once

#include <memory>

namespace torvane {

class NotesLock;
struct CategoriesState;
struct TrustState;

struct EtapiStores {
  std::shared_ptr<NotesLock> notes;
  std::shared_ptr<TrustState> trust;
  std::shared_ptr<const CategoriesState> categories;
};

}  // namespace torvane
