#include "platform/base/kernel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>

namespace {

const tavrik::HandleKind kFile{"test file"};
const tavrik::HandleKind kEvent{"test event"};

// Counts how many objects of the test are alive.
struct Tracked {
  explicit Tracked(int* live) : live(live) { ++*live; }
  ~Tracked() { --*live; }
  int* live;
};

TEST(Handles, ReferenceAnswersOnlyForTheOpenHandleOfItsKind) {
  int live = 0;
  HANDLE h = tavrik::InsertHandle(kFile, std::make_shared<Tracked>(&live));
  ASSERT_NE(h, nullptr);
  EXPECT_NE(h, GetCurrentProcess());
  EXPECT_NE(h, GetCurrentThread());

  EXPECT_NE(tavrik::ReferenceHandle(h, kFile), nullptr);
  EXPECT_EQ(tavrik::ReferenceHandle(h, kEvent), nullptr) << "a handle of another kind";
  EXPECT_EQ(tavrik::ReferenceHandle(nullptr, kFile), nullptr);
  EXPECT_EQ(tavrik::ReferenceHandle(GetCurrentProcess(), kFile), nullptr);

  EXPECT_TRUE(CloseHandle(h));
  EXPECT_EQ(live, 0) << "the table held the only reference";
  EXPECT_EQ(tavrik::ReferenceHandle(h, kFile), nullptr);
}

TEST(Handles, CloseRefusesWhatIsNotOpenAndNeverReusesAValue) {
  int live = 0;
  HANDLE first = tavrik::InsertHandle(kFile, std::make_shared<Tracked>(&live));
  ASSERT_TRUE(CloseHandle(first));
  SetLastError(ERROR_SUCCESS);
  EXPECT_FALSE(CloseHandle(first)) << "closed twice";
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  SetLastError(ERROR_SUCCESS);
  EXPECT_FALSE(CloseHandle(nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(CloseHandle(GetCurrentProcess())) << "pseudo-handles need no closing";
  EXPECT_TRUE(CloseHandle(GetCurrentThread()));

  // A stale handle must not reach an object opened later.
  HANDLE second = tavrik::InsertHandle(kFile, std::make_shared<Tracked>(&live));
  EXPECT_NE(second, first);
  EXPECT_EQ(tavrik::ReferenceHandle(first, kFile), nullptr);
  EXPECT_TRUE(CloseHandle(second));
}

TEST(Handles, AReferenceKeepsTheObjectAliveAcrossClose) {
  int live = 0;
  HANDLE h = tavrik::InsertHandle(kEvent, std::make_shared<Tracked>(&live));
  std::shared_ptr<Tracked> held = tavrik::ReferenceHandleAs<Tracked>(h, kEvent);
  ASSERT_NE(held, nullptr);
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_EQ(live, 1);
  EXPECT_EQ(held->live, &live);
  held.reset();
  EXPECT_EQ(live, 0);
}

TEST(LastError, IsPerThread) {
  SetLastError(ERROR_ACCESS_DENIED);
  DWORD seen = 12345;
  std::thread([&] {
    seen = GetLastError();
    SetLastError(ERROR_FILE_NOT_FOUND);
  }).join();
  EXPECT_EQ(seen, ERROR_SUCCESS);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST(LocalHeap, ZeroInitAndRefusedFlags) {
  auto* p = static_cast<unsigned char*>(LocalAlloc(LPTR, 64));
  ASSERT_NE(p, nullptr);
  unsigned char zeros[64] = {};
  EXPECT_EQ(std::memcmp(p, zeros, sizeof zeros), 0);
  EXPECT_EQ(LocalFree(p), nullptr);

  void* empty = LocalAlloc(LMEM_FIXED, 0);
  EXPECT_NE(empty, nullptr) << "a zero-byte block is still a block";
  LocalFree(empty);
  EXPECT_EQ(LocalFree(nullptr), nullptr);

  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(LocalAlloc(0x0002 /* LMEM_MOVEABLE */, 8), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
