// The access descriptor of the server's call security: every caller
// admitted, owned by the serving thread's user and primary group.
#include "server/hosting/call_security.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/base/kernel.h"
#include "platform/rpc/objbase.h"

namespace {

std::string SidText(PSID sid) {
  LPSTR text = nullptr;
  if (!ConvertSidToStringSidA(sid, &text)) return "<invalid>";
  std::string s = text;
  LocalFree(text);
  return s;
}

TEST(CallSecurityDescriptorTest, AdmitsEveryCallerAndIsOwnedByTheProcessUserAndGroup) {
  CallSecurityDescriptor descriptor;
  EXPECT_EQ(descriptor.Get(), nullptr) << "nothing before it is built";
  ASSERT_EQ(descriptor.InitializeFromToken(), S_OK);
  const CallSecurityDescriptor::Absolute* sd = descriptor.Get();
  ASSERT_NE(sd, nullptr);
  EXPECT_EQ(sd->Revision, 1);
  // A present, null DACL grants everyone access; owner and group are set on
  // purpose, so neither is marked defaulted.
  EXPECT_EQ(sd->Control, SE_DACL_PRESENT);
  EXPECT_EQ(sd->Dacl, nullptr);
  EXPECT_EQ(sd->Sacl, nullptr);
  // Threads never carry a token of their own here: the process token answers.
  EXPECT_EQ(SidText(sd->Owner), "S-1-22-1-" + std::to_string(geteuid()));
  EXPECT_EQ(SidText(sd->Group), "S-1-22-2-" + std::to_string(getegid()));
}

TEST(CallSecurityDescriptorTest, IsAcceptedAsTheProcessCallSecurity) {
  ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
  CallSecurityDescriptor descriptor;
  EXPECT_EQ(InitializeCallSecurity(&descriptor), S_OK);
  EXPECT_NE(descriptor.Get(), nullptr);
  CoUninitialize();
}

}  // namespace
