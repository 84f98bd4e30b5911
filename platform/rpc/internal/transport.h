// The transport under remoting: the runtime folder, Unix-domain stream
// sockets (listening endpoints, connections, the peer's credentials) and a
// framed stream that sends whole frames and cuts received bytes into them.
//
// Compatibility: endpoints are local only: sockets in the runtime folder
// $TAVRIK_ROOT/run (/run/tavrik when TAVRIK_ROOT is unset), the folder 0755
// and each socket 0666, so that any local user may connect; who may do what
// is the server's decision, made from the caller's credentials.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/hresult.h"
#include "platform/rpc/wire.h"

namespace tavrik::transport {

// ---- the runtime folder
// paths::RuntimeDir() (platform/base/machine_paths.h).
std::string RuntimeDir();
// Creates the folder (and its missing parents) with mode 0755, following
// no link on the way (E_ACCESSDENIED where one is).
HRESULT EnsureRuntimeDir(const std::string& dir);

// An endpoint beginning with '@' names a socket in the abstract namespace
// (no file: nothing to remove, no folder to write in). A process that may
// not create files in the runtime folder (an unprivileged client of a
// privileged server, listening for its callbacks) listens there instead,
// under a name with a random part, so that no user can take it first.
bool IsAbstract(const std::string& endpoint);

// ---- the peer
// Who is at the other end of a connected socket, as the kernel recorded it
// when the connection was made (SO_PEERCRED, SO_PEERGROUPS).
struct PeerIdentity {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups
};
HRESULT ReadPeerIdentity(int fd, PeerIdentity* out);

// ---- sockets
// Every descriptor made here is close-on-exec. A listening socket is
// non-blocking; a connected one is left blocking, and FrameStream says
// MSG_DONTWAIT on each read and write except the one that waits for an
// answer (ReceiveWaiting), which so needs no poll before it.
// A listening socket bound at `path`, mode 0666. A file already there (a
// socket left by a process that died) is replaced. An abstract name in use
// answers HResultFromErrno(EADDRINUSE), without a log line.
HRESULT Listen(const std::string& path, int* fd);
// One pending connection: S_OK and *fd, or S_FALSE when none is waiting.
HRESULT Accept(int listenFd, int* fd);
// Connects to the endpoint at `path`. Nobody listening there (the process
// is gone) answers RPC_E_SERVER_DIED_DNE.
HRESULT Connect(const std::string& path, int* fd);

// ---- counts of the process's traffic (all streams, any thread)
struct TrafficCounts {
  uint64_t framesSent = 0;
  uint64_t sends = 0;     // send calls that moved bytes
  uint64_t receives = 0;  // receive calls that moved bytes
};
TrafficCounts ReadTrafficCounts();

// ---- memory held for peers
// What the streams of one user's peers hold in their buffers beyond a small
// allowance each (half-received frames, output queued for them), against a
// bound shared by all of that user's connections in the process: however
// many connections a user opens, and whatever frames they announce, the
// process holds at most kPeerMemoryBound for them. A stream over the bound
// ends (its peer is dropped).
constexpr size_t kPeerMemoryBound = 64u << 20;
struct PeerMemory {
  std::atomic<size_t> used{0};
};
// The account of `uid`, shared by its streams while any holds it.
std::shared_ptr<PeerMemory> PeerMemoryOf(uid_t uid);

// ---- framed stream
// Owns a connected socket. Not thread-safe: one apartment thread uses it.
// Writes never block: what the socket does not take is queued and written
// as it drains (Flush, when the socket is writable).
class FrameStream {
 public:
  explicit FrameStream(int fd);
  ~FrameStream();
  FrameStream(const FrameStream&) = delete;
  FrameStream& operator=(const FrameStream&) = delete;

  int fd() const { return fd_; }
  // Closes the socket now (the peer sees the end); later sends fail. What
  // was still queued is discarded.
  void Close();
  // Charges this stream's buffers to `account` (the peer's user) from now.
  void ChargeTo(std::shared_ptr<PeerMemory> account);

  // Sends one whole frame: written at once as far as the socket takes it,
  // the rest queued behind what is queued already. A failure is the
  // connection's end (the caller drops it): RPC_E_DISCONNECTED when the
  // peer has gone, when the bytes queued for it would pass its bound, or
  // when it has taken none of them for kStallMs (exceeded() then says so).
  // `frames`: how many whole frames the bytes hold (for the counts).
  HRESULT Send(const std::vector<uint8_t>& frame, unsigned frames = 1);
  // Writes what is queued, as far as the socket takes it.
  HRESULT Flush();
  // Bytes queued and not yet written (the caller watches for writability).
  bool HasOutput() const { return queued_ > 0; }
  // A peer holding output back this long while more is queued for it has
  // stopped reading.
  static constexpr int kStallMs = 10000;

  enum class Status { kOk, kClosed };
  // One read of what the socket holds. kClosed at the end of the stream, on
  // an error, or when the peer's frames in part would pass its bound
  // (closeReason() says which; exceeded() is true for the last).
  Status Receive();
  // One read that waits for the peer to send something, for a thread that
  // has nothing else to wait for. kWouldBlock when the socket itself is
  // non-blocking (nothing read; wait with poll instead).
  enum class WaitStatus { kOk, kClosed, kWouldBlock };
  WaitStatus ReceiveWaiting();
  // Takes the next complete frame out of the receive buffer. False when
  // none is complete yet, or when the next header is bad: then *badReason
  // is set (and stays so: the stream is unusable).
  bool NextFrame(wire::FrameHeader* h, std::vector<uint8_t>* body, const char** badReason);
  const char* closeReason() const { return closeReason_; }
  // The stream ended because its peer passed a bound (memory, stall).
  bool exceeded() const { return exceeded_; }

 private:
  // Reads once into the buffer; false at end of stream or on an error.
  // `wait`: block until something comes (*wouldBlock set when the socket
  // would not block).
  bool ReadSome(bool wait = false, bool* wouldBlock = nullptr);
  // Brings the account up to what the buffers hold now; false (and the
  // stream marked exceeded) when the account is over its bound.
  bool Recharge();
  void Fail(const char* reason, bool exceeded);
  int fd_;
  std::vector<uint8_t> in_;
  size_t start_ = 0;  // first unconsumed byte of in_
  size_t end_ = 0;    // one past the last received byte
  std::deque<std::vector<uint8_t>> out_;
  size_t outStart_ = 0;  // bytes of out_.front() written already
  size_t queued_ = 0;    // bytes of out_ not written yet
  uint64_t lastProgressMs_ = 0;  // when the peer last took queued bytes
  std::shared_ptr<PeerMemory> account_;
  size_t charged_ = 0;
  const char* badReason_ = nullptr;
  const char* closeReason_ = nullptr;
  bool exceeded_ = false;
};

}  // namespace tavrik::transport
