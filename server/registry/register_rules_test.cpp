// The register's rules in this process: the bound on a SID's length at
// every place a SID enters, the server's own changes to listed users, and
// the audit record of a removal. (Callers in other processes, who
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

// A user object of a client's own making, reporting whatever SID it is given.
class CForeignUser : public CComObjectRootEx<CComSingleThreadModel>,
                     public IDispatchImpl<ITavrikUser, &IID_ITavrikUser, &LIBID_ZANDROLib, 1, 0> {
 public:
  BEGIN_COM_MAP(CForeignUser)
  COM_INTERFACE_ENTRY(ITavrikUser)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  HRESULT get_Name(BSTR* pVal) override { return get_SID(pVal); }
  HRESULT put_Name(BSTR) override { return S_OK; }
  HRESULT get_SID(BSTR* pVal) override {
    *pVal = SysAllocStringView(sid);
    return S_OK;
  }
  HRESULT put_SID(BSTR v) override {
    sid = BstrView(v);
    return S_OK;
  }
  std::u16string sid;
};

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

// A counted text is cut at its first zero unit wherever that falls among
// the four units looked at together, and not at a unit that only looks
// like zero in part (0x8000, 0x0100, 0xFFFF).
TEST_F(RegisterRulesTest, CountedSidTextEndsAtItsFirstZeroUnit) {
  const std::u16string units = u"S-1-\u8000\u0100\uFFFF-5-21-1004336348";
  for (size_t length = 0; length <= units.size(); ++length) {
    const std::u16string text = units.substr(0, length);
    SCOPED_TRACE(length);
    EXPECT_EQ(SidText(std::u16string_view(text)), text);
    for (size_t zero = 0; zero < length; ++zero) {
      std::u16string cut = text;
      cut[zero] = u'\0';
      if (zero + 1 < length) cut[zero + 1] = u'\0';  // a second zero right after changes nothing
      EXPECT_EQ(SidText(std::u16string_view(cut)), text.substr(0, zero)) << zero;
    }
  }
}

// The bound holds at its edge everywhere a SID enters: set on a user, given
// to a new user (as the store's load does), read from a client's own user
// object at Add. Only the text before a zero code unit counts.
TEST_F(RegisterRulesTest, ASidUpToTheBoundEntersAndOneUnitMoreIsInvalid) {
  struct Case {
    const char* name;
    std::u16string sid;
    bool accepted;
  };
  const std::u16string atBound(kMaxSidLength, u'1');
  const Case cases[] = {
      {"at the bound", atBound, true},
      {"one unit beyond", atBound + u"2", false},
      {"far beyond", std::u16string(8 * kMaxSidLength, u'1'), false},
      {"at the bound, more text behind a zero", atBound + std::u16string(1, u'\0') + u"2345", true},
      {"empty", u"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HRESULT expected = c.accepted ? S_OK : E_INVALIDARG;
    const std::u16string stored = c.sid.substr(0, c.sid.find(u'\0'));

    CComPtr<ITavrikUser> user = MakeUser(u"S-1-5-18");
    CComBSTR text(static_cast<int>(c.sid.size()), c.sid.data());
    EXPECT_EQ(user->put_SID(text), expected) << "put_SID";
    EXPECT_EQ(SidOf(user), c.accepted ? stored : u"S-1-5-18") << "a refused SID changes nothing";

    CComPtr<ITavrikUser> made;
    EXPECT_EQ(CreateTavrikUser(c.sid, &made), expected) << "CreateTavrikUser";
    EXPECT_EQ(made == nullptr, !c.accepted);

    Make();
    CComObject<CForeignUser>* foreign = nullptr;
    ASSERT_EQ(CComObject<CForeignUser>::CreateInstance(&foreign), S_OK);
    CComPtr<IDispatch> holder(foreign);
    foreign->sid = c.sid;
    EXPECT_EQ(collection_->Add(holder), expected) << "Add of a client's own user";
    EXPECT_EQ(Count(), c.accepted ? 1 : 0);
    EXPECT_EQ(store_.saves, c.accepted ? 1 : 0) << "nothing saved for a refused SID";
    collection_.reset();
    store_.saves = 0;
  }
}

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
