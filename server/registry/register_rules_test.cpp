// The register's rules in this process: the server's own changes to listed
// users, and the audit record of a removal. (Callers in other processes, who
// are refused, are tested end to end against zandro:
// tests/server/rules_test.cpp.)

#include "server/registry/register_rules.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "server/registry/user_testing.h"

namespace {

using namespace registry_testing;

// Collects the audit records made while it lives.
class AuditLog {
 public:
  AuditLog() {
    SetAuditObserverForTesting([this](const AuditRecord& r) { records.push_back(r); });
  }
  ~AuditLog() { SetAuditObserverForTesting(nullptr); }
  AuditLog(const AuditLog&) = delete;
  AuditLog& operator=(const AuditLog&) = delete;
  std::vector<AuditRecord> records;
};

class RegisterRulesTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    scopedStore_ = std::make_unique<ScopedUserStore>(&store_);
  }
  void TearDown() override {
    collection_.reset();
    scopedStore_.reset();
    ServerTest::TearDown();
  }
  Collection* Make() {
    collection_ = std::make_unique<Collection>();
    return collection_.get();
  }
  LONG Count() {
    LONG n = -1;
    EXPECT_EQ(collection_->get_Count(&n), S_OK);
    return n;
  }

  FakeStore store_;
  std::unique_ptr<ScopedUserStore> scopedStore_;
  std::unique_ptr<Collection> collection_;
};

// The server itself (a call that serves no client) may change listed users
// and remove them; each removal leaves an audit record naming the SID,
// printable whatever the text holds.
TEST_F(RegisterRulesTest, TheServerItselfChangesListedUsersAndEachRemovalIsAudited) {
  store_.stored = {u"S-1-5-21-1-2-3-1001", u"S-1-5-21-1-2-3-1002"};
  Make();
  CComVariant item;
  ASSERT_EQ(collection_->Item(CComVariant(static_cast<LONG>(0)), &item), S_OK);
  CComQIPtr<ITavrikUser> listed(item.pdispVal);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->put_SID(CComBSTR(u"S-1-5-21-1-2-3-1003\nforged line")), S_OK);
  EXPECT_EQ(listed->put_Name(CComBSTR(u"renamed")), S_OK);

  AuditLog audit;
  EXPECT_EQ(collection_->Remove(0), S_OK);
  EXPECT_EQ(collection_->Remove(5), E_FAIL) << "out of range: nothing removed, nothing audited";
  ASSERT_EQ(audit.records.size(), 1u);
  const AuditRecord& r = audit.records[0];
  EXPECT_EQ(r.action, RegisterAction::kRemove);
  EXPECT_FALSE(r.refused);
  EXPECT_EQ(r.sid, "S-1-5-21-1-2-3-1003\\u000Aforged line") << "no line break reaches the journal";
  EXPECT_EQ(r.account, "this process");
  EXPECT_EQ(r.uid, -1);
  EXPECT_EQ(r.line.find('\n'), std::string::npos);
  EXPECT_NE(r.line.find("Remove done"), std::string::npos) << r.line;
  EXPECT_EQ(Count(), 1);
}

}  // namespace
