#include "server/registry/user_store.h"

#include <atomic>

#include "server/registry/user_collection.h"

namespace {

// The process's own store. It keeps nothing yet: the register starts empty
// and lives in memory for the life of the process, as it does on a machine
// whose product key is missing. The registry store takes its place.
class ProcessUserStore final : public UserStore {
 public:
  void Load(CTavrikUserCollection&) override {}
  void Save(const CTavrikUserCollection&) override {}
};

ProcessUserStore g_processStore;
std::atomic<UserStore*> g_replacement{nullptr};

}  // namespace

UserStore& CurrentUserStore() {
  UserStore* replacement = g_replacement.load();
  return replacement ? *replacement : g_processStore;
}

UserStore* SetUserStore(UserStore* store) { return g_replacement.exchange(store); }

void LoadUsers(CTavrikUserCollection& users) { CurrentUserStore().Load(users); }
void SaveUsers(const CTavrikUserCollection& users) { CurrentUserStore().Save(users); }
