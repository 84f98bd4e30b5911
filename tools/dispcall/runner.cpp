// dispcall's statements against live objects.

#include "tools/dispcall/runner.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <string_view>

#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/activation/activation.h"
#include "platform/rpc/objbase.h"
#include "platform/automation/oaidl.h"
#include "tools/dispcall/values.h"

// IProvideClassInfo: how an object names its class (and through it, its
// default source interface). Standard interface; declared here because the
// platform has no other user of it.
inline constexpr IID IID_IProvideClassInfo = {0xB196B283, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
struct IProvideClassInfo : IUnknown {
  virtual HRESULT GetClassInfo(ITypeInfo** ppTI) = 0;

 protected:
  ~IProvideClassInfo() = default;
};
TAVRIK_INTERFACE_ID(IProvideClassInfo, IID_IProvideClassInfo);

namespace tavrik::dispcall {

struct Runner::Failure {
  std::string text;
};

namespace {

// "where: 0x80004005 E_FAIL: Unspecified error (source: description)".
std::string Describe(const std::string& where, HRESULT hr, const std::string& detail = {}) {
  std::string s = where.empty() ? DescribeHResult(hr) : where + ": " + DescribeHResult(hr);
  if (!detail.empty()) s += " (" + detail + ")";
  return s;
}

std::string TypeOf(const VARIANT& v) {
  const std::string typed = FormatValue(v, true);
  return typed.empty() ? "empty" : typed;
}

std::string MemberText(const Member& m) {
  std::string s = "." + m.name;
  if (m.hasArgs) s += "(...)";
  return s;
}

// The variable and the first `count` members of a path, as messages show it.
std::string PathText(const Path& p, size_t count) {
  std::string s = p.variable;
  for (size_t i = 0; i < count && i < p.members.size(); ++i) s += MemberText(p.members[i]);
  return s;
}
std::string PathText(const Path& p) { return PathText(p, p.members.size()); }

// The object a value holds, as IDispatch (an added reference); null when
// the value is not a non-null object.
ComPtr<IDispatch> ObjectOf(const VARIANT& in) {
  const VARIANT* v = &in;
  while (v->vt == (VT_VARIANT | VT_BYREF) && v->pvarVal) v = v->pvarVal;
  IUnknown* unk = nullptr;
  if (v->vt == VT_DISPATCH || v->vt == VT_UNKNOWN) unk = v->punkVal;
  if (v->vt == (VT_DISPATCH | VT_BYREF) || v->vt == (VT_UNKNOWN | VT_BYREF)) unk = v->ppunkVal ? *v->ppunkVal : nullptr;
  ComPtr<IDispatch> out;
  if (!unk) return out;
  void* p = nullptr;
  if (SUCCEEDED(unk->QueryInterface(IID_IDispatch, &p))) out.Attach(static_cast<IDispatch*>(p));
  return out;
}

// Invoke with everything a late-bound caller owes it. `args` in written
// order; by-reference ones point at storage the caller keeps. On
// DISP_E_EXCEPTION the answer is the EXCEPINFO's SCODE, with its source and
// description in *detail.
HRESULT InvokeDispid(IDispatch* obj, DISPID id, WORD flags, std::vector<VARIANT>& args, const VARIANT* putValue,
                     VARIANT* result, std::string* detail) {
  std::vector<VARIANT> reversed(args.rbegin(), args.rend());
  DISPID putId = DISPID_PROPERTYPUT;
  if (putValue) reversed.insert(reversed.begin(), *putValue);  // the value comes last, so first here
  DISPPARAMS params{reversed.empty() ? nullptr : reversed.data(), putValue ? &putId : nullptr,
                    static_cast<UINT>(reversed.size()), putValue ? 1u : 0u};
  EXCEPINFO excep{};
  UINT argErr = 0;
  HRESULT hr = obj->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, result, &excep, &argErr);
  if (hr == DISP_E_EXCEPTION) {
    if (excep.pfnDeferredFillIn) excep.pfnDeferredFillIn(&excep);
    if (excep.scode != 0) hr = excep.scode;
    const std::string source = BstrToUtf8(excep.bstrSource);
    const std::string description = BstrToUtf8(excep.bstrDescription);
    *detail = source.empty() ? description : description.empty() ? source : source + ": " + description;
  } else if ((hr == DISP_E_TYPEMISMATCH || hr == DISP_E_PARAMNOTFOUND) && argErr < reversed.size()) {
    // argErr counts from the last argument; the put value is no numbered one.
    const size_t written = reversed.size() - argErr;
    *detail = putValue && argErr == 0 ? "the value" : "argument " + std::to_string(written);
  }
  SysFreeString(excep.bstrSource);
  SysFreeString(excep.bstrDescription);
  SysFreeString(excep.bstrHelpFile);
  return hr;
}

// ---- the default source interface of an object

// The coclass's [default, source] interface: its IID and type information.
bool SourceOfCoclass(ITypeInfo* coclass, IID* iid, ComPtr<ITypeInfo>* info) {
  TYPEATTR* attr = nullptr;
  if (FAILED(coclass->GetTypeAttr(&attr))) return false;
  const WORD count = attr->cImplTypes;
  const bool isCoclass = attr->typekind == TKIND_COCLASS;
  coclass->ReleaseTypeAttr(attr);
  if (!isCoclass) return false;
  for (UINT i = 0; i < count; ++i) {
    INT flags = 0;
    HREFTYPE ref = 0;
    if (FAILED(coclass->GetImplTypeFlags(i, &flags))) continue;
    if ((flags & (IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE)) != (IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE)) continue;
    ComPtr<ITypeInfo> source;
    if (FAILED(coclass->GetRefTypeOfImplType(i, &ref)) ||
        FAILED(coclass->GetRefTypeInfo(ref, source.ReleaseAndGetAddressOf())) ||
        FAILED(source->GetTypeAttr(&attr))) {
      continue;
    }
    *iid = attr->guid;
    source->ReleaseTypeAttr(attr);
    *info = std::move(source);
    return true;
  }
  return false;
}

// Whether `coclass` names the interface `itf` as its default one.
bool IsDefaultInterfaceOf(ITypeInfo* coclass, REFIID itf) {
  TYPEATTR* attr = nullptr;
  if (FAILED(coclass->GetTypeAttr(&attr))) return false;
  const WORD count = attr->cImplTypes;
  coclass->ReleaseTypeAttr(attr);
  for (UINT i = 0; i < count; ++i) {
    INT flags = 0;
    HREFTYPE ref = 0;
    ComPtr<ITypeInfo> impl;
    if (FAILED(coclass->GetImplTypeFlags(i, &flags)) || !(flags & IMPLTYPEFLAG_FDEFAULT) ||
        (flags & IMPLTYPEFLAG_FSOURCE) || FAILED(coclass->GetRefTypeOfImplType(i, &ref)) ||
        FAILED(coclass->GetRefTypeInfo(ref, impl.ReleaseAndGetAddressOf())) || FAILED(impl->GetTypeAttr(&attr))) {
      continue;
    }
    const bool same = IsEqualIID(attr->guid, itf);
    impl->ReleaseTypeAttr(attr);
    if (same) return true;
  }
  return false;
}

// The object's default source interface: from IProvideClassInfo when the
// object has it, else from the coclass of its type library whose default
// interface is the one the object's type information describes, else the
// object's only connection point (its names then unknown).
HRESULT FindDefaultSource(IDispatch* obj, IConnectionPointContainer* container, IID* iid, ComPtr<ITypeInfo>* info) {
  void* p = nullptr;
  if (SUCCEEDED(obj->QueryInterface(IID_IProvideClassInfo, &p))) {
    ComPtr<IProvideClassInfo> pci;
    pci.Attach(static_cast<IProvideClassInfo*>(p));
    ComPtr<ITypeInfo> coclass;
    if (SUCCEEDED(pci->GetClassInfo(coclass.ReleaseAndGetAddressOf())) && coclass &&
        SourceOfCoclass(coclass.Get(), iid, info)) {
      return S_OK;
    }
  }
  ComPtr<ITypeInfo> own;
  if (SUCCEEDED(obj->GetTypeInfo(0, LOCALE_USER_DEFAULT, own.ReleaseAndGetAddressOf())) && own) {
    TYPEATTR* attr = nullptr;
    ComPtr<ITypeLib> lib;
    UINT index = 0;
    if (SUCCEEDED(own->GetTypeAttr(&attr))) {
      const IID itf = attr->guid;
      own->ReleaseTypeAttr(attr);
      if (SUCCEEDED(own->GetContainingTypeLib(lib.ReleaseAndGetAddressOf(), &index)) && lib) {
        const UINT n = lib->GetTypeInfoCount();
        for (UINT i = 0; i < n; ++i) {
          TYPEKIND kind;
          ComPtr<ITypeInfo> coclass;
          if (FAILED(lib->GetTypeInfoType(i, &kind)) || kind != TKIND_COCLASS ||
              FAILED(lib->GetTypeInfo(i, coclass.ReleaseAndGetAddressOf()))) {
            continue;
          }
          if (IsDefaultInterfaceOf(coclass.Get(), itf) && SourceOfCoclass(coclass.Get(), iid, info)) return S_OK;
        }
      }
    }
  }
  ComPtr<IEnumConnectionPoints> points;
  HRESULT hr = container->EnumConnectionPoints(points.ReleaseAndGetAddressOf());
  if (FAILED(hr)) return hr;
  IConnectionPoint* first = nullptr;
  ULONG fetched = 0;
  hr = points->Next(1, &first, &fetched);
  if (hr != S_OK || !first) return CONNECT_E_NOCONNECTION;
  ComPtr<IConnectionPoint> cp;
  cp.Attach(first);
  info->Reset();
  return cp->GetConnectionInterface(iid);
}

// ---- the event sink

// Receives the events of one connection: answers IUnknown, IDispatch and
// the source interface, and hands every Invoke to its callback. Lives on
// the heap; the connection point holds a reference while connected.
class EventSink final : public IDispatch {
 public:
  using Callback = std::function<void(DISPID, const DISPPARAMS*)>;
  EventSink(const IID& iid, Callback callback) : iid_(iid), callback_(std::move(callback)) {}

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IDispatch) && !IsEqualIID(riid, iid_)) {
      return E_NOINTERFACE;
    }
    *ppv = static_cast<IDispatch*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT GetTypeInfoCount(UINT* pctinfo) override {
    if (!pctinfo) return E_POINTER;
    *pctinfo = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** ppTInfo) override {
    if (ppTInfo) *ppTInfo = nullptr;
    return DISP_E_BADINDEX;
  }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT cNames, LCID, DISPID* rgDispId) override {
    for (UINT i = 0; rgDispId && i < cNames; ++i) rgDispId[i] = DISPID_UNKNOWN;
    return DISP_E_UNKNOWNNAME;
  }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result, EXCEPINFO*, UINT*) override {
    if (result) VariantInit(result);
    // Nothing may leave a member: a failing callback has recorded its failure.
    try {
      callback_(id, params);
    } catch (...) {
    }
    return S_OK;
  }

 private:
  ~EventSink() = default;

  std::atomic<ULONG> refs_{0};
  IID iid_;
  Callback callback_;
};

// ---- interruption of a listen

// While it exists, SIGINT writes a byte to a pipe that the wait watches, so
// that Ctrl-C ends the listen (and only it) cleanly.
class InterruptPipe {
 public:
  InterruptPipe() {
    if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
      fds_[0] = fds_[1] = -1;
      return;
    }
    writeFd_ = fds_[1];
    struct sigaction sa = {};
    sa.sa_handler = &OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &old_);
  }
  InterruptPipe(const InterruptPipe&) = delete;
  InterruptPipe& operator=(const InterruptPipe&) = delete;
  ~InterruptPipe() {
    if (fds_[0] < 0) return;
    sigaction(SIGINT, &old_, nullptr);
    writeFd_ = -1;
    close(fds_[0]);
    close(fds_[1]);
  }
  int fd() const { return fds_[0]; }

 private:
  static void OnSignal(int) {
    const int saved = errno;
    const int fd = writeFd_.load();
    if (fd >= 0) [[maybe_unused]] ssize_t n = write(fd, "i", 1);
    errno = saved;
  }
  static inline std::atomic<int> writeFd_{-1};
  int fds_[2] = {-1, -1};
  struct sigaction old_ = {};
};

}  // namespace

// ---- the runner

Runner::Runner(std::ostream& out, std::ostream& err, RunOptions options) : out_(out), err_(err), options_(options) {}

Runner::~Runner() { Clear(); }

void Runner::Clear() { vars_.clear(); }

void Runner::Print(const VARIANT& v) { out_ << FormatValue(v, options_.typed) << '\n' << std::flush; }

bool Runner::Run(const Statement& st) {
  Failure f;
  bool ok = false;
  switch (st.kind) {
    case Statement::Kind::kSet: ok = RunSet(st, &f); break;
    case Statement::Kind::kGet: ok = RunGet(st, &f); break;
    case Statement::Kind::kPut:
    case Statement::Kind::kPutRef: ok = RunPut(st, &f); break;
    case Statement::Kind::kCall: ok = RunCall(st, &f); break;
    case Statement::Kind::kEach: ok = RunEach(st, &f); break;
    case Statement::Kind::kListen: ok = RunListen(st, &f); break;
    case Statement::Kind::kEcho:
      out_ << st.text << '\n' << std::flush;
      ok = true;
      break;
    case Statement::Kind::kRelease:
      vars_.erase(st.variable);
      ok = true;
      break;
  }
  if (!ok) err_ << "dispcall: line " << st.line << ": " << st.source << ": " << f.text << '\n' << std::flush;
  return ok;
}

bool Runner::RunSet(const Statement& st, Failure* f) {
  Variant value;
  if (st.create) {
    CLSID clsid;
    const std::u16string name = Utf8ToUtf16(st.className);
    HRESULT hr = st.className[0] == '{' ? CLSIDFromString(name.c_str(), &clsid) : CLSIDFromProgID(name.c_str(), &clsid);
    if (FAILED(hr)) {
      f->text = Describe("class " + st.className, hr);
      return false;
    }
    void* p = nullptr;
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, &p);
    if (FAILED(hr)) {
      f->text = Describe("create " + st.className, hr);
      return false;
    }
    ComPtr<IDispatch> object;
    object.Attach(static_cast<IDispatch*>(p));
    value = Variant(object.Get());
  } else if (!EvalValue(st.value, &value, f)) {
    return false;
  }
  vars_[st.variable] = std::move(value);
  return true;
}

bool Runner::RunGet(const Statement& st, Failure* f) {
  Variant value;
  if (!Eval(st.path, st.path.members.size(), &value, f)) return false;
  Print(value);
  return true;
}

bool Runner::RunPut(const Statement& st, Failure* f) {
  Variant target;
  const size_t last = st.path.members.size() - 1;
  if (!Eval(st.path, last, &target, f)) return false;
  Variant value;
  if (!EvalValue(st.value, &value, f)) return false;
  const WORD flags = st.kind == Statement::Kind::kPut ? DISPATCH_PROPERTYPUT : DISPATCH_PROPERTYPUTREF;
  Variant ignored;
  return CallMember(target, PathText(st.path, last), st.path.members[last], flags, &value.Get(), &ignored, f);
}

bool Runner::RunCall(const Statement& st, Failure* f) {
  Variant target;
  const size_t last = st.path.members.size() - 1;
  if (!Eval(st.path, last, &target, f)) return false;
  Variant result;
  if (!CallMember(target, PathText(st.path, last), st.path.members[last], DISPATCH_METHOD | DISPATCH_PROPERTYGET,
                  nullptr, &result, f)) {
    return false;
  }
  if (result.Type() != VT_EMPTY) Print(result);
  return true;
}

bool Runner::RunEach(const Statement& st, Failure* f) {
  Variant collection;
  if (!Eval(st.path, st.path.members.size(), &collection, f)) return false;
  ComPtr<IDispatch> object = ObjectOf(collection);
  if (!object) {
    f->text = "the value is " + TypeOf(collection) + ", not an object";
    return false;
  }
  std::vector<VARIANT> none;
  Variant enumerable;
  std::string detail;
  HRESULT hr = InvokeDispid(object.Get(), DISPID_NEWENUM, DISPATCH_METHOD | DISPATCH_PROPERTYGET, none, nullptr,
                            enumerable.ReleaseAndGetAddressOf(), &detail);
  if (FAILED(hr)) {
    f->text = Describe("_NewEnum", hr, detail);
    return false;
  }
  const VARIANT& e = enumerable.Get();
  IUnknown* unk = (e.vt == VT_UNKNOWN || e.vt == VT_DISPATCH) ? e.punkVal : nullptr;
  ComPtr<IEnumVARIANT> items;
  void* p = nullptr;
  hr = unk ? unk->QueryInterface(IID_IEnumVARIANT, &p) : DISP_E_TYPEMISMATCH;
  if (FAILED(hr)) {
    f->text = Describe("_NewEnum", hr, "no IEnumVARIANT");
    return false;
  }
  items.Attach(static_cast<IEnumVARIANT*>(p));
  for (size_t index = 0;; ++index) {
    Variant item;
    ULONG fetched = 0;
    hr = items->Next(1, item.ReleaseAndGetAddressOf(), &fetched);
    if (FAILED(hr)) {
      f->text = Describe("IEnumVARIANT::Next", hr);
      return false;
    }
    if (hr != S_OK || fetched == 0) return true;
    Variant shown;
    if (!Walk(item, "element " + std::to_string(index), st.chain, st.chain.size(), &shown, f)) return false;
    Print(shown);
  }
}

bool Runner::RunListen(const Statement& st, Failure* f) {
  Variant source;
  if (!Eval(st.path, st.path.members.size(), &source, f)) return false;
  ComPtr<IDispatch> object = ObjectOf(source);
  if (!object) {
    f->text = "the value is " + TypeOf(source) + ", not an object";
    return false;
  }
  void* p = nullptr;
  HRESULT hr = object->QueryInterface(IID_IConnectionPointContainer, &p);
  if (FAILED(hr)) {
    f->text = Describe("IConnectionPointContainer", hr, "the object fires no events");
    return false;
  }
  ComPtr<IConnectionPointContainer> container;
  container.Attach(static_cast<IConnectionPointContainer*>(p));
  IID iid;
  ComPtr<ITypeInfo> names;
  hr = FindDefaultSource(object.Get(), container.Get(), &iid, &names);
  if (FAILED(hr)) {
    f->text = Describe("default source interface", hr);
    return false;
  }
  ComPtr<IConnectionPoint> point;
  hr = container->FindConnectionPoint(iid, point.ReleaseAndGetAddressOf());
  if (FAILED(hr)) {
    f->text = Describe("FindConnectionPoint", hr);
    return false;
  }

  long received = 0;
  bool actionFailed = false;
  EventSink* sink = new EventSink(iid, [&](DISPID id, const DISPPARAMS* params) {
    std::string name = "dispid " + std::to_string(id);
    if (names) {
      BSTR first = nullptr;
      UINT got = 0;
      if (SUCCEEDED(names->GetNames(id, &first, 1, &got)) && got == 1) name = BstrToUtf8(first);
      SysFreeString(first);
    }
    std::string line = "event " + name;
    if (params && params->cArgs > 0) {
      line += "(";
      for (UINT i = 0; i < params->cArgs; ++i) {
        line += (i ? ", " : "") + FormatValue(params->rgvarg[params->cArgs - 1 - i], true);
      }
      line += ")";
    }
    out_ << line << '\n' << std::flush;
    ++received;
    // The action runs inside the event: its calls reach the source while
    // the source still waits for this sink.
    if (st.action && !actionFailed && !Run(*st.action)) actionFailed = true;
  });
  ComPtr<IDispatch> sinkRef(static_cast<IDispatch*>(sink));
  DWORD cookie = 0;
  hr = point->Advise(sinkRef.Get(), &cookie);
  if (FAILED(hr)) {
    f->text = Describe("Advise", hr);
    return false;
  }
  out_ << "listening" << '\n' << std::flush;

  int apartmentFd = -1;
  hr = CoGetApartmentFd(&apartmentFd);
  InterruptPipe interrupt;
  using Clock = std::chrono::steady_clock;
  const auto deadline = st.timeoutSeconds
                            ? Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                 std::chrono::duration<double>(*st.timeoutSeconds))
                            : Clock::time_point::max();
  while (SUCCEEDED(hr) && !actionFailed && !(st.count && received >= *st.count)) {
    int waitMs = -1;
    if (st.timeoutSeconds) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      waitMs = static_cast<int>(std::min<long long>(left, 1000 * 60 * 60));
    }
    pollfd fds[2] = {{apartmentFd, POLLIN, 0}, {interrupt.fd(), POLLIN, 0}};
    const int ready = poll(fds, interrupt.fd() >= 0 ? 2 : 1, waitMs);
    if (ready < 0 && errno != EINTR) {
      hr = HResultFromErrno(errno);
      break;
    }
    if (interrupt.fd() >= 0 && (fds[1].revents & POLLIN)) break;
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) hr = CoPumpApartment();
  }
  // Unadvise failing (the source is gone, say) leaves nothing to undo here.
  point->Unadvise(cookie);
  if (actionFailed) {
    f->text = "the action of the listen failed";
    return false;
  }
  if (FAILED(hr)) {
    f->text = Describe("waiting for events", hr);
    return false;
  }
  return true;
}

bool Runner::Eval(const Path& path, size_t count, Variant* out, Failure* f) {
  auto it = vars_.find(path.variable);
  if (it == vars_.end()) {
    f->text = "no variable '" + path.variable + "'";  // released by an earlier listen action
    return false;
  }
  return Walk(it->second, path.variable, path.members, count, out, f);
}

bool Runner::Walk(Variant current, std::string where, const std::vector<Member>& members, size_t count,
                  Variant* out, Failure* f) {
  for (size_t i = 0; i < count; ++i) {
    Variant next;
    if (!CallMember(current, where, members[i], DISPATCH_PROPERTYGET | DISPATCH_METHOD, nullptr, &next, f)) {
      return false;
    }
    where += MemberText(members[i]);
    current = std::move(next);
  }
  *out = std::move(current);
  return true;
}

bool Runner::CallMember(const Variant& current, const std::string& where, const Member& m, WORD flags,
                        const VARIANT* putValue, Variant* result, Failure* f) {
  const std::string here = where + MemberText(m);
  ComPtr<IDispatch> object = ObjectOf(current);
  if (!object) {
    f->text = (where.empty() ? std::string("the value") : where) + " is " + TypeOf(current) + ", not an object";
    return false;
  }
  std::u16string name = Utf8ToUtf16(m.name);
  LPOLESTR names[] = {name.data()};
  DISPID id = DISPID_UNKNOWN;
  HRESULT hr = object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
  if (FAILED(hr)) {
    f->text = Describe(here, hr, "no member " + m.name);
    return false;
  }

  // Arguments own their values here; by-reference ones point at storage
  // that lives until the call has returned (a variable's own value, or a
  // temporary).
  std::deque<Variant> storage;
  std::vector<VARIANT> args;
  std::vector<std::pair<size_t, const Variant*>> refs;  // argument number, storage
  for (size_t i = 0; i < m.args.size(); ++i) {
    const Value& a = m.args[i];
    if (!a.byRef) {
      storage.emplace_back();
      if (!EvalValue(a, &storage.back(), f)) return false;
      args.push_back(storage.back().Get());
      continue;
    }
    Variant* target = nullptr;
    if (a.kind == Value::Kind::kPath) {
      target = &vars_[a.path.variable];
      if (a.type) {
        VARIANT converted;
        VariantInit(&converted);
        hr = ChangeToType(target->Get(), *a.type, &converted);
        if (FAILED(hr)) {
          f->text = Describe(a.path.variable + ":" + TypeName(*a.type), hr);
          return false;
        }
        target->Attach(converted);
      }
    } else {
      storage.emplace_back(a.literal);
      target = &storage.back();
    }
    VARIANT ref;
    VariantInit(&ref);
    VARIANT* referent = target->GetAddressOf();
    if (a.kind == Value::Kind::kPath && !a.type) {
      // A variable keeps whatever type the callee leaves in it.
      ref.vt = VT_VARIANT | VT_BYREF;
      ref.pvarVal = referent;
    } else if (referent->vt == VT_EMPTY || referent->vt == VT_NULL) {
      ref.vt = VT_VARIANT | VT_BYREF;
      ref.pvarVal = referent;
    } else {
      ref.vt = static_cast<VARTYPE>(referent->vt | VT_BYREF);
      ref.byref = &referent->llVal;  // every scalar starts at the union's start
    }
    args.push_back(ref);
    refs.emplace_back(i + 1, target);
  }

  std::string detail;
  hr = InvokeDispid(object.Get(), id, flags, args, putValue, result->ReleaseAndGetAddressOf(), &detail);
  if (FAILED(hr)) {
    f->text = Describe(here, hr, detail);
    return false;
  }
  for (const auto& [number, value] : refs) out_ << "&" << number << " = " << FormatValue(value->Get(), options_.typed) << '\n';
  out_ << std::flush;
  return true;
}

bool Runner::EvalValue(const Value& v, Variant* out, Failure* f) {
  if (v.kind != Value::Kind::kPath) {
    *out = v.literal;
    return true;
  }
  Variant value;
  if (!Eval(v.path, v.path.members.size(), &value, f)) return false;
  if (v.type) {
    VARIANT converted;
    VariantInit(&converted);
    const HRESULT hr = ChangeToType(value.Get(), *v.type, &converted);
    if (FAILED(hr)) {
      f->text = Describe(PathText(v.path) + ":" + TypeName(*v.type), hr);
      return false;
    }
    value.Attach(converted);
  }
  *out = std::move(value);
  return true;
}

}  // namespace tavrik::dispcall
