// Unix-domain sockets for remoting, and the framed stream over them.

#include "internal/transport.h"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/base/errors.h"
#include "platform/base/log.h"
#include "platform/base/machine_paths.h"

namespace tavrik::transport {
namespace {

// What one read asks for at least: room for many small frames.
constexpr size_t kReadChunk = 64 * 1024;
// What each stream may hold without charging its peer's account: a read
// chunk and a little output, so that the bound counts large frames and
// backlogs rather than connections (those have a limit of their own).
constexpr size_t kFreeAllowance = 2 * kReadChunk;

uint64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

std::atomic<uint64_t> gFramesSent{0};
std::atomic<uint64_t> gSends{0};
std::atomic<uint64_t> gReceives{0};

HRESULT FillAddress(const std::string& path, sockaddr_un* addr, socklen_t* len) {
  if (!wire::ValidEndpoint(path)) return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
  std::memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  std::memcpy(addr->sun_path, path.data(), path.size());
  *len = sizeof(*addr);
  if (IsAbstract(path)) {
    // The name is exactly its bytes after the leading zero: no terminator.
    addr->sun_path[0] = '\0';
    *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  }
  return S_OK;
}

}  // namespace

bool IsAbstract(const std::string& endpoint) { return !endpoint.empty() && endpoint.front() == '@'; }

// ---- the runtime folder

std::string RuntimeDir() { return paths::RuntimeDir(); }

HRESULT EnsureRuntimeDir(const std::string& dir) {
  // Any local user may reach the endpoints in it; only root (or the user
  // whose machine root it is) may place them.
  return paths::EnsureFolder(dir, paths::FolderRule{0755, paths::kMachineOwner, false, 022});
}

// ---- the peer

HRESULT ReadPeerIdentity(int fd, PeerIdentity* out) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return HResultFromErrno(errno);
  PeerIdentity id;
  id.pid = cred.pid;
  id.uid = cred.uid;
  id.gid = cred.gid;
  // SO_PEERGROUPS answers ERANGE with the size it needs.
  std::vector<gid_t> groups(16);
  for (int attempt = 0; attempt < 4; ++attempt) {
    socklen_t glen = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &glen) == 0) {
      groups.resize(glen / sizeof(gid_t));
      id.groups = std::move(groups);
      break;
    }
    if (errno != ERANGE) return HResultFromErrno(errno);
    groups.resize(glen / sizeof(gid_t) + 1);
  }
  *out = std::move(id);
  return S_OK;
}

// ---- sockets

HRESULT Listen(const std::string& path, int* fd) {
  *fd = -1;
  sockaddr_un addr;
  socklen_t len = 0;
  HRESULT hr = FillAddress(path, &addr, &len);
  if (FAILED(hr)) return hr;
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return HResultFromErrno(errno);
  const bool abstract = IsAbstract(path);
  if (!abstract) unlink(path.c_str());
  const char* failed = nullptr;  // the call that failed, for the log
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    failed = "bind";
  } else if (!abstract && chmod(path.c_str(), 0666) != 0) {
    failed = "chmod";
  } else if (listen(s, SOMAXCONN) != 0) {
    failed = "listen";
  }
  if (failed != nullptr) {
    const int err = errno;
    // An abstract name taken already is the caller's to retry.
    hr = abstract && err == EADDRINUSE ? HResultFromErrno(err) : log::SystemError(failed, path, err);
    close(s);
    if (!abstract) unlink(path.c_str());
    return hr;
  }
  *fd = s;
  return S_OK;
}

HRESULT Accept(int listenFd, int* fd) {
  *fd = -1;
  for (;;) {
    int s = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (s >= 0) {
      *fd = s;
      return S_OK;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return S_FALSE;
    return HResultFromErrno(errno);
  }
}

HRESULT Connect(const std::string& path, int* fd) {
  *fd = -1;
  sockaddr_un addr;
  socklen_t len = 0;
  HRESULT hr = FillAddress(path, &addr, &len);
  if (FAILED(hr)) return hr;
  // Connected blocking (a full backlog makes a non-blocking connect fail),
  // and left so (see FrameStream).
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return HResultFromErrno(errno);
  int rc;
  do {
    rc = connect(s, reinterpret_cast<sockaddr*>(&addr), len);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    close(s);
    if (err == ENOENT || err == ECONNREFUSED) return RPC_E_SERVER_DIED_DNE;
    return HResultFromErrno(err);
  }
  *fd = s;
  return S_OK;
}

// ---- memory held for peers

std::shared_ptr<PeerMemory> PeerMemoryOf(uid_t uid) {
  static std::mutex mu;
  static std::map<uid_t, std::weak_ptr<PeerMemory>> accounts;
  std::lock_guard<std::mutex> lock(mu);
  std::weak_ptr<PeerMemory>& slot = accounts[uid];
  std::shared_ptr<PeerMemory> account = slot.lock();
  if (!account) {
    account = std::make_shared<PeerMemory>();
    slot = account;
  }
  return account;
}

// ---- framed stream

FrameStream::FrameStream(int fd) : fd_(fd) {}

FrameStream::~FrameStream() { Close(); }

void FrameStream::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  out_.clear();
  outStart_ = queued_ = 0;
  std::vector<uint8_t>().swap(in_);
  start_ = end_ = 0;
  Recharge();
}

void FrameStream::ChargeTo(std::shared_ptr<PeerMemory> account) {
  if (account_ && charged_) account_->used.fetch_sub(charged_);
  charged_ = 0;
  account_ = std::move(account);
  Recharge();
}

bool FrameStream::Recharge() {
  if (!account_) return true;
  const size_t held = in_.size() + queued_;
  const size_t charge = held > kFreeAllowance ? held : 0;
  if (charge == charged_) return !exceeded_;
  size_t now;
  if (charge > charged_) {
    now = account_->used.fetch_add(charge - charged_) + (charge - charged_);
  } else {
    now = account_->used.fetch_sub(charged_ - charge) - (charged_ - charge);
  }
  const bool grew = charge > charged_;
  charged_ = charge;
  if (grew && now > kPeerMemoryBound) {
    exceeded_ = true;
    closeReason_ = "the peer's user holds too much memory (frames in part or output unread)";
    return false;
  }
  return true;
}

void FrameStream::Fail(const char* reason, bool exceeded) {
  closeReason_ = reason;
  exceeded_ = exceeded_ || exceeded;
}

TrafficCounts ReadTrafficCounts() {
  TrafficCounts c;
  c.framesSent = gFramesSent.load(std::memory_order_relaxed);
  c.sends = gSends.load(std::memory_order_relaxed);
  c.receives = gReceives.load(std::memory_order_relaxed);
  return c;
}

HRESULT FrameStream::Flush() {
  if (fd_ < 0) return RPC_E_DISCONNECTED;
  while (!out_.empty()) {
    const std::vector<uint8_t>& front = out_.front();
    ssize_t n = send(fd_, front.data() + outStart_, front.size() - outStart_, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      gSends.fetch_add(1, std::memory_order_relaxed);
      lastProgressMs_ = NowMs();
      outStart_ += static_cast<size_t>(n);
      queued_ -= static_cast<size_t>(n);
      if (outStart_ == front.size()) {
        out_.pop_front();
        outStart_ = 0;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    Fail(n < 0 && errno != EPIPE && errno != ECONNRESET ? "write error" : "connection closed by the peer", false);
    return RPC_E_DISCONNECTED;
  }
  Recharge();
  return S_OK;
}

HRESULT FrameStream::Send(const std::vector<uint8_t>& frame, unsigned frames) {
  if (fd_ < 0) return RPC_E_DISCONNECTED;
  if (exceeded_) return RPC_E_DISCONNECTED;
  gFramesSent.fetch_add(frames, std::memory_order_relaxed);
  size_t done = 0;
  if (out_.empty()) {
    // The common case: the socket takes the whole frame in one call.
    while (done < frame.size()) {
      ssize_t n = send(fd_, frame.data() + done, frame.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        gSends.fetch_add(1, std::memory_order_relaxed);
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      Fail(n < 0 && errno != EPIPE && errno != ECONNRESET ? "write error" : "connection closed by the peer", false);
      return RPC_E_DISCONNECTED;
    }
    if (done == frame.size()) return S_OK;
    lastProgressMs_ = NowMs();  // the queue starts now
  } else {
    HRESULT hr = Flush();
    if (FAILED(hr)) return hr;
    if (!out_.empty() && NowMs() - lastProgressMs_ > static_cast<uint64_t>(kStallMs)) {
      Fail("the peer stopped reading", true);
      return RPC_E_DISCONNECTED;
    }
  }
  // Small frames share a buffer, so that a backlog of many costs its bytes
  // and not an allocation each.
  if (!out_.empty() && out_.back().size() + (frame.size() - done) <= kReadChunk) {
    out_.back().insert(out_.back().end(), frame.begin() + static_cast<std::ptrdiff_t>(done), frame.end());
  } else {
    out_.emplace_back(frame.begin() + static_cast<std::ptrdiff_t>(done), frame.end());
  }
  queued_ += frame.size() - done;
  if (!Recharge()) return RPC_E_DISCONNECTED;
  return S_OK;
}

bool FrameStream::ReadSome(bool wait, bool* wouldBlock) {
  if (fd_ < 0) {
    closeReason_ = "connection closed";
    return false;
  }
  // Room for a chunk, or, for a large frame being received, for as much
  // again as has arrived of it: the buffer grows with what the peer really
  // sends, never with what its header claims.
  size_t want = kReadChunk;
  const size_t have = end_ - start_;
  if (have >= wire::kHeaderSize) {
    uint32_t length;
    std::memcpy(&length, in_.data() + start_ + 8, 4);
    if (length <= wire::kMaxBody) {
      const size_t missing = wire::kHeaderSize + length > have ? wire::kHeaderSize + length - have : 0;
      want = std::max(want, std::min(missing, have));
    }
  }
  if (in_.size() - end_ < want) {
    // Move the unconsumed bytes to the front before growing.
    if (start_ > 0) {
      std::memmove(in_.data(), in_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (in_.size() - end_ < want) in_.resize(end_ + want);
    if (!Recharge()) return false;
  }
  for (;;) {
    ssize_t n = recv(fd_, in_.data() + end_, in_.size() - end_, wait ? 0 : MSG_DONTWAIT);
    if (n > 0) {
      gReceives.fetch_add(1, std::memory_order_relaxed);
      end_ += static_cast<size_t>(n);
      return true;
    }
    if (n == 0) {
      closeReason_ = "connection closed by the peer";
      return false;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (wouldBlock) *wouldBlock = true;
      return true;
    }
    closeReason_ = errno == ECONNRESET ? "connection reset by the peer" : "read error";
    return false;
  }
}

FrameStream::Status FrameStream::Receive() { return ReadSome() ? Status::kOk : Status::kClosed; }

FrameStream::WaitStatus FrameStream::ReceiveWaiting() {
  bool wouldBlock = false;
  if (!ReadSome(true, &wouldBlock)) return WaitStatus::kClosed;
  return wouldBlock ? WaitStatus::kWouldBlock : WaitStatus::kOk;
}

bool FrameStream::NextFrame(wire::FrameHeader* h, std::vector<uint8_t>* body, const char** badReason) {
  if (badReason_) {
    *badReason = badReason_;
    return false;
  }
  if (end_ - start_ < wire::kHeaderSize) return false;
  const char* reason = nullptr;
  wire::FrameHeader header;
  if (!wire::DecodeHeader(in_.data() + start_, &header, &reason)) {
    badReason_ = reason;
    *badReason = reason;
    return false;
  }
  if (end_ - start_ < wire::kHeaderSize + header.length) return false;
  const uint8_t* p = in_.data() + start_ + wire::kHeaderSize;
  body->assign(p, p + header.length);
  start_ += wire::kHeaderSize + header.length;
  if (start_ == end_) {
    start_ = end_ = 0;
    // A buffer grown for one large frame is not kept for the small ones.
    if (in_.size() > 4 * kReadChunk) {
      std::vector<uint8_t>().swap(in_);
      Recharge();
    }
  }
  *h = header;
  return true;
}

}  // namespace tavrik::transport
