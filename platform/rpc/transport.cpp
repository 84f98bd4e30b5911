// Unix-domain sockets for remoting, and the framed stream over them.

#include "internal/transport.h"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <atomic>
#include <cstring>

#include "platform/base/errors.h"
#include "platform/base/log.h"
#include "platform/base/machine_paths.h"

namespace tavrik::transport {
namespace {

// Unconsumed bytes beyond which a peer that keeps sending while we cannot
// write to it is cut off: two whole frames of the largest size.
constexpr size_t kMaxBuffered = 2 * (wire::kHeaderSize + wire::kMaxBody);
// What one read asks for at least: room for many small frames.
constexpr size_t kReadChunk = 64 * 1024;
// A peer that takes none of our bytes for this long while we have a frame
// for it has stopped reading: it is cut off rather than left to block the
// apartment's thread for ever.
constexpr int kSendStallMs = 60000;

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
  // Any local user may reach the endpoints in it.
  return paths::EnsureFolder(dir, paths::FolderRule{0755, paths::kAnyOwner, false, 0});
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

// ---- framed stream

FrameStream::FrameStream(int fd) : fd_(fd) {}

FrameStream::~FrameStream() { Close(); }

void FrameStream::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

TrafficCounts ReadTrafficCounts() {
  TrafficCounts c;
  c.framesSent = gFramesSent.load(std::memory_order_relaxed);
  c.sends = gSends.load(std::memory_order_relaxed);
  c.receives = gReceives.load(std::memory_order_relaxed);
  return c;
}

HRESULT FrameStream::Send(const std::vector<uint8_t>& frame, unsigned frames) {
  if (fd_ < 0) return RPC_E_DISCONNECTED;
  gFramesSent.fetch_add(frames, std::memory_order_relaxed);
  size_t done = 0;
  while (done < frame.size()) {
    ssize_t n = send(fd_, frame.data() + done, frame.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      gSends.fetch_add(1, std::memory_order_relaxed);
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return (errno == EPIPE || errno == ECONNRESET) ? RPC_E_DISCONNECTED : HResultFromErrno(errno);
    }
    // No room: wait for it, taking in what the peer sends meanwhile.
    pollfd p{fd_, POLLOUT | POLLIN, 0};
    const int ready = poll(&p, 1, kSendStallMs);
    if (ready < 0 && errno != EINTR) return HResultFromErrno(errno);
    if (ready == 0) {
      closeReason_ = "peer stopped reading";
      return RPC_E_DISCONNECTED;
    }
    if (p.revents & POLLIN) {
      if (end_ - start_ > kMaxBuffered) return RPC_E_DISCONNECTED;  // it sends and never reads
      if (!ReadSome()) return RPC_E_DISCONNECTED;
    } else if (p.revents & (POLLERR | POLLHUP)) {
      return RPC_E_DISCONNECTED;
    }
  }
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
    if (in_.size() > 4 * kReadChunk) std::vector<uint8_t>().swap(in_);
  }
  *h = header;
  return true;
}

}  // namespace tavrik::transport
