// Frames between the supervisor and its peers (internal/protocol.h).

#include "internal/protocol.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <chrono>
#include <cstring>

namespace tavrik::service::protocol {

namespace {

class Writer {
 public:
  void U8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  void Text(const std::string& s) {
    assert(s.size() <= kMaxText);
    U32(static_cast<uint32_t>(s.size()));
    out_ += s;
  }
  void Texts(const std::vector<std::string>& list) {
    assert(list.size() <= kMaxItems);
    U32(static_cast<uint32_t>(list.size()));
    for (const std::string& s : list) Text(s);
  }
  void Status(const SERVICE_STATUS& s) {
    U32(s.dwServiceType);
    U32(s.dwCurrentState);
    U32(s.dwControlsAccepted);
    U32(s.dwWin32ExitCode);
    U32(s.dwServiceSpecificExitCode);
    U32(s.dwCheckPoint);
    U32(s.dwWaitHint);
  }
  std::string& bytes() { return out_; }

 private:
  std::string out_;
};

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool U8(uint8_t* v) {
    if (in_.size() < 1) return false;
    *v = static_cast<uint8_t>(in_[0]);
    in_.remove_prefix(1);
    return true;
  }
  bool U32(uint32_t* v) {
    if (in_.size() < 4) return false;
    uint32_t r = 0;
    for (int i = 0; i < 4; ++i) r |= static_cast<uint32_t>(static_cast<uint8_t>(in_[i])) << (8 * i);
    in_.remove_prefix(4);
    *v = r;
    return true;
  }
  bool Text(std::string* s) {
    uint32_t n = 0;
    if (!U32(&n) || n > kMaxText || n > in_.size()) return false;
    std::string_view t = in_.substr(0, n);
    if (t.find('\0') != std::string_view::npos) return false;
    s->assign(t);
    in_.remove_prefix(n);
    return true;
  }
  bool Texts(std::vector<std::string>* list) {
    uint32_t n = 0;
    if (!U32(&n) || n > kMaxItems) return false;
    list->clear();
    for (uint32_t i = 0; i < n; ++i) {
      std::string s;
      if (!Text(&s)) return false;
      list->push_back(std::move(s));
    }
    return true;
  }
  bool Status(SERVICE_STATUS* s) {
    return U32(&s->dwServiceType) && U32(&s->dwCurrentState) && U32(&s->dwControlsAccepted) &&
           U32(&s->dwWin32ExitCode) && U32(&s->dwServiceSpecificExitCode) && U32(&s->dwCheckPoint) &&
           U32(&s->dwWaitHint);
  }
  bool AtEnd() const { return in_.empty(); }

 private:
  std::string_view in_;
};

}  // namespace

std::string Encode(const Message& m) {
  Writer w;
  w.U32(0);  // the length, filled in below
  w.U8(static_cast<uint8_t>(m.kind));
  switch (m.kind) {
    case Kind::kGreeting:
      w.U32(m.version);
      w.U32(m.pid);
      break;
    case Kind::kStart:
    case Kind::kHello:
      w.Text(m.name);
      w.Texts(m.args);
      break;
    case Kind::kControl:
      w.Text(m.name);
      w.U32(m.code);
      break;
    case Kind::kQuery:
    case Kind::kDelete:
      w.Text(m.name);
      break;
    case Kind::kActivate:
      w.Text(m.name);
      w.Text(m.params);
      break;
    case Kind::kReply:
      w.U32(m.error);
      w.Status(m.status);
      w.U32(m.pid);
      break;
    case Kind::kDeliverControl:
      w.U32(m.sequence);
      w.U32(m.code);
      break;
    case Kind::kConnected:
      break;
    case Kind::kStatus:
      w.Status(m.status);
      break;
    case Kind::kControlDone:
      w.U32(m.sequence);
      break;
  }
  std::string& out = w.bytes();
  const uint32_t len = static_cast<uint32_t>(out.size() - 4);
  assert(len <= kMaxFrame);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((len >> (8 * i)) & 0xFF);
  return std::move(out);
}

std::optional<Message> Decode(std::string_view payload) {
  Reader r(payload);
  uint8_t kind = 0;
  if (!r.U8(&kind)) return std::nullopt;
  Message m;
  m.kind = static_cast<Kind>(kind);
  bool ok = false;
  switch (m.kind) {
    case Kind::kGreeting:
      ok = r.U32(&m.version) && r.U32(&m.pid);
      break;
    case Kind::kStart:
    case Kind::kHello:
      ok = r.Text(&m.name) && r.Texts(&m.args);
      break;
    case Kind::kControl:
      ok = r.Text(&m.name) && r.U32(&m.code);
      break;
    case Kind::kQuery:
    case Kind::kDelete:
      ok = r.Text(&m.name);
      break;
    case Kind::kActivate:
      ok = r.Text(&m.name) && r.Text(&m.params);
      break;
    case Kind::kReply:
      ok = r.U32(&m.error) && r.Status(&m.status) && r.U32(&m.pid);
      break;
    case Kind::kDeliverControl:
      ok = r.U32(&m.sequence) && r.U32(&m.code);
      break;
    case Kind::kConnected:
      ok = true;
      break;
    case Kind::kStatus:
      ok = r.Status(&m.status);
      break;
    case Kind::kControlDone:
      ok = r.U32(&m.sequence);
      break;
  }
  if (!ok || !r.AtEnd()) return std::nullopt;
  return m;
}

int TakeFrame(std::string* buffer, std::string* payload) {
  if (buffer->size() < 4) return 0;
  uint32_t len = 0;
  for (int i = 0; i < 4; ++i) len |= static_cast<uint32_t>(static_cast<uint8_t>((*buffer)[i])) << (8 * i);
  if (len > kMaxFrame) return -1;
  if (buffer->size() - 4 < len) return 0;
  payload->assign(*buffer, 4, len);
  buffer->erase(0, 4 + static_cast<size_t>(len));
  return 1;
}

bool SendMessage(int fd, const Message& m) {
  const std::string frame = Encode(m);
  size_t done = 0;
  while (done < frame.size()) {
    const ssize_t n = send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

namespace {

using Clock = std::chrono::steady_clock;

// Reads exactly `size` bytes. ETIMEDOUT when the deadline passes first.
bool ReadExactly(int fd, char* out, size_t size, int timeoutMs, Clock::time_point deadline) {
  size_t done = 0;
  while (done < size) {
    if (timeoutMs >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        errno = ETIMEDOUT;
        return false;
      }
      pollfd p{fd, POLLIN, 0};
      const int rc = poll(&p, 1, static_cast<int>(left));
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return false;
      if (rc == 0) continue;  // the deadline check above ends the wait
    }
    const ssize_t n = recv(fd, out + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = ECONNRESET;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool ReceiveMessage(int fd, Message* m, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  char head[4];
  if (!ReadExactly(fd, head, 4, timeoutMs, deadline)) return false;
  uint32_t len = 0;
  for (int i = 0; i < 4; ++i) len |= static_cast<uint32_t>(static_cast<uint8_t>(head[i])) << (8 * i);
  if (len > kMaxFrame) {
    errno = EPROTO;
    return false;
  }
  std::string payload(len, '\0');
  if (!ReadExactly(fd, payload.data(), len, timeoutMs, deadline)) return false;
  std::optional<Message> decoded = Decode(payload);
  if (!decoded) {
    errno = EPROTO;
    return false;
  }
  *m = std::move(*decoded);
  return true;
}

}  // namespace tavrik::service::protocol
