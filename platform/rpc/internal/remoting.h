// The remoting runtime of one apartment: its endpoint, its connections, its
// export and import tables, and the sending of calls and answers. Internal
// to platform/rpc (objbase.h is the public face); proxy.cpp, stub.cpp and
// marshal.cpp build on it.
//
// Compatibility: the reference rules of COM across processes, kept by the
// tables (export_table.h, import_table.h): an exporter counts, per
// connection, the references it handed out; the importer counts its own
// references locally and gives the remote ones back (a kRelease frame) when
// its proxy's count reaches zero; when a connection ends, every reference
// its peer held is released at once. A peer that breaks the protocol loses
// its connection, with one line on stderr naming its pid and what it did;
// the process and its other peers go on.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "apartment.h"
#include "export_table.h"
#include "import_table.h"
#include "marshal_desc.h"
#include "transport.h"
#include "platform/rpc/wire.h"

namespace tavrik::com {

class Runtime;
class ProxyManager;

// ---- outgoing calls
struct PendingCall {
  bool done = false;
  HRESULT hr = S_OK;           // S_OK: `reply` holds the answer; else why there is none
  std::vector<uint8_t> reply;  // the answer's body
};

// The calls waiting on one connection, by call id: a few at a time (one,
// and one more per nested wait), so a flat list that keeps its storage
// costs no allocation per call, where a map would cost a node.
class PendingCalls {
 public:
  void Add(uint32_t id, PendingCall* pc) { items_.emplace_back(id, pc); }
  // The call with this id, taken off the list; null when there is none.
  PendingCall* Take(uint32_t id) {
    // The innermost wait, last added, is the one usually answered.
    for (size_t i = items_.size(); i-- > 0;) {
      if (items_[i].first != id) continue;
      PendingCall* pc = items_[i].second;
      items_[i] = items_.back();
      items_.pop_back();
      return pc;
    }
    return nullptr;
  }
  auto begin() { return items_.begin(); }
  auto end() { return items_.end(); }
  void clear() { items_.clear(); }

 private:
  std::vector<std::pair<uint32_t, PendingCall*>> items_;
};

// ---- connections
class Connection final : public FdWatcher, public std::enable_shared_from_this<Connection> {
 public:
  // Takes over fd. endpoint: the endpoint connected to (empty when accepted).
  Connection(Runtime* rt, int fd, std::string endpoint);
  void OnFdReady(uint32_t events) override;
  bool WaitAndRead() override;
  // Watches for writability while output is queued, and only then.
  void WatchOutput();
  uint32_t NextCallId() {
    if (++nextCallId_ == 0) ++nextCallId_;
    return nextCallId_;
  }

  Runtime* const rt;  // valid while !closed
  const uint64_t serial;
  transport::FrameStream stream;
  transport::PeerIdentity peer;
  const std::string endpoint;
  bool closed = false;
  bool watched = false;  // in the apartment's poll set
  bool counted = false;  // in its user's count of accepted connections
  // Our calls waiting for their answers, by call id.
  PendingCalls pending;
  // References we give back but have not sent yet (oid, references): they
  // travel in front of the next frame sent on this connection, or go on
  // their own before the apartment waits (Runtime::FlushReleases).
  std::vector<std::pair<uint64_t, uint32_t>> deferredReleases;

 private:
  // Queues the frames the last read completed, and the connection's end
  // when `open` is false or a frame was bad.
  void TakeIn(bool open);
  uint32_t nextCallId_ = 0;
  bool watchingOutput_ = false;
};

// Connections another user may hold open to one apartment at a time; more
// are refused (closed as soon as accepted) until some end.
constexpr size_t kMaxConnectionsPerUser = 256;

// ---- the runtime
class Runtime final : public ApartmentRuntime, public FdWatcher {
 public:
  // The calling thread's runtime, made on first need; CO_E_NOTINITIALIZED
  // when the thread is not an apartment.
  static Runtime* Current(HRESULT* hr);
  static Runtime* CurrentIfExists();
  // The calling thread's runtime as long as it exists, also while the last
  // CoUninitialize closes it (objects that its peers' rundown ends then
  // still give back what they hold: proxies, exports, registrations).
  static Runtime* OfThread();

  explicit Runtime(Apartment* apt);
  ~Runtime() override;
  void Shutdown() override;
  void Abandon() override;
  void OnFdReady(uint32_t events) override;  // the listening socket

  Apartment* const apt;
  const uint64_t serial;  // distinguishes this runtime from a later one of the same thread

  // ---- endpoint
  // Creates the listening endpoint on the first export.
  HRESULT EnsureEndpoint();
  const std::string& Endpoint() const { return endpoint_; }

  // ---- connections
  // A connection to the apartment at `endpoint`, reused while it lasts.
  // With `server` (a uid): only when the process at the other end runs as
  // that user, checked before anything is sent (E_ACCESSDENIED, logged).
  static constexpr uid_t kAnyServer = static_cast<uid_t>(-1);
  HRESULT ConnectTo(const std::string& endpoint, std::shared_ptr<Connection>* out, uid_t server = kAnyServer);
  // Ends a connection: its calls fail, its peer's references are released,
  // its proxies stop working. `violation` logs the reason.
  void Drop(const std::shared_ptr<Connection>& c, const char* reason, bool violation);
  // A frame taken in from c, in arrival order.
  void OnFrame(const std::shared_ptr<Connection>& c, const wire::FrameHeader& h, std::vector<uint8_t>& body,
               bool nested);

  // ---- calls
  // Sends a request and serves incoming calls until its answer comes.
  // Fails when the frame cannot be sent or the connection ends first.
  // deadlineMs (0: none): an answer that has not come by then is given up
  // (RPC_E_TIMEOUT) and c is dropped, with a log line (proxy_control.h).
  HRESULT Call(const std::shared_ptr<Connection>& c, wire::Writer& w, std::vector<uint8_t>* reply,
               DWORD deadlineMs = 0);
  void Reply(const std::shared_ptr<Connection>& c, uint32_t callId, wire::Writer& w);
  void ReplyResult(const std::shared_ptr<Connection>& c, uint32_t callId, HRESULT hr);
  // Gives refs references on oid back to c's peer now (with whatever else
  // waits to be given back on c).
  void SendRelease(const std::shared_ptr<Connection>& c, uint64_t oid, uint32_t refs);
  // Gives them back with the next frame sent on c, so that a proxy's final
  // release costs no message of its own, unless we hold no other proxy on
  // c's peer (then at once, as SendRelease). They are sent on their own, at
  // the latest, before the apartment next waits or at its next pump (a
  // posted task: a GUI loop that never waits in the apartment still pumps
  // it), and before the apartment's connections close. A peer whose
  // connection ends first releases them itself (its rundown).
  void DeferRelease(const std::shared_ptr<Connection>& c, uint64_t oid, uint32_t refs);
  // Sends every connection's deferred releases.
  void FlushReleases();
  void FlushDeferred() override;
  // Takes the reference a token holds at c's peer.
  HRESULT Claim(const std::shared_ptr<Connection>& c, uint64_t oid, uint64_t token);
  // Asks c's peer to put aside one reference on oid for a third apartment.
  HRESULT Transfer(const std::shared_ptr<Connection>& c, uint64_t oid, uint64_t* token);

  // ---- tables
  // What this apartment has exported, and to whom (peers by connection
  // serial); what it has imported, by connection serial.
  ExportTable& exports() { return exports_; }
  ImportTable& imports() { return imports_; }
  // CoDisconnectObject: cuts p's object off and tells every peer that held
  // it (a kDisconnect frame).
  HRESULT DisconnectObject(IUnknown* p);

  // ---- rundown notices (proxy_control.h)
  // 0 when memory runs out.
  DWORD AddRundownCallback(CO_RUNDOWN_CALLBACK callback, void* context);
  bool RemoveRundownCallback(DWORD cookie);

 private:
  void HandleRelease(const std::shared_ptr<Connection>& c, std::vector<uint8_t>& body);
  void HandleDisconnect(const std::shared_ptr<Connection>& c, std::vector<uint8_t>& body);
  // After a send to c failed: takes in, in order, what its peer sent before
  // it went (a disconnect notice above all), then ends the connection.
  void TakeInLastWords(const std::shared_ptr<Connection>& c);
  void HandleSystemRequest(const std::shared_ptr<Connection>& c, uint32_t callId, const wire::RequestHead& head,
                           wire::Reader& r);
  void Close(bool runObjectCode);
  // Sends frame on c, preceded by c's deferred releases in the same write.
  HRESULT SendCarrying(const std::shared_ptr<Connection>& c, std::vector<uint8_t>& frame);
  // Sends frame on c; what the socket does not take waits in c's queue.
  HRESULT SendOn(const std::shared_ptr<Connection>& c, const std::vector<uint8_t>& frame, unsigned frames = 1);
  // Ends c after a send on it failed (logged when its peer passed a bound).
  void DropAfterSend(const std::shared_ptr<Connection>& c);
  // Sends c's deferred releases on their own.
  void SendDeferred(const std::shared_ptr<Connection>& c);
  // Empties c's deferred releases without sending them.
  void ForgetDeferred(Connection& c);
  // Takes an accepted connection out of its user's count.
  void Uncount(Connection& c);
  // Has the rundown callbacks run by the apartment's next loop (once for
  // however many losses come before it).
  void QueueRundown();
  void RunRundown();

  struct RundownEntry {
    DWORD cookie;
    CO_RUNDOWN_CALLBACK callback;
    void* context;
  };
  std::vector<RundownEntry> rundown_;
  bool rundownQueued_ = false;
  bool closing_ = false;  // Close has begun: nothing more is queued

  std::string endpoint_;
  size_t deferredConnections_ = 0;  // connections with deferred releases
  int listenFd_ = -1;
  int spareFd_ = -1;  // given up to take a connection when descriptors run out
  std::vector<std::shared_ptr<Connection>> connections_;
  // Accepted connections open per peer user (kMaxConnectionsPerUser).
  std::unordered_map<uid_t, size_t> acceptedByUid_;
  std::unordered_set<uid_t> refusedUids_;  // refused since their last end (logged once)
  std::unordered_map<std::string, std::weak_ptr<Connection>> byEndpoint_;
  ExportTable exports_;
  ImportTable imports_;
};

// ---- values (marshal.cpp)
// One value on its way through a call: the storage a parameter points to.
// Slots stay where they were made: a by-reference VARIANT in `v` points
// into the same slot's `referent`.
struct ValueSlot {
  ValueSlot();
  ValueSlot(const ValueSlot&) = delete;
  ValueSlot& operator=(const ValueSlot&) = delete;
  // Where a value of type t lives in this slot.
  void* Storage(ValueType t);
  // Frees what the slot owns as type t (and its referent).
  void Free(ValueType t);

  VARIANT v;                // a VARIANT, or any other single value in its union
  VARIANT referent;         // what `v` points at when it is a by-reference [in] VARIANT
  GUID iid = IID_NULL;      // kIid
  bool present = false;     // the pointer parameter was not null
  std::vector<VARIANT> variants;          // kVariantArray
  std::vector<CONNECTDATA> connections;   // kConnectDataArray
  std::vector<IConnectionPoint*> points;  // kConnectionPointArray
};

// Size in bytes of a single value of type t (scalars, BSTR, VARIANT,
// interface pointers, GUIDs).
size_t ValueSize(ValueType t);
// Writes / reads one value at storage. Interfaces go through codec.
// A VARIANT holding VT_BYREF is written only with ByRef::kCarryIn (an [in]
// parameter) and read only into a slot's storage with that slot's
// `referent` given (wire.h: EncodeVariant, DecodeVariant).
HRESULT EncodeValue(wire::Writer& w, ValueType t, REFIID iid, const void* storage, wire::InterfaceCodec& codec,
                    wire::ByRef byRef = wire::ByRef::kRefuse);
bool DecodeValue(wire::Reader& r, ValueType t, REFIID iid, void* storage, wire::InterfaceCodec& codec,
                 HRESULT* failure, VARIANT* referent = nullptr);
// Frees a value of type t at storage and leaves it empty.
void FreeValue(ValueType t, void* storage);
// Empties an [out] value without freeing (its contents are not ours).
void ClearValue(ValueType t, void* storage);

// The interface pointers of one call, to and from references over one
// connection.
class CallCodec final : public wire::InterfaceCodec {
 public:
  CallCodec(Runtime* rt, std::shared_ptr<Connection> c) : rt_(rt), c_(std::move(c)) {}
  HRESULT Marshal(IUnknown* p, REFIID iid, wire::WireObjRef* out) override;
  HRESULT Unmarshal(const wire::WireObjRef& ref, REFIID iid, IUnknown** out) override;
  // Gives back the references Marshal counted for the peer, when the frame
  // carrying them is not sent after all.
  void Rollback();

 private:
  Runtime* rt_;
  std::shared_ptr<Connection> c_;
  std::vector<uint64_t> credited_;
};

// ---- proxies (proxy.cpp)
// A proxy on object oid of c's peer, as interface `desc`, carrying
// newRemoteRefs references the peer has counted for us. *out holds one
// local reference for the caller.
HRESULT MakeProxy(Runtime* rt, const std::shared_ptr<Connection>& c, uint64_t oid, const std::string& endpoint,
                  const InterfaceDesc* desc, uint32_t newRemoteRefs, IUnknown** out);
// The proxy manager behind p when p is one of our proxies, else null. No
// reference is added.
ProxyManager* ProxyManagerOf(IUnknown* p);
// What a proxy manager is to the marshaller.
struct ProxyFacts {
  Runtime* rt;
  uint64_t rtSerial;
  std::shared_ptr<Connection> conn;
  uint64_t oid;
  std::string endpoint;
};
ProxyFacts FactsOf(ProxyManager* m);
// CoGetProxyState and CoSetProxyDeadline for a proxy of ours.
HRESULT ProxyState(ProxyManager* m);
HRESULT SetProxyDeadline(ProxyManager* m, DWORD milliseconds);

// ---- stubs (stub.cpp)
// Runs one incoming call and sends its answer.
void ExecuteRequest(Runtime* rt, const std::shared_ptr<Connection>& c, uint32_t callId,
                    const std::vector<uint8_t>& body);

// Calls nested deeper than this (waits inside waits) are refused with
// RPC_E_CALL_REJECTED rather than risking the stack.
constexpr int kMaxNesting = 200;

}  // namespace tavrik::com
