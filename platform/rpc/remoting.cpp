// The remoting runtime: endpoint, connections, frames in and out, and the
// frames that change the export and import tables (releases, claims,
// transfers, disconnect notices), which it hands to the tables' operations.
//
// Ownership: the apartment owns its runtime; the runtime owns its
// connections (proxies and queued frames share them, so a connection object
// outlives its end, marked closed) and its two tables, which know a
// connection by its serial. Object code (Release) runs only after the
// tables are consistent again, because it may call back into the runtime.

#include "internal/remoting.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "platform/base/errors.h"
#include "platform/base/log.h"

namespace tavrik::com {
namespace {

std::atomic<uint64_t> gNextSerial{1};

// A 64-bit mix (splitmix64's finaliser): distinct inputs, distinct outputs.
uint64_t Mix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

uint64_t RandomWord() {
  uint64_t v = 0;
  if (getrandom(&v, sizeof v, 0) == sizeof v) return v;
  // No entropy to be had: still distinct values, only easier to guess.
  static std::atomic<uint64_t> counter{0};
  return Mix((static_cast<uint64_t>(getpid()) << 32) ^ MessageTime() ^ (++counter << 40));
}

// A process that serves takes as many descriptors as it is allowed: the
// soft limit (often 1024) is raised to the hard one, once.
void RaiseDescriptorLimit() {
  static std::once_flag once;
  std::call_once(once, [] {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
    lim.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) {
      tavrik::log::Warning("remoting: cannot raise the descriptor limit: %s",
                           DescribeHResult(HResultFromErrno(errno)).c_str());
    }
  });
}

// Deferred releases of one connection beyond which they go at once (the
// frame stays small).
constexpr size_t kMaxDeferredReleases = 1024;

// A kRelease frame of items.
std::vector<uint8_t> ReleaseFrame(const std::vector<std::pair<uint64_t, uint32_t>>& items) {
  wire::Writer w;
  w.U32(static_cast<uint32_t>(items.size()));
  for (auto [oid, refs] : items) {
    w.U64(oid);
    w.U32(refs);
  }
  return std::move(w.Finish(wire::FrameKind::kRelease, 0));
}

void LogViolation(const Connection& c, const char* reason) {
  tavrik::log::Warning("remoting: dropped the connection to pid %d (uid %u): %s", static_cast<int>(c.peer.pid),
                       static_cast<unsigned>(c.peer.uid), reason);
}

}  // namespace

// ---- connections

Connection::Connection(Runtime* runtime, int fd, std::string ep)
    : rt(runtime), serial(gNextSerial.fetch_add(1)), stream(fd), endpoint(std::move(ep)) {}

void Connection::OnFdReady(uint32_t events) {
  if (events & EPOLLOUT) {
    if (FAILED(stream.Flush())) {
      TakeIn(false);
      return;
    }
    WatchOutput();
    if (events == EPOLLOUT) return;
  }
  TakeIn(stream.Receive() == transport::FrameStream::Status::kOk);
}

void Connection::WatchOutput() {
  if (!watched) return;
  const bool want = stream.HasOutput();
  if (want == watchingOutput_) return;
  if (SUCCEEDED(rt->apt->Rewatch(stream.fd(), want ? EPOLLIN | EPOLLOUT : EPOLLIN))) watchingOutput_ = want;
}

bool Connection::WaitAndRead() {
  // Output still queued must go out before a wait in read alone.
  if (stream.HasOutput()) return false;
  const auto status = stream.ReceiveWaiting();
  if (status == transport::FrameStream::WaitStatus::kWouldBlock) return false;
  TakeIn(status == transport::FrameStream::WaitStatus::kOk);
  return true;
}

void Connection::TakeIn(bool open) {
  std::shared_ptr<Connection> self = shared_from_this();
  wire::FrameHeader h;
  std::vector<uint8_t> body;
  const char* bad = nullptr;
  // Frames are handled in arrival order by whichever loop runs next; the end
  // of the connection, when seen, queues behind them.
  while (stream.NextFrame(&h, &body, &bad)) {
    // An answer with nothing arrived ahead of it is handed to its call at
    // once: that is all its turn in the queue would do, and it runs no
    // object code. Anything else (an answer to no call among them) waits
    // its turn.
    if (h.kind == wire::FrameKind::kReply && !rt->apt->HasReady()) {
      if (PendingCall* pc = pending.Take(h.callId)) {
        pc->reply = std::move(body);
        pc->done = true;
        body = std::vector<uint8_t>();
        continue;
      }
    }
    rt->apt->PushReady([self, h, b = std::move(body)](bool nested) mutable {
      if (!self->closed) self->rt->OnFrame(self, h, b, nested);
    });
    body = std::vector<uint8_t>();
  }
  if (bad || !open) {
    rt->apt->Unwatch(stream.fd());
    watched = false;
    const char* reason = bad ? bad : stream.closeReason();
    // A broken frame or a bound passed is the peer's doing: logged.
    const bool violation = bad != nullptr || stream.exceeded();
    rt->apt->PushReady([self, reason, violation](bool) {
      if (!self->closed) self->rt->Drop(self, reason, violation);
    });
  }
}

// ---- the runtime

Runtime* Runtime::CurrentIfExists() {
  Apartment* apt = Apartment::CurrentIfExists();
  if (!apt || apt->InitCount() == 0) return nullptr;
  return static_cast<Runtime*>(apt->Runtime());
}

Runtime* Runtime::OfThread() {
  Apartment* apt = Apartment::CurrentIfExists();
  return apt ? static_cast<Runtime*>(apt->Runtime()) : nullptr;
}

Runtime* Runtime::Current(HRESULT* hr) {
  Apartment* apt = Apartment::CurrentIfExists();
  if (!apt || apt->InitCount() == 0) {
    *hr = CO_E_NOTINITIALIZED;
    return nullptr;
  }
  if (!apt->Runtime()) {
    auto* rt = new (std::nothrow) Runtime(apt);
    if (!rt) {
      *hr = E_OUTOFMEMORY;
      return nullptr;
    }
    apt->SetRuntime(std::unique_ptr<ApartmentRuntime>(rt));
  }
  *hr = S_OK;
  return static_cast<Runtime*>(apt->Runtime());
}

// Each token is drawn afresh, so seeing one tells nothing of the next (any
// local user may connect and present tokens).
Runtime::Runtime(Apartment* a) : apt(a), serial(gNextSerial.fetch_add(1)), exports_(&RandomWord) {}

Runtime::~Runtime() {
  if (listenFd_ >= 0) close(listenFd_);
  if (spareFd_ >= 0) close(spareFd_);
}

HRESULT Runtime::EnsureEndpoint() {
  if (!endpoint_.empty()) return S_OK;
  RaiseDescriptorLimit();
  const std::string dir = transport::RuntimeDir();
  // A process that may not make its socket in the runtime folder (a user's
  // client of a server run by root, exporting a sink for its events)
  // listens in the abstract namespace instead.
  const bool inFolder = SUCCEEDED(transport::EnsureRuntimeDir(dir)) && access(dir.c_str(), W_OK | X_OK) == 0;
  std::string path;
  int fd = -1;
  HRESULT hr = E_FAIL;
  for (int attempt = 0; attempt < 8; ++attempt) {
    char name[96];
    snprintf(name, sizeof name, "/com-%d-%u-%08x", static_cast<int>(getpid()),
             static_cast<unsigned>(apt->ThreadId()), static_cast<unsigned>(RandomWord()));
    path = inFolder ? dir + name : std::string("@tavrik") + name;
    hr = transport::Listen(path, &fd);
    // Another process holding the abstract name: draw another.
    if (hr != HResultFromErrno(EADDRINUSE) || !transport::IsAbstract(path)) break;
  }
  if (FAILED(hr)) return hr;
  hr = apt->Watch(fd, EPOLLIN, this);
  if (FAILED(hr)) {
    close(fd);
    if (!transport::IsAbstract(path)) unlink(path.c_str());
    return hr;
  }
  listenFd_ = fd;
  endpoint_ = path;
  spareFd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
  return S_OK;
}

void Runtime::OnFdReady(uint32_t) {
  for (;;) {
    int fd = -1;
    const HRESULT hr = transport::Accept(listenFd_, &fd);
    if (hr == S_FALSE) return;
    if (FAILED(hr)) {
      // Out of descriptors: the pending connection is taken with the spare
      // one and closed at once, or the listener would stay readable and
      // the loop would spin.
      tavrik::log::Error("remoting: refused a connection: %s", DescribeHResult(hr).c_str());
      if (spareFd_ >= 0) {
        close(spareFd_);
        int shed = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (shed >= 0) close(shed);
        spareFd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
      }
      return;
    }
    auto c = std::make_shared<Connection>(this, fd, std::string());
    if (FAILED(transport::ReadPeerIdentity(fd, &c->peer))) continue;
    // One user's connections are limited (those of our own user are not),
    // so that no user can take the descriptors every other needs.
    size_t& count = acceptedByUid_[c->peer.uid];
    if (c->peer.uid != geteuid() && count >= kMaxConnectionsPerUser) {
      // One line per run of refusals, not one per connection.
      if (refusedUids_.insert(c->peer.uid).second) {
        tavrik::log::Warning("remoting: refused connections of uid %u, which has %zu open already",
                             static_cast<unsigned>(c->peer.uid), count);
      }
      continue;  // c closes its socket
    }
    if (FAILED(apt->Watch(fd, EPOLLIN, c.get()))) continue;
    ++count;
    c->counted = true;
    c->stream.ChargeTo(transport::PeerMemoryOf(c->peer.uid));
    c->watched = true;
    exports_.OpenPeer(c->serial);
    connections_.push_back(std::move(c));
  }
}

HRESULT Runtime::ConnectTo(const std::string& endpoint, std::shared_ptr<Connection>* out, uid_t server) {
  out->reset();
  // Whoever listens at an endpoint is who the kernel says connected: a
  // caller that knows whose the endpoint must be hands it nothing (no
  // token, no call) when someone else answers.
  auto refuse = [&](uid_t found) {
    tavrik::log::Error("remoting: refused %s: the process there runs as uid %u, not as uid %u", endpoint.c_str(),
                       static_cast<unsigned>(found), static_cast<unsigned>(server));
    return E_ACCESSDENIED;
  };
  auto it = byEndpoint_.find(endpoint);
  if (it != byEndpoint_.end()) {
    if (auto c = it->second.lock(); c && !c->closed) {
      if (server != kAnyServer && c->peer.uid != server) return refuse(c->peer.uid);
      *out = std::move(c);
      return S_OK;
    }
    byEndpoint_.erase(it);
  }
  int fd = -1;
  HRESULT hr = transport::Connect(endpoint, &fd);
  if (FAILED(hr)) return hr;
  auto c = std::make_shared<Connection>(this, fd, endpoint);
  hr = transport::ReadPeerIdentity(fd, &c->peer);
  if (SUCCEEDED(hr) && server != kAnyServer && c->peer.uid != server) return refuse(c->peer.uid);  // c closes it
  if (SUCCEEDED(hr)) hr = apt->Watch(fd, EPOLLIN, c.get());
  if (FAILED(hr)) return hr;
  c->stream.ChargeTo(transport::PeerMemoryOf(c->peer.uid));
  c->watched = true;
  exports_.OpenPeer(c->serial);
  connections_.push_back(c);
  byEndpoint_[endpoint] = c;
  *out = std::move(c);
  return S_OK;
}

void Runtime::Drop(const std::shared_ptr<Connection>& c, const char* reason, bool violation) {
  if (c->closed) return;
  c->closed = true;
  if (violation) LogViolation(*c, reason);
  if (c->watched) apt->Unwatch(c->stream.fd());
  c->watched = false;
  Uncount(*c);
  c->stream.Close();
  // The peer's rundown gives back what we had not sent yet.
  ForgetDeferred(*c);

  // Calls waiting on it have lost their answer; it may have run.
  for (auto& [id, pc] : c->pending) {
    pc->hr = RPC_E_SERVER_DIED;
    pc->done = true;
  }
  c->pending.clear();
  // Proxies on the peer's objects stay (their owners hold them) and fail
  // their calls from now on; their owners hear of it (the rundown).
  const bool heldProxies = imports_.CountFor(c->serial) > 0;
  imports_.Lose(c->serial);
  if (heldProxies) QueueRundown();

  for (auto it = connections_.begin(); it != connections_.end(); ++it) {
    if (*it == c) {
      connections_.erase(it);
      break;
    }
  }
  if (!c->endpoint.empty()) {
    auto it = byEndpoint_.find(c->endpoint);
    if (it != byEndpoint_.end() && it->second.lock() == c) byEndpoint_.erase(it);
  }
  // What the peer held: its references and the tokens charged to it.
  exports_.DropPeer(c->serial);
}

void Runtime::Close(bool runObjectCode) {
  closing_ = true;
  // References still to give back go before the connections close, so that
  // each peer sees them as releases rather than as our end.
  if (runObjectCode) FlushReleases();
  // Connections first: they hold most references.
  std::vector<std::shared_ptr<Connection>> all = connections_;
  for (auto& c : all) {
    if (runObjectCode) {
      c->stream.Flush();  // what the socket takes now; a stalled peer is not waited for
      Drop(c, "apartment closed", false);
    } else {
      c->closed = true;
      ForgetDeferred(*c);
      imports_.Lose(c->serial);
      for (auto& [id, pc] : c->pending) {
        pc->hr = RPC_E_DISCONNECTED;
        pc->done = true;
      }
      c->pending.clear();
      if (c->watched) apt->Unwatch(c->stream.fd());
      c->watched = false;
      Uncount(*c);
      c->stream.Close();
    }
  }
  connections_.clear();
  byEndpoint_.clear();
  if (spareFd_ >= 0) {
    close(spareFd_);
    spareFd_ = -1;
  }
  if (listenFd_ >= 0) {
    apt->Unwatch(listenFd_);
    close(listenFd_);
    listenFd_ = -1;
    if (!transport::IsAbstract(endpoint_)) unlink(endpoint_.c_str());
  }
  // Tokens (table marshals never released) and whatever else is left.
  if (runObjectCode) exports_.ReleaseAll();
}

void Runtime::Uncount(Connection& c) {
  if (!c.counted) return;
  c.counted = false;
  refusedUids_.erase(c.peer.uid);
  auto it = acceptedByUid_.find(c.peer.uid);
  if (it != acceptedByUid_.end() && --it->second == 0) acceptedByUid_.erase(it);
}

void Runtime::Shutdown() { Close(true); }

void Runtime::Abandon() { Close(false); }

// ---- frames

void Runtime::OnFrame(const std::shared_ptr<Connection>& c, const wire::FrameHeader& h, std::vector<uint8_t>& body,
                      bool nested) {
  switch (h.kind) {
    case wire::FrameKind::kReply: {
      PendingCall* pc = c->pending.Take(h.callId);
      if (!pc) {
        Drop(c, "answer to no call", true);
        return;
      }
      pc->reply = std::move(body);
      pc->done = true;
      return;
    }
    case wire::FrameKind::kRelease:
      HandleRelease(c, body);
      return;
    case wire::FrameKind::kDisconnect:
      HandleDisconnect(c, body);
      return;
    case wire::FrameKind::kRequest: {
      wire::Reader r(body.data(), body.size());
      wire::RequestHead head;
      if (!r.Request(&head)) {
        Drop(c, r.reason(), true);
        return;
      }
      if (head.method == wire::kMethodClaim || head.method == wire::kMethodTransfer) {
        HandleSystemRequest(c, h.callId, head, r);
        return;
      }
      const uint32_t callId = h.callId;
      if (nested) {
        ExecuteRequest(this, c, callId, body);
      } else {
        // The outer loop: the call is a message, run by DispatchMessageA.
        apt->QueueCall([this, c, callId, b = std::move(body)] {
          if (!c->closed) ExecuteRequest(this, c, callId, b);
        });
      }
      return;
    }
  }
}

void Runtime::HandleRelease(const std::shared_ptr<Connection>& c, std::vector<uint8_t>& body) {
  wire::Reader r(body.data(), body.size());
  const uint32_t n = r.U32();
  if (r.ok() && n > r.left() / 12) r.Fail("release count larger than its frame");
  std::vector<std::pair<uint64_t, uint32_t>> items;
  for (uint32_t i = 0; r.ok() && i < n; ++i) {
    const uint64_t oid = r.U64();
    const uint32_t refs = r.U32();
    if (r.ok() && refs == 0) r.Fail("release of no references");
    items.emplace_back(oid, refs);
  }
  if (!r.AtEnd()) {
    Drop(c, r.reason(), true);
    return;
  }
  for (auto [oid, refs] : items) {
    if (c->closed) return;  // dropped by object code run by an earlier release
    if (!exports_.Release(c->serial, oid, refs)) {
      Drop(c, "release of references never held", true);
      return;
    }
  }
}

void Runtime::HandleDisconnect(const std::shared_ptr<Connection>& c, std::vector<uint8_t>& body) {
  wire::Reader r(body.data(), body.size());
  const uint32_t n = r.U32();
  if (r.ok() && n > r.left() / 8) r.Fail("disconnect count larger than its frame");
  std::vector<uint64_t> oids;
  for (uint32_t i = 0; r.ok() && i < n; ++i) oids.push_back(r.U64());
  if (!r.AtEnd()) {
    Drop(c, r.reason(), true);
    return;
  }
  // An object we hold no proxy on any more (released meanwhile) is no fault.
  bool held = false;
  for (uint64_t oid : oids) {
    held = held || imports_.Find(c->serial, oid) != nullptr;
    imports_.CutOff(c->serial, oid);
  }
  if (held) QueueRundown();
}

void Runtime::HandleSystemRequest(const std::shared_ptr<Connection>& c, uint32_t callId,
                                  const wire::RequestHead& head, wire::Reader& r) {
  if (head.method == wire::kMethodClaim) {
    const uint64_t token = r.U64();
    if (!r.AtEnd()) {
      Drop(c, r.reason(), true);
      return;
    }
    // A stale table entry or a reference already taken is not a fault.
    ReplyResult(c, callId, exports_.Claim(c->serial, head.oid, token));
    return;
  }
  // kMethodTransfer: the peer passes our object to a third apartment.
  if (!r.AtEnd()) {
    Drop(c, r.reason(), true);
    return;
  }
  uint64_t token = 0;
  switch (exports_.Transfer(c->serial, head.oid, &token)) {
    case ExportTable::Hold::kHeld: break;
    case ExportTable::Hold::kCutOff: ReplyResult(c, callId, RPC_E_DISCONNECTED); return;
    case ExportTable::Hold::kNone: Drop(c, "transfer of an object never held", true); return;
  }
  wire::Writer w;
  w.I32(S_OK);
  w.U64(token);
  Reply(c, callId, w);
}

// ---- calls

HRESULT Runtime::Call(const std::shared_ptr<Connection>& c, wire::Writer& w, std::vector<uint8_t>* reply,
                      DWORD deadlineMs) {
  if (c->closed) return RPC_E_SERVER_DIED_DNE;
  if (w.TooBig()) return E_OUTOFMEMORY;
  if (apt->WaitDepth() >= kMaxNesting) return RPC_E_CALL_REJECTED;
  PendingCall pc;
  const uint32_t id = c->NextCallId();
  c->pending.Add(id, &pc);
  HRESULT hr = SendCarrying(c, w.Finish(wire::FrameKind::kRequest, id));
  if (FAILED(hr)) {
    c->pending.Take(id);
    TakeInLastWords(c);
    return RPC_E_SERVER_DIED_DNE;  // the peer is gone; the call never reached it
  }
  if (deadlineMs == 0) {
    apt->WaitFor([&pc] { return pc.done; });
  } else if (!apt->WaitUntil([&pc] { return pc.done; }, MonotonicMs() + deadlineMs)) {
    // A peer that does not answer in time is handled as one that has gone:
    // whatever else waits on it, and its proxies here, fail now.
    c->pending.Take(id);
    if (apt->QuitPending()) {
      tavrik::log::Warning("remoting: dropped the connection to pid %d (uid %u): no answer, and a stop is asked for",
                           static_cast<int>(c->peer.pid), static_cast<unsigned>(c->peer.uid));
    } else {
      tavrik::log::Warning("remoting: dropped the connection to pid %d (uid %u): no answer within %u ms",
                           static_cast<int>(c->peer.pid), static_cast<unsigned>(c->peer.uid),
                           static_cast<unsigned>(deadlineMs));
    }
    Drop(c, "no answer in time", false);
    return RPC_E_TIMEOUT;
  }
  if (FAILED(pc.hr)) return pc.hr;
  *reply = std::move(pc.reply);
  return S_OK;
}

void Runtime::TakeInLastWords(const std::shared_ptr<Connection>& c) {
  // A peer that has gone left its last frames and its end in our socket: a
  // few reads take them in (a live peer that made the send fail leaves
  // nothing to read, and its connection ends here).
  for (int i = 0; i < 16 && c->watched && !c->closed; ++i) c->OnFdReady(EPOLLIN);
  if (!c->watched && !c->closed) {
    apt->WaitFor([&c] { return c->closed; });  // its frames run, then its end
  } else {
    DropAfterSend(c);
  }
}

void Runtime::Reply(const std::shared_ptr<Connection>& c, uint32_t callId, wire::Writer& w) {
  if (c->closed) return;
  if (w.TooBig()) {
    wire::Writer small;
    small.I32(E_OUTOFMEMORY);
    Reply(c, callId, small);
    return;
  }
  if (FAILED(SendCarrying(c, w.Finish(wire::FrameKind::kReply, callId)))) DropAfterSend(c);
}

void Runtime::ReplyResult(const std::shared_ptr<Connection>& c, uint32_t callId, HRESULT hr) {
  wire::Writer w;
  w.I32(hr);
  Reply(c, callId, w);
}

void Runtime::SendRelease(const std::shared_ptr<Connection>& c, uint64_t oid, uint32_t refs) {
  if (c->closed || refs == 0) return;
  if (c->deferredReleases.empty()) ++deferredConnections_;
  c->deferredReleases.emplace_back(oid, refs);
  SendDeferred(c);
}

void Runtime::DeferRelease(const std::shared_ptr<Connection>& c, uint64_t oid, uint32_t refs) {
  if (c->closed || refs == 0) return;
  // The last proxy on the peer's objects goes at once: that release may be
  // what ends the peer's server (its lock count), and a peer that has gone
  // meanwhile is found out now, while our objects it held still exist.
  if (imports_.CountFor(c->serial) == 0) {
    SendRelease(c, oid, refs);
    return;
  }
  if (c->deferredReleases.empty()) ++deferredConnections_;
  c->deferredReleases.emplace_back(oid, refs);
  if (c->deferredReleases.size() >= kMaxDeferredReleases) {
    SendDeferred(c);
    return;
  }
  apt->RequestFlush();
}

void Runtime::SendDeferred(const std::shared_ptr<Connection>& c) {
  if (c->deferredReleases.empty()) return;
  const std::vector<uint8_t> frame = ReleaseFrame(c->deferredReleases);
  ForgetDeferred(*c);
  if (FAILED(SendOn(c, frame))) DropAfterSend(c);
}

void Runtime::ForgetDeferred(Connection& c) {
  if (c.deferredReleases.empty()) return;
  c.deferredReleases.clear();
  --deferredConnections_;
}

HRESULT Runtime::SendCarrying(const std::shared_ptr<Connection>& c, std::vector<uint8_t>& frame) {
  if (c->deferredReleases.empty()) return SendOn(c, frame);
  // One write for both: the releases first, as they were made first.
  std::vector<uint8_t> both = ReleaseFrame(c->deferredReleases);
  ForgetDeferred(*c);
  both.insert(both.end(), frame.begin(), frame.end());
  return SendOn(c, both, 2);
}

HRESULT Runtime::SendOn(const std::shared_ptr<Connection>& c, const std::vector<uint8_t>& frame, unsigned frames) {
  const HRESULT hr = c->stream.Send(frame, frames);
  if (SUCCEEDED(hr)) c->WatchOutput();
  return hr;
}

void Runtime::DropAfterSend(const std::shared_ptr<Connection>& c) {
  const bool exceeded = c->stream.exceeded();
  Drop(c, exceeded ? c->stream.closeReason() : "send failed", exceeded);
}

void Runtime::FlushReleases() {
  if (deferredConnections_ == 0) return;
  // A failed send drops its connection, which changes connections_.
  std::vector<std::shared_ptr<Connection>> waiting;
  for (auto& c : connections_) {
    if (!c->deferredReleases.empty()) waiting.push_back(c);
  }
  for (auto& c : waiting) SendDeferred(c);
}

void Runtime::FlushDeferred() { FlushReleases(); }

HRESULT Runtime::Claim(const std::shared_ptr<Connection>& c, uint64_t oid, uint64_t token) {
  wire::Writer w;
  w.Request({oid, IID_NULL, wire::kMethodClaim});
  w.U64(token);
  std::vector<uint8_t> reply;
  HRESULT hr = Call(c, w, &reply);
  if (FAILED(hr)) return hr;
  wire::Reader r(reply.data(), reply.size());
  hr = r.I32();
  if (!r.AtEnd()) {
    Drop(c, r.reason(), true);
    return RPC_E_INVALID_DATA;
  }
  return hr;
}

HRESULT Runtime::Transfer(const std::shared_ptr<Connection>& c, uint64_t oid, uint64_t* token) {
  *token = 0;
  wire::Writer w;
  w.Request({oid, IID_NULL, wire::kMethodTransfer});
  std::vector<uint8_t> reply;
  HRESULT hr = Call(c, w, &reply);
  if (FAILED(hr)) return hr;
  wire::Reader r(reply.data(), reply.size());
  hr = r.I32();
  const uint64_t t = SUCCEEDED(hr) ? r.U64() : 0;
  if (!r.AtEnd() || (SUCCEEDED(hr) && t == 0)) {
    Drop(c, r.ok() ? "transfer without a token" : r.reason(), true);
    return RPC_E_INVALID_DATA;
  }
  *token = t;
  return hr;
}

// ---- exports

HRESULT Runtime::DisconnectObject(IUnknown* p) {
  // Each peer that held the object is told, so that its proxies answer
  // RPC_E_DISCONNECTED even after this process is gone.
  exports_.Disconnect(p, [this](uint64_t peer, uint64_t oid) {
    for (auto& c : connections_) {
      if (c->serial != peer || c->closed) continue;
      wire::Writer w;
      w.U32(1);
      w.U64(oid);
      // A peer that cannot be told is gone or stalled; its end comes by itself.
      SendOn(c, w.Finish(wire::FrameKind::kDisconnect, 0));
      return;
    }
  });
  return S_OK;
}

// ---- rundown notices

DWORD Runtime::AddRundownCallback(CO_RUNDOWN_CALLBACK callback, void* context) {
  // Cookies are unique in the process, so that a stale one (of an apartment
  // that has ended) never revokes a later registration.
  static std::atomic<DWORD> next{1};
  DWORD cookie = next.fetch_add(1);
  if (cookie == 0) cookie = next.fetch_add(1);
  try {
    rundown_.push_back({cookie, callback, context});
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return cookie;
}

bool Runtime::RemoveRundownCallback(DWORD cookie) {
  for (auto it = rundown_.begin(); it != rundown_.end(); ++it) {
    if (it->cookie == cookie) {
      rundown_.erase(it);
      return true;
    }
  }
  return false;
}

void Runtime::QueueRundown() {
  if (rundown_.empty() || rundownQueued_ || closing_) return;
  rundownQueued_ = true;
  // Run by a loop, not here: a loss is found inside calls into the runtime
  // (a send, a wait), where object code must not run.
  apt->PushReady([s = serial](bool) {
    Runtime* rt = CurrentIfExists();
    if (rt && rt->serial == s) rt->RunRundown();
  });
}

void Runtime::RunRundown() {
  rundownQueued_ = false;
  // By cookie: a callback may revoke registrations, its own included.
  std::vector<DWORD> cookies;
  for (const RundownEntry& e : rundown_) cookies.push_back(e.cookie);
  for (DWORD cookie : cookies) {
    for (const RundownEntry& e : rundown_) {
      if (e.cookie != cookie) continue;
      const RundownEntry copy = e;
      copy.callback(copy.context);
      break;
    }
    if (closing_) return;
  }
}

}  // namespace tavrik::com

HRESULT CoGetRemotingCounts(CO_REMOTING_COUNTS* counts) {
  if (!counts) return E_POINTER;
  const tavrik::transport::TrafficCounts t = tavrik::transport::ReadTrafficCounts();
  counts->framesSent = t.framesSent;
  counts->sends = t.sends;
  counts->receives = t.receives;
  return S_OK;
}
