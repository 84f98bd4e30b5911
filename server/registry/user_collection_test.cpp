// The user collection: positions, admission by SID, removal, events and
// their order against the store's saves, listeners that call back in or
// disconnect while they are called, the snapshot enumerator, references.

#include "server/registry/user_collection.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/base/debug.h"
#include "server/registry/user_testing.h"

namespace {

using namespace registry_testing;

constexpr DISPID kUserAdded = _ITavrikUserCollectionEvents::DISPID_UserAdded;

// A user of another making: reports `sid` (or fails to), logs its
// destruction.
class CFakeUser : public CComObjectRootEx<CComSingleThreadModel>,
                  public IDispatchImpl<ITavrikUser, &IID_ITavrikUser, &LIBID_ZANDROLib, 1, 0> {
 public:
  BEGIN_COM_MAP(CFakeUser)
  COM_INTERFACE_ENTRY(ITavrikUser)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  ~CFakeUser() {
    // The log is optional: a fake that was given none goes silently, as in the tests that check
    // only admission.
    if (log) log->push_back("user " + Utf8(sid) + " gone");
  }
  // Answers with the SID and shares its failure, so a fake whose SID cannot be read has no name
  // either.
  HRESULT get_Name(BSTR* pVal) override { return get_SID(pVal); }
  HRESULT put_Name(BSTR) override { return S_OK; }
  HRESULT get_SID(BSTR* pVal) override {
    *pVal = nullptr;
    // The out pointer is already null here, so a failing read hands back no string that the caller
    // would have to free.
    if (FAILED(sidResult)) return sidResult;
    *pVal = SysAllocStringView(sid);
    return S_OK;
  }
  HRESULT put_SID(BSTR v) override {
    // sidResult is left as it is: a fake set to fail goes on failing after its SID has changed,
    // and reports the new one once sidResult is S_OK again.
    sid = BstrView(v);
    return S_OK;
  }

  std::u16string sid;
  HRESULT sidResult = S_OK;
  // Not owned. It must outlive the object, whose destructor writes to it.
  std::vector<std::string>* log = nullptr;
};

class CLoggedSink : public CEventSink {
 public:
  ~CLoggedSink() {
    // The destruction test leaves `name` as the base class sets it, which is where its expected
    // line "sink gone" comes from.
    if (log) log->push_back(name + " gone");
  }
};

// The parameter types choose the variant type: SHORT gives VT_I2 and LONG gives VT_I4, so a test
// row names the type it means instead of leaving it to a literal.
CComVariant I2(SHORT v) { return CComVariant(v); }
CComVariant I4(LONG v) { return CComVariant(v); }

class CollectionTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    store_.log = &log_;
    // Must be in place before Make(), because constructing the collection already loads from the
    // current store.
    scopedStore_ = std::make_unique<ScopedUserStore>(&store_);
  }
  void TearDown() override {
    // The collection goes first: its destruction saves once more, and that save has to reach
    // store_ while it is still the current store.
    collection_.reset();
    scopedStore_.reset();
    ServerTest::TearDown();
  }

  // Makes the collection, which loads store_.stored.
  ITavrikUserCollection* Make() {
    // The new collection is constructed before the assignment destroys an older one, so its load
    // would come before the old one's last save. A test that wants a second collection resets
    // collection_ first.
    collection_ = std::make_unique<Collection>();
    EXPECT_EQ(collection_->m_hResFinalConstruct, S_OK);
    return collection_.get();
  }
  ITavrikUserCollection* C() { return collection_.get(); }

  LONG Count() {
    // Starts at a value no count can have, so a call that fails without writing does not pass for
    // an empty collection.
    LONG n = -1;
    EXPECT_EQ(C()->get_Count(&n), S_OK);
    return n;
  }
  // The object at `position`, its reference handed to the caller.
  CComPtr<IDispatch> At(LONG position) {
    CComVariant item;
    EXPECT_EQ(C()->Item(I4(position), &item), S_OK);
    EXPECT_EQ(item.vt, VT_DISPATCH);
    // The returned pointer takes its own reference before `item` clears the one it got from Item.
    // Anything but VT_DISPATCH gives null, after the expectation above has already failed.
    return item.vt == VT_DISPATCH ? CComPtr<IDispatch>(item.pdispVal) : nullptr;
  }
  // Reads through Item and the users themselves, so it shows what they report now. After a put_SID
  // that can differ from the SID they were admitted under.
  std::vector<std::u16string> Sids() {
    std::vector<std::u16string> out;
    for (LONG i = 0; i < Count(); ++i) out.push_back(SidOf(At(i)));
    return out;
  }
  // Used as a temporary, its reference ends with the full statement, so it does not show up in a
  // RefsOf check on a later line.
  static CComPtr<IDispatch> Disp(ITavrikUser* user) { return CComPtr<IDispatch>(user); }
  static LONG RefsOf(IUnknown* p) {
    // Release returns the count after the decrement, which is the count before this pair. With two
    // holders, AddRef makes it 3 and Release reports 2.
    p->AddRef();
    return static_cast<LONG>(p->Release());
  }

  CComPtr<IConnectionPoint> Point() {
    CComQIPtr<IConnectionPointContainer> container(C());
    CComPtr<IConnectionPoint> point;
    EXPECT_EQ(container->FindConnectionPoint(DIID__ITavrikUserCollectionEvents, &point), S_OK);
    return point;
  }
  // Connects a new sink that logs as `name`; the connection and the caller
  // each hold a reference.
  CComPtr<CComObject<CEventSink>> Connect(const std::string& name, DWORD* cookie = nullptr) {
    CComPtr<CComObject<CEventSink>> sink = MakeObject<CEventSink>();
    sink->name = name;
    sink->log = &log_;
    // Always passed to Advise, so that a test which never disconnects its sink need not supply a
    // cookie.
    DWORD c = 0;
    EXPECT_EQ(Point()->Advise(sink->GetUnknown(), &c), S_OK);
    if (cookie) *cookie = c;
    return sink;
  }

  // Members are destroyed in reverse order, so even without TearDown the collection would go first
  // and still find the store and the log alive.
  FakeStore store_;
  std::vector<std::string> log_;
  std::unique_ptr<ScopedUserStore> scopedStore_;
  std::unique_ptr<Collection> collection_;
};

TEST_F(CollectionTest, LoadsFromTheStoreAndSavesOnceMoreWhenDestroyed) {
  store_.stored = {u"S-1-5-18", u"S-1-1-0", u"S-1-5-18"};  // the store does not test for duplicates
  Make();
  EXPECT_EQ(store_.loads, 1);
  EXPECT_EQ(store_.saves, 0) << "loading does not save";
  EXPECT_EQ(Sids(), store_.stored);
  EXPECT_EQ(Locks(), 3) << "one server lock per loaded user";

  // Removing one of the two entries leaves the SID registered.
  ASSERT_EQ(C()->Remove(0), S_OK);
  // Add returns S_OK for a refused duplicate as well, so the unchanged list below is the proof.
  // After Remove(0) the second S-1-5-18 is still listed and keeps the SID taken.
  CComPtr<ITavrikUser> again = MakeUser(u"S-1-5-18");
  EXPECT_EQ(C()->Add(Disp(again)), S_OK);
  EXPECT_EQ(Sids(), (std::vector<std::u16string>{u"S-1-1-0", u"S-1-5-18"}));
  // This object was refused and belongs to the test alone. Kept alive, it would hold a server lock
  // and the final count of 0 would be 1.
  again.Release();

  const int savesBefore = store_.saves;
  collection_.reset();
  EXPECT_EQ(store_.saves, savesBefore + 1);
  EXPECT_EQ(store_.saved, (std::vector<std::u16string>{u"S-1-1-0", u"S-1-5-18"}));
  EXPECT_EQ(Locks(), 0) << "every user released";
}

TEST_F(CollectionTest, ProcessStoreKeepsNothingYet) {
  // Takes the fixture's fake out of use, so this test runs against the store the process has by
  // default.
  SetUserStore(nullptr);
  Make();
  CComPtr<ITavrikUser> user = MakeUser(u"S-1-5-18");
  EXPECT_EQ(C()->Add(Disp(user)), S_OK);
  EXPECT_EQ(Count(), 1);
  user.Release();
  // Destroyed before the next Make(), so its last save is over by the time the second collection
  // loads. Had the store kept the user, the second Count would be 1.
  collection_.reset();
  Make();
  EXPECT_EQ(Count(), 0);
  // Neither counter goes below zero, so a sum of 0 shows that the fake store was neither loaded
  // from nor saved to.
  EXPECT_EQ(store_.loads + store_.saves, 0);
}

TEST_F(CollectionTest, ItemTakesAnI2OrI4PositionOnly) {
  Make();
  CComVariant probe;
  EXPECT_EQ(C()->Item(I4(0), &probe), E_INVALIDARG) << "every position of an empty collection";
  EXPECT_EQ(Count(), 0);
  EXPECT_EQ(C()->get_Count(nullptr), E_POINTER);

  std::vector<CComPtr<ITavrikUser>> users;
  for (const char16_t* sid : {u"S-1-5-18", u"S-1-1-0", u"S-1-5-32-544"}) {
    users.push_back(MakeUser(sid));
    ASSERT_EQ(C()->Add(Disp(users.back())), S_OK);
  }
  LONG one = 1;
  VARIANT byRef;
  VariantInit(&byRef);
  byRef.vt = VT_BYREF | VT_I4;
  // Copying a by-reference variant copies the pointer and not the LONG, so `one` has to stay alive
  // for as long as `cases` is used.
  byRef.plVal = &one;
  struct Case {
    const char* name;
    CComVariant index;
    HRESULT hr;
    int user;  // expected position on success
  };
  const Case cases[] = {
      {"VT_I2 1", I2(1), S_OK, 1},
      {"VT_I4 1", I4(1), S_OK, 1},
      {"VT_I4 0", I4(0), S_OK, 0},
      {"VT_I2 2", I2(2), S_OK, 2},
      {"VT_I4 Count", I4(3), E_INVALIDARG, -1},
      {"VT_I4 -1", I4(-1), E_INVALIDARG, -1},
      {"VT_I2 -1", I2(-1), E_INVALIDARG, -1},
      {"VT_BSTR \"1\"", CComVariant(u"1"), E_INVALIDARG, -1},
      {"VT_R8 1.0", CComVariant(1.0), E_INVALIDARG, -1},
      {"VT_BYREF|VT_I4 1", CComVariant(byRef), E_INVALIDARG, -1},
      {"VT_EMPTY", CComVariant(), E_INVALIDARG, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A plain VARIANT, so nothing clears it behind the test's back. The VT_I4 put there owns
    // nothing, and a successful Item can write over it without losing a resource.
    VARIANT out;
    out.vt = VT_I4;  // what the caller had there stays on failure
    out.lVal = 77;
    ASSERT_EQ(C()->Item(c.index, &out), c.hr);
    if (FAILED(c.hr)) {
      EXPECT_EQ(out.vt, VT_I4);
      EXPECT_EQ(out.lVal, 77);
      // Rows that fail carry -1 as their user, which must not reach the indexing of `users` below.
      continue;
    }
    ASSERT_EQ(out.vt, VT_DISPATCH);
    EXPECT_EQ(out.pdispVal, Disp(users[c.user]).p) << "the very pointer given to Add";
    EXPECT_EQ(RefsOf(out.pdispVal), 3) << "ours, the list's and the caller's";
    // Gives back the reference from Item. Without this the second row for position 1 would count 4
    // references instead of 3.
    VariantClear(&out);
  }
  EXPECT_EQ(C()->Item(I4(0), nullptr), E_POINTER);
}

TEST_F(CollectionTest, AddRefusesAnObjectWithoutAReadableSid) {
  Make();
  // The returned pointer is dropped; the connection alone keeps the sink alive, and any event
  // would leave a line in log_.
  Connect("sink");
  CComPtr<CComObject<CDispatchOnly>> dispatchOnly = MakeObject<CDispatchOnly>();
  CComPtr<CComObject<CFakeUser>> failing = MakeObject<CFakeUser>();
  failing->sidResult = E_OUTOFMEMORY;
  struct Case {
    const char* name;
    IDispatch* object;
  };
  const Case cases[] = {
      {"null", nullptr},
      {"IDispatch only", dispatchOnly},
      {"SID cannot be read", failing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(C()->Add(c.object), E_FAIL);
    EXPECT_EQ(Count(), 0);
    if (c.object) {
      // One reference is the local CComPtr's. A higher count would mean that Add had kept the
      // object or failed to release an interface it asked for.
      EXPECT_EQ(RefsOf(c.object), 1) << "the call's references given back";
    }
  }
  EXPECT_TRUE(log_.empty()) << "no event, no save";
}

TEST_F(CollectionTest, AddAdmitsEachSidOnceFiresThenSaves) {
  Make();
  CComPtr<CComObject<CEventSink>> sink = Connect("sink");
  struct Step {
    std::u16string sid;
    bool admitted;
  };
  // Six objects, four admitted: the list ends as S-1-5-18, s-1-5-18, the empty SID and S-1-5-18-
  // with its trailing hyphen. Both refusals come back as S_OK, so the log, the list and the
  // reference count have to tell them apart.
  const Step steps[] = {
      {u"S-1-5-18", true},
      {u"S-1-5-18", false},  // a second object with a registered SID
      {u"s-1-5-18", true},   // letter case counts
      {u"", true},           // the empty SID is admitted once
      {u"", false},
      {u"S-1-5-18-", true},  // a longer key, not a duplicate
  };
  std::vector<CComPtr<ITavrikUser>> users;
  std::vector<std::u16string> listed;
  for (const Step& s : steps) {
    SCOPED_TRACE(Utf8(s.sid));
    log_.clear();
    // Refused objects are kept too, so that users[1], the duplicate, stays alive and is a
    // different pointer from users[0] in the identity check after the loop.
    users.push_back(MakeUser(s.sid));
    ASSERT_EQ(C()->Add(Disp(users.back())), S_OK);
    if (s.admitted) {
      listed.push_back(s.sid);
      EXPECT_EQ(log_, (std::vector<std::string>{"sink:1", "save"})) << "UserAdded, then the save";
      // A save writes the whole list and not just the new entry, hence the comparison with
      // everything admitted so far.
      EXPECT_EQ(store_.saved, listed);
      EXPECT_EQ(RefsOf(users.back()), 2) << "ours and the list's";
    } else {
      EXPECT_TRUE(log_.empty()) << "no event, no save";
      EXPECT_EQ(RefsOf(users.back()), 1);
    }
    EXPECT_EQ(Sids(), listed);
  }
  EXPECT_EQ(At(0).p, Disp(users[0]).p) << "the first object stays listed";
  EXPECT_EQ(sink->malformed, 0);
}

TEST_F(CollectionTest, RemoveClosesTheGapSavesThenFiresOnce) {
  Make();
  CComPtr<CComObject<CEventSink>> sink = Connect("sink");
  std::vector<CComPtr<ITavrikUser>> users;
  for (const char16_t* sid : {u"S-1-5-18", u"S-1-1-0", u"S-1-5-32-544"}) {
    users.push_back(MakeUser(sid));
    ASSERT_EQ(C()->Add(Disp(users.back())), S_OK);
  }
  // While UserRemoved is delivered, the store already holds the removal.
  std::vector<std::u16string> savedAtEvent;
  // Runs inside Remove, so it copies what the store held at the moment of delivery. Read after
  // Remove returned, store_.saved could not show which came first.
  sink->handler = [&](DISPID) { savedAtEvent = store_.saved; };
  log_.clear();
  ASSERT_EQ(C()->Remove(0), S_OK);
  EXPECT_EQ(log_, (std::vector<std::string>{"save", "sink:2"}));
  EXPECT_EQ(savedAtEvent, (std::vector<std::u16string>{u"S-1-1-0", u"S-1-5-32-544"}));
  EXPECT_EQ(At(0).p, Disp(users[1]).p);
  EXPECT_EQ(At(1).p, Disp(users[2]).p);
  EXPECT_EQ(RefsOf(users[0]), 1) << "the list's reference given back";

  // Two users are left at positions 0 and 1, so 2 is the first position past the end. A bad
  // position is E_FAIL here, where Item answers E_INVALIDARG.
  for (LONG index : {2, 3, -1}) {
    SCOPED_TRACE(index);
    log_.clear();
    EXPECT_EQ(C()->Remove(index), E_FAIL);
    EXPECT_EQ(Count(), 2);
    EXPECT_TRUE(log_.empty()) << "no event, no save";
  }
  // From the back, so the position of the remaining user does not change between the two calls.
  ASSERT_EQ(C()->Remove(1), S_OK);
  ASSERT_EQ(C()->Remove(0), S_OK);
  log_.clear();
  EXPECT_EQ(C()->Remove(0), E_FAIL) << "empty";
  EXPECT_TRUE(log_.empty());
  EXPECT_EQ(sink->malformed, 0);
}

TEST_F(CollectionTest, ListenerCallsBackWhileTheEventIsDelivered) {
  Make();
  CComPtr<CComObject<CEventSink>> sink = Connect("sink");
  CComPtr<ITavrikUser> user = MakeUser(u"S-1-5-18");
  LONG countSeen = -1;
  CComPtr<IDispatch> itemSeen;
  // Starts with an entry no save writes, so that finding it empty afterwards proves that the
  // handler ran and the store had not been written yet.
  std::vector<std::u16string> savedAtEvent = {u"not read"};
  sink->handler = [&](DISPID id) {
    // The Remove below fires into this same handler before it returns. Without the test, that
    // nested call would ask for position 0 of an empty list.
    if (id != kUserAdded) return;
    // Served at once under the recursive lock, with the list already changed
    // and the store not yet written.
    countSeen = Count();
    itemSeen = At(0);
    savedAtEvent = store_.saved;
    EXPECT_EQ(C()->Remove(0), S_OK);
  };
  ASSERT_EQ(C()->Add(Disp(user)), S_OK);
  EXPECT_EQ(countSeen, 1);
  EXPECT_EQ(itemSeen.p, Disp(user).p);
  EXPECT_TRUE(savedAtEvent.empty());
  // The sink logs before it calls its handler. The first save and sink:2 therefore belong to the
  // nested Remove, and the last save is the outer Add finishing with an empty list.
  EXPECT_EQ(log_, (std::vector<std::string>{"sink:1", "save", "sink:2", "save"}));
  EXPECT_EQ(Count(), 0);
  // At handed over a reference of its own, which has to go before the count of 1 below can hold.
  itemSeen.Release();
  EXPECT_EQ(RefsOf(user), 1) << "removed inside the event: only ours is left";

  // The removal rebuilt the index, so the SID is free again.
  sink->handler = nullptr;
  EXPECT_EQ(C()->Add(Disp(user)), S_OK);
  EXPECT_EQ(Count(), 1);
}

TEST_F(CollectionTest, SinksComeAndGoWhileAnEventIsDelivered) {
  Make();
  CComPtr<IConnectionPoint> point = Point();
  // "first" is held by its connection only. While it is called it connects
  // "late" (a new slot at the end, past the slots this delivery serves) and
  // then disconnects itself: the firing's own reference keeps it alive until
  // it returns.
  CComPtr<CComObject<CEventSink>> late;
  DWORD firstCookie = 0;
  int firstCalls = 0;
  {
    CComPtr<CComObject<CEventSink>> first = Connect("first", &firstCookie);
    // `self` is a raw pointer because a counted one would keep the sink alive by itself and the
    // connection would no longer be the sole holder. `first` cannot be captured by reference
    // either, since it leaves scope before the event.
    first->handler = [&, self = first.p](DISPID) {
      ++firstCalls;
      late = Connect("late");
      // Comes after Connect on purpose: while "late" connects, "first" still occupies its slot, so
      // "late" has to take another one.
      EXPECT_EQ(point->Unadvise(firstCookie), S_OK);
      // Unadvise gave back the connection's reference, and this closure lives in the sink. Were
      // the sink destroyed already, both this write and the running handler would touch freed
      // memory.
      self->name = "first (disconnected)";  // still alive
    };
  }
  CComPtr<CComObject<CEventSink>> failing = Connect("failing");
  failing->failWith = E_UNEXPECTED;  // ignored; the others are still served
  CComPtr<CComObject<CEventSink>> last = Connect("last");
  CComPtr<ITavrikUser> a = MakeUser(u"S-1-5-18");
  CComPtr<ITavrikUser> b = MakeUser(u"S-1-1-0");
  ASSERT_EQ(C()->Add(Disp(a)), S_OK);
  EXPECT_EQ(log_, (std::vector<std::string>{"first:1", "failing:1", "last:1", "save"}));
  log_.clear();
  ASSERT_EQ(C()->Add(Disp(b)), S_OK);
  EXPECT_EQ(firstCalls, 1);
  // The second delivery leaves out "first" and reaches "late" after "last", which shows that both
  // changes made during the first delivery took effect for the next one.
  EXPECT_EQ(log_, (std::vector<std::string>{"failing:1", "last:1", "late:1", "save"}));
  for (CEventSink* s : {failing.p, last.p, late.p}) EXPECT_EQ(s->malformed, 0);
}

TEST_F(CollectionTest, ConnectionPointAndInterfaces) {
  Make();
  struct Case {
    const char* name;
    const IID& iid;
    HRESULT hr;
    bool sameAsCollection;
  };
  const Case cases[] = {
      {"IUnknown", IID_IUnknown, S_OK, true},
      {"ITavrikUserCollection", IID_ITavrikUserCollection, S_OK, true},
      {"IDispatch", IID_IDispatch, S_OK, true},
      {"IConnectionPointContainer", IID_IConnectionPointContainer, S_OK, false},
      {"ISupportErrorInfo", IID_ISupportErrorInfo, E_NOINTERFACE, false},
      {"ITavrikUser", IID_ITavrikUser, E_NOINTERFACE, false},
      {"IConnectionPoint", IID_IConnectionPoint, E_NOINTERFACE, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A non-null start value, so the null check below shows that a refused query clears the out
    // pointer.
    void* p = reinterpret_cast<void*>(1);
    ASSERT_EQ(C()->QueryInterface(c.iid, &p), c.hr);
    if (FAILED(c.hr)) {
      EXPECT_EQ(p, nullptr);
      continue;
    }
    // The flag only decides whether the address is compared. The container interface is another
    // base of the same object, so no equality is asked of it.
    if (c.sameAsCollection) {
      EXPECT_EQ(p, static_cast<void*>(C()));
    }
    static_cast<IUnknown*>(p)->Release();
  }

  // References are the server lock; Release never destroys the collection.
  const LONG before = g_module.GetLockCount();
  EXPECT_EQ(C()->AddRef(), static_cast<ULONG>(before + 1));
  EXPECT_EQ(C()->AddRef(), static_cast<ULONG>(before + 2));
  EXPECT_EQ(C()->Release(), static_cast<ULONG>(before + 1));
  EXPECT_EQ(C()->Release(), static_cast<ULONG>(before));
  EXPECT_EQ(Count(), 0) << "still there";

  CComQIPtr<IConnectionPointContainer> container(C());
  IConnectionPoint* none = reinterpret_cast<IConnectionPoint*>(1);
  EXPECT_EQ(container->FindConnectionPoint(IID_ITavrikUserCollection, &none), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(none, nullptr);
  CComPtr<IEnumConnectionPoints> points;
  ASSERT_EQ(container->EnumConnectionPoints(&points), S_OK);
  IConnectionPoint* got[2] = {};
  ULONG fetched = 0;
  // Two are asked for and there is one, so the call ends with S_FALSE and fetched 1; got[1] stays
  // null and needs no release.
  EXPECT_EQ(points->Next(2, got, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 1u);
  IID iid = IID_NULL;
  EXPECT_EQ(got[0]->GetConnectionInterface(&iid), S_OK);
  EXPECT_EQ(iid, DIID__ITavrikUserCollectionEvents);
  got[0]->Release();

  CComPtr<IConnectionPoint> point = Point();
  CComPtr<CComObject<CDispatchOnly>> dispatchOnly = MakeObject<CDispatchOnly>();
  DWORD cookie = 77;
  EXPECT_EQ(point->Advise(dispatchOnly->GetUnknown(), &cookie), CONNECT_E_CANNOTCONNECT);
  EXPECT_EQ(point->Advise(nullptr, &cookie), E_POINTER);
  EXPECT_EQ(point->Unadvise(12345), CONNECT_E_NOCONNECTION);
  // The refused Advise kept nothing: the count is back to the test's own reference.
  EXPECT_EQ(RefsOf(dispatchOnly), 1);
}

TEST_F(CollectionTest, DestructionSavesThenReleasesUsersThenSinks) {
  Make();
  {
    CComPtr<CComObject<CLoggedSink>> sink = MakeObject<CLoggedSink>();
    sink->log = &log_;
    DWORD cookie = 0;
    ASSERT_EQ(Point()->Advise(sink->GetUnknown(), &cookie), S_OK);
  }
  for (const char16_t* sid : {u"A", u"B"}) {
    CComPtr<CComObject<CFakeUser>> user = MakeObject<CFakeUser>();
    user->sid = sid;
    user->log = &log_;
    ASSERT_EQ(C()->Add(user), S_OK);
  }
  EXPECT_EQ(Locks(), 3) << "two users and the sink, each held by the collection only";
  log_.clear();
  collection_.reset();
  EXPECT_EQ(log_, (std::vector<std::string>{"save", "user A gone", "user B gone", "sink gone"}));
  EXPECT_EQ(store_.saved, (std::vector<std::u16string>{u"A", u"B"}));
}

TEST_F(CollectionTest, EnumeratorIsASnapshot) {
  Make();
  CComPtr<IUnknown> unk;
  ASSERT_EQ(C()->get__NewEnum(&unk), S_OK);
  CComQIPtr<IEnumVARIANT> empty(unk.p);
  ASSERT_TRUE(empty);
  CComVariant nothing;
  ULONG fetched = 99;
  EXPECT_EQ(empty->Next(1, &nothing, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 0u);
  EXPECT_EQ(nothing.vt, VT_EMPTY);
  EXPECT_EQ(C()->get__NewEnum(nullptr), E_POINTER);

  CComPtr<ITavrikUser> a = MakeUser(u"S-1-5-18");
  CComPtr<ITavrikUser> b = MakeUser(u"S-1-1-0");
  CComPtr<ITavrikUser> later = MakeUser(u"S-1-5-32-544");
  ASSERT_EQ(C()->Add(Disp(a)), S_OK);
  ASSERT_EQ(C()->Add(Disp(b)), S_OK);
  // Taken while `unk` and `empty` still hold the first enumerator and the test holds all three
  // users. These locks are in both readings, so the difference is the second enumerator alone.
  const LONG locksBefore = Locks();
  CComPtr<IUnknown> unk2;
  ASSERT_EQ(C()->get__NewEnum(&unk2), S_OK);
  EXPECT_EQ(Locks(), locksBefore + 1) << "the enumerator holds a server lock";
  EXPECT_EQ(RefsOf(a), 3) << "ours, the list's and the enumerator's copy";
  // The list goes from S-1-5-18, S-1-1-0 to S-1-1-0, S-1-5-32-544, while the enumerator must still
  // give the first pair.
  ASSERT_EQ(C()->Add(Disp(later)), S_OK);
  ASSERT_EQ(C()->Remove(0), S_OK);

  CComQIPtr<IEnumVARIANT> e(unk2.p);
  VARIANT got[3];
  for (VARIANT& v : got) VariantInit(&v);
  ASSERT_EQ(e->Next(3, got, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 2u);
  EXPECT_EQ(got[0].vt, VT_DISPATCH);
  EXPECT_EQ(got[0].pdispVal, Disp(a).p) << "removed since, still in the snapshot";
  EXPECT_EQ(got[1].pdispVal, Disp(b).p);
  EXPECT_EQ(got[2].vt, VT_EMPTY);
  for (VARIANT& v : got) VariantClear(&v);
  // Both pointers refer to the same enumerator, so both must go before its lock and its copies of
  // the users are given back.
  e.Release();
  unk2.Release();
  EXPECT_EQ(RefsOf(a), 1);
  EXPECT_EQ(Locks(), locksBefore) << "the enumerator gone";
}

TEST_F(CollectionTest, ChangedSidStaysIndexedUntilTheNextRemove) {
  Make();
  CComPtr<ITavrikUser> a = MakeUser(u"S-1-5-18");
  ASSERT_EQ(C()->Add(Disp(a)), S_OK);
  CComBSTR renamed(u"S-1-1-0");
  // The collection is not told of this: its index still holds S-1-5-18 while the listed user now
  // reports S-1-1-0.
  ASSERT_EQ(a->put_SID(renamed), S_OK);

  CComPtr<ITavrikUser> sameNew = MakeUser(u"S-1-1-0");
  CComPtr<ITavrikUser> sameOld = MakeUser(u"S-1-5-18");
  CComPtr<ITavrikUser> other = MakeUser(u"S-1-5-32-544");
  EXPECT_EQ(C()->Add(Disp(sameNew)), S_OK);
  EXPECT_EQ(Count(), 2) << "the new SID is not indexed yet";
  EXPECT_EQ(C()->Add(Disp(sameOld)), S_OK);
  EXPECT_EQ(Count(), 2) << "the old one still is";
  // These are the two entries saved by the Add of sameNew. The refused Add of sameOld saved
  // nothing.
  EXPECT_EQ(store_.saved, (std::vector<std::u16string>{u"S-1-1-0", u"S-1-1-0"})) << "saves write the current SID";

  ASSERT_EQ(C()->Add(Disp(other)), S_OK);
  ASSERT_EQ(C()->Remove(2), S_OK);  // rebuilds the index from what the users report now
  // After the rebuild the index holds just S-1-1-0, since no listed user reports S-1-5-18 any
  // more, and the object refused above is admitted.
  EXPECT_EQ(C()->Add(Disp(sameOld)), S_OK);
  EXPECT_EQ(Sids(), (std::vector<std::u16string>{u"S-1-1-0", u"S-1-1-0", u"S-1-5-18"}));
}

// Which SIDs Add admits, over random Adds, Removes, SID changes of listed
// users (of this process and of another making), users of another making
// that stop answering or fail, from a loaded register that holds a SID
// twice: always what an index emptied and refilled from every user at every
// removal admits (the model below does just that), however the collection
// keeps its index between removals.
TEST_F(CollectionTest, AdmissionFollowsAnIndexRebuiltAtEveryRemoval) {
  // A small pool makes collisions frequent. It mixes letter case, the empty SID and SIDs that are
  // prefixes of one another: the one ending in 100 begins the one ending in 1001, which begins the
  // one ending in 10011.
  const std::u16string pool[] = {u"S-1-5-18", u"S-1-1-0", u"s-1-5-18", u"", u"S-1-5-21-7-8-9-1001",
                                 u"S-1-5-21-7-8-9-10011", u"S-1-5-21-7-8-9-100"};
  // A store that loads a SID twice and saves nothing (users that fail to
  // give their SID are the point here, not what a save makes of them).
  class : public UserStore {
   public:
    void Load(CTavrikUserCollection& users) override {
      for (const char16_t* sid : {u"S-1-5-18", u"S-1-5-18", u"S-1-1-0"}) {
        EXPECT_EQ(users.AppendLoadedUser(MakeUser(sid), sid), S_OK);
      }
    }
    void Save(const CTavrikUserCollection&) override {}
  } store;
  const ScopedUserStore scoped(&store);
  Make();
  // The model: the list, and the index as the rules keep it.
  std::vector<CComPtr<IDispatch>> list;
  for (LONG i = 0; i < Count(); ++i) list.push_back(At(i));
  // Three entries are loaded but two SIDs are indexed, because the first two entries share theirs.
  std::set<std::u16string> index = {u"S-1-5-18", u"S-1-1-0"};
  // Holds every fake ever made, listed or not, so that a later step can still switch its
  // sidResult.
  std::vector<CComPtr<CComObject<CFakeUser>>> foreign;
  auto rebuild = [&] {
    index.clear();
    for (const CComPtr<IDispatch>& entry : list) {
      CComQIPtr<ITavrikUser> user(entry.p);
      if (!user) continue;
      CComBSTR sid;
      // Ends the refill instead of skipping the user, so those behind it stay out of the index.
      // With A, a failing user and B listed, the index is just A, and another B is admitted.
      if (FAILED(user->get_SID(&sid))) return;
      index.insert(std::u16string(sid.View()));
    }
  };
  // A fixed seed repeats the same sequence in every run, so a failing step number can be
  // reproduced.
  std::mt19937 random(7);
  auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  for (int step = 0; step < 3000; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    switch (pick(6)) {
      case 0:
      case 1: {
        CComPtr<IDispatch> user;
        const std::u16string sid = pool[pick(std::size(pool))];
        if (pick(5) == 0) {
          CComPtr<CComObject<CFakeUser>> fake = MakeObject<CFakeUser>();
          fake->sid = sid;
          foreign.push_back(fake);
          user = fake.p;
        } else {
          user = Disp(MakeUser(sid));
        }
        const bool admitted = !index.contains(sid);
        ASSERT_EQ(C()->Add(user), S_OK);
        // Add answers S_OK whether it admits or refuses, so the count is what shows its decision.
        ASSERT_EQ(Count(), static_cast<LONG>(list.size() + (admitted ? 1 : 0))) << Utf8(sid);
        if (admitted) {
          list.push_back(user);
          index.insert(sid);
        }
        break;
      }
      case 2: {
        if (list.empty()) break;
        const size_t at = pick(list.size());
        ASSERT_EQ(C()->Remove(static_cast<LONG>(at)), S_OK);
        list.erase(list.begin() + static_cast<ptrdiff_t>(at));
        rebuild();
        break;
      }
      case 3: {
        if (list.empty()) break;
        CComQIPtr<ITavrikUser> user(list[pick(list.size())].p);
        // The model's index is deliberately left alone: a changed SID counts from the next removal
        // on.
        user->put_SID(CComBSTR(pool[pick(std::size(pool))]));
        break;
      }
      case 4: {
        if (foreign.empty()) break;
        CFakeUser& user = *foreign[pick(foreign.size())];
        // About one pick in three makes the fake fail, the others let it answer again. Here too
        // the index stays as it is until a removal.
        user.sidResult = pick(3) == 0 ? E_FAIL : S_OK;
        break;
      }
      default: {
        // Probe: a SID of the pool added and, when admitted, removed again.
        const std::u16string sid = pool[pick(std::size(pool))];
        CComPtr<IDispatch> user = Disp(MakeUser(sid));
        const bool admitted = !index.contains(sid);
        ASSERT_EQ(C()->Add(user), S_OK);
        ASSERT_EQ(Count(), static_cast<LONG>(list.size() + (admitted ? 1 : 0))) << Utf8(sid);
        if (admitted) {
          list.push_back(user);
          index.insert(sid);
          // The new user is last in the list, so its position is the size less one. Its removal
          // also rebuilds the index, which brings earlier SID changes and failures into effect.
          ASSERT_EQ(C()->Remove(static_cast<LONG>(list.size() - 1)), S_OK);
          list.pop_back();
          rebuild();
        }
      }
    }
  }
  for (auto& user : foreign) user->sidResult = S_OK;
  collection_.reset();  // its final save goes to this test's store
}

TEST_F(CollectionTest, AddWritesEnterAndExitToTheDebugOutput) {
  Make();
  std::vector<std::string> lines;
  SetDebugOutputHook([&](const char* text) { lines.emplace_back(text); });
  CComPtr<CComObject<CEventSink>> sink = Connect("sink");
  CComPtr<ITavrikUser> a = MakeUser(u"S-1-5-18");
  CComPtr<ITavrikUser> b = MakeUser(u"S-1-1-0");
  sink->handler = [&](DISPID) {
    // The nested Add fires this handler again with a count of 2, and the test stops it there.
    if (Count() == 1) {
      EXPECT_EQ(C()->Add(Disp(b)), S_OK);
    }
  };
  EXPECT_EQ(C()->Add(Disp(a)), S_OK);
  EXPECT_EQ(C()->Add(nullptr), E_FAIL);
  // The hook writes to a local vector, so it has to be gone before the vector is, and before
  // TearDown destroys the collection.
  SetDebugOutputHook(nullptr);
  // The first two pairs are nested: b is added while a's event is being delivered. The last pair
  // is the refused null, which writes both lines although it fails.
  EXPECT_EQ(lines, (std::vector<std::string>{"Enter Add\n", "Enter Add\n", "Exit Add\n", "Exit Add\n", "Enter Add\n",
                                             "Exit Add\n"}));
  EXPECT_EQ(Count(), 2);
}

}  // namespace
