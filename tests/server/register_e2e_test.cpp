// zandro's register while a save waits for the disk: the server goes on
// answering other clients, and what ends up stored is the register as the
// last change left it. The disk is held up by this test taking the machine
// hive's write lock itself, so that the save of a client's Add waits for it.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "interface/zandro.h"
#include "platform/activation/activation.h"
#include "platform/atl/atlbase.h"
#include "platform/base/utf.h"
#include "platform/registry/registry.h"
#include "platform/rpc/objbase.h"
#include "tests/server/server_testing.h"

namespace server_testing {
namespace {

// A call's result before the call has returned.
constexpr HRESULT kNotYet = static_cast<HRESULT>(0x8000000Au);

// A client of its own: a thread that is an apartment holding the register's
// collection and running what it is given, one job at a time.
class Client {
 public:
  using Job = std::function<void(ITavrikUserCollection*)>;

  Client() : thread_([this] { Loop(); }) {}
  ~Client() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // Starts `job` on the client's thread.
  void Post(Job job) {
    std::lock_guard lock(mu_);
    job_ = std::move(job);
    done_ = false;
    cv_.notify_all();
  }
  // Waits for the job posted last (bounded, so a broken server fails the
  // test instead of hanging it).
  bool Wait() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, tavrik_testing::kPatience, [this] { return done_; });
  }
  bool Run(Job job) {
    Post(std::move(job));
    return Wait();
  }
  bool Done() {
    std::lock_guard lock(mu_);
    return done_;
  }

 private:
  void Loop() {
    CoInitialize(nullptr);
    {
      CComPtr<ITavrikLicMgr> manager;
      CComPtr<IDispatch> users;
      CComQIPtr<ITavrikUserCollection> collection;
      if (SUCCEEDED(CoCreateInstance(CLSID_TavrikLicMgr, nullptr, CLSCTX_LOCAL_SERVER, IID_ITavrikLicMgr,
                                     reinterpret_cast<void**>(&manager))) &&
          SUCCEEDED(manager->get_Users(&users))) {
        collection = users.p;
      }
      for (;;) {
        Job job;
        {
          std::unique_lock lock(mu_);
          cv_.wait(lock, [this] { return stop_ || job_; });
          if (stop_) break;
          job = std::move(job_);
          job_ = nullptr;
        }
        if (collection) {
          job(collection);
        } else {
          ADD_FAILURE() << "the client did not reach the register";
        }
        {
          std::lock_guard lock(mu_);
          done_ = true;
        }
        cv_.notify_all();
      }
    }
    CoUninitialize();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  Job job_;
  bool done_ = true;
  bool stop_ = false;
  std::thread thread_;
};

// A user made in zandro with `sid` set, for the client's thread.
CComPtr<ITavrikUser> NewUser(const std::u16string& sid) {
  CComPtr<ITavrikUser> user;
  EXPECT_EQ(CoCreateInstance(CLSID_TavrikUser, nullptr, CLSCTX_LOCAL_SERVER, IID_ITavrikUser,
                             reinterpret_cast<void**>(&user)),
            S_OK);
  if (user) {
    EXPECT_EQ(user->put_SID(CComBSTR(sid.c_str())), S_OK);
  }
  return user;
}

// The SIDs stored under Users, "count" of them, in order.
std::vector<std::u16string> StoredRegister() {
  std::vector<std::u16string> out;
  HKEY key = nullptr;
  if (RegOpenKeyA(HKEY_LOCAL_MACHINE, "Software\\Kestrane\\Tavrik 6.0\\Users", &key) != ERROR_SUCCESS) return out;
  const UniqueHKEY owner(key);
  DWORD count = 0, size = sizeof count;
  if (RegQueryValueExA(key, "count", nullptr, nullptr, reinterpret_cast<BYTE*>(&count), &size) != ERROR_SUCCESS) {
    return out;
  }
  for (DWORD i = 0; i < count; ++i) {
    char16_t data[128] = {};
    DWORD cb = sizeof data - sizeof data[0];
    if (RegQueryValueExA(key, std::to_string(i).c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(data), &cb) ==
        ERROR_SUCCESS) {
      out.emplace_back(data);
    }
  }
  return out;
}

// The machine hive's write lock, taken and held as any other writer would.
class HiveWriteLock {
 public:
  explicit HiveWriteLock(const std::string& root) {
    held_ = sqlite3_open((root + "/registry/machine.db").c_str(), &db_) == SQLITE_OK &&
            sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~HiveWriteLock() { Release(); }
  bool held() const { return held_; }
  void Release() {
    if (db_ == nullptr) return;
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
    db_ = nullptr;
  }

 private:
  sqlite3* db_ = nullptr;
  bool held_ = false;
};

using RegisterServingTest = ServingTest;

// Adds, through client `adder`, a user with `sid` while this test holds
// the hive's write lock, so that the Add's save waits for the disk; waits
// until client `other` sees the list at `count` (the server answered it in
// the middle of the Add), then runs `meanwhile` on `other` and frees the
// disk. Without the server answering during the save, the Count would wait
// for the Add, which would end only when its save gave up waiting for the
// lock, unsaved.
void AddWhileTheDiskWaits(const std::string& root, Client& adder, Client& other, const std::u16string& sid,
                          LONG count, const Client::Job& meanwhile) {
  HiveWriteLock lock(root);
  ASSERT_TRUE(lock.held());
  std::atomic<HRESULT> added{kNotYet};
  adder.Post([&](ITavrikUserCollection* users) { added = users->Add(NewUser(sid)); });
  LONG seen = 0;
  while (seen != count && !adder.Done()) {
    ASSERT_TRUE(other.Run([&](ITavrikUserCollection* users) { EXPECT_EQ(users->get_Count(&seen), S_OK); }));
  }
  EXPECT_EQ(seen, count);
  if (meanwhile) other.Post(meanwhile);
  lock.Release();
  ASSERT_TRUE(adder.Wait());
  ASSERT_TRUE(other.Wait());
  EXPECT_EQ(added, S_OK);
}

// While the save of one client's Add waits for the disk, another client's
// Count is answered with the list already grown, and the Add's save then
// stores it; a removal made meanwhile is stored after it.
TEST_F(RegisterServingTest, OtherClientsAreServedWhileASaveWaitsForTheDisk) {
  Client adder, other;
  ASSERT_TRUE(adder.Run([&](ITavrikUserCollection* users) {
    for (const char16_t* sid : {u"S-1-5-21-7-8-9-1001", u"S-1-5-21-7-8-9-1002"}) {
      EXPECT_EQ(users->Add(NewUser(sid)), S_OK);
    }
  }));

  AddWhileTheDiskWaits(root_.path(), adder, other, u"S-1-5-21-7-8-9-1003", 3, nullptr);
  EXPECT_EQ(StoredRegister(),
            (std::vector<std::u16string>{u"S-1-5-21-7-8-9-1001", u"S-1-5-21-7-8-9-1002", u"S-1-5-21-7-8-9-1003"}))
      << "the Add's own save, made once the disk was free";

  std::atomic<HRESULT> removed{kNotYet};
  AddWhileTheDiskWaits(root_.path(), adder, other, u"S-1-5-21-7-8-9-1004", 4,
                       [&](ITavrikUserCollection* users) { removed = users->Remove(0); });
  EXPECT_EQ(removed, S_OK);
  EXPECT_EQ(StoredRegister(),
            (std::vector<std::u16string>{u"S-1-5-21-7-8-9-1002", u"S-1-5-21-7-8-9-1003", u"S-1-5-21-7-8-9-1004"}));
}

}  // namespace
}  // namespace server_testing
