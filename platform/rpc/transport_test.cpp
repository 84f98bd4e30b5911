// The transport: the runtime folder, endpoints and their modes, the peer's
// credentials, and the framed stream (whole frames, reassembly, bad headers
// refused before their body, no deadlock when both ends send large frames).

#include "internal/transport.h"

#include <gtest/gtest.h>
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>
#include <memory>

#include "platform/base/errors.h"
#include "testing/remoting_testing.h"

namespace {

using namespace tavrik;
using transport::FrameStream;

TEST(TransportTest, RuntimeDirFollowsTheRoot) {
  remoting_testing::FreshRoot root;
  EXPECT_EQ(transport::RuntimeDir(), root.path() + "/run");
  setenv("TAVRIK_ROOT", (root.path() + "//").c_str(), 1);
  EXPECT_EQ(transport::RuntimeDir(), root.path() + "/run");
  setenv("TAVRIK_ROOT", "", 1);
  EXPECT_EQ(transport::RuntimeDir(), "/run/tavrik");
  unsetenv("TAVRIK_ROOT");
  EXPECT_EQ(transport::RuntimeDir(), "/run/tavrik");
}

// An abstract endpoint needs no folder and leaves no file; its name is
// exactly its bytes (no terminator), and one in use is not taken over.
TEST(TransportTest, AbstractEndpoints) {
  const std::string name = "@tavrik-test/" + std::to_string(getpid()) + "-abstract";
  EXPECT_TRUE(transport::IsAbstract(name));
  EXPECT_FALSE(transport::IsAbstract("/run/x"));
  int lfd = -1;
  ASSERT_EQ(transport::Listen(name, &lfd), S_OK);
  int other = -1;
  EXPECT_EQ(transport::Listen(name, &other), HResultFromErrno(EADDRINUSE));
  EXPECT_EQ(other, -1);
  int cfd = -1, afd = -1;
  EXPECT_EQ(transport::Connect(name + "x", &cfd), RPC_E_SERVER_DIED_DNE) << "a longer name is another name";
  ASSERT_EQ(transport::Connect(name, &cfd), S_OK);
  ASSERT_EQ(transport::Accept(lfd, &afd), S_OK);
  close(afd);
  close(cfd);
  close(lfd);
  EXPECT_EQ(transport::Connect(name, &cfd), RPC_E_SERVER_DIED_DNE) << "gone with its socket";
}

TEST(TransportTest, EndpointsAnyLocalUserMayReach) {
  remoting_testing::FreshRoot root;
  const mode_t oldMask = umask(077);  // the modes must not depend on it
  const std::string dir = root.path() + "/deeper/run";
  ASSERT_EQ(transport::EnsureRuntimeDir(dir), S_OK);
  ASSERT_EQ(transport::EnsureRuntimeDir(dir), S_OK);  // again: already there
  const std::string path = dir + "/endpoint";
  int lfd = -1;
  ASSERT_EQ(transport::Listen(path, &lfd), S_OK);
  umask(oldMask);
  struct stat st{};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0666u);

  int afd = -1;
  EXPECT_EQ(transport::Accept(lfd, &afd), S_FALSE);  // nobody yet
  int cfd = -1;
  ASSERT_EQ(transport::Connect(path, &cfd), S_OK);
  ASSERT_EQ(transport::Accept(lfd, &afd), S_OK);

  // Both ends see this process as the peer.
  std::vector<gid_t> groups(static_cast<size_t>(getgroups(0, nullptr)));
  groups.resize(static_cast<size_t>(getgroups(static_cast<int>(groups.size()), groups.data())));
  std::sort(groups.begin(), groups.end());
  for (int fd : {afd, cfd}) {
    transport::PeerIdentity id;
    ASSERT_EQ(transport::ReadPeerIdentity(fd, &id), S_OK);
    EXPECT_EQ(id.pid, getpid());
    EXPECT_EQ(id.uid, geteuid());
    EXPECT_EQ(id.gid, getegid());
    std::sort(id.groups.begin(), id.groups.end());
    EXPECT_EQ(id.groups, groups);
  }
  close(afd);
  close(cfd);

  // A listener left behind by a dead process is replaced.
  int lfd2 = -1;
  EXPECT_EQ(transport::Listen(path, &lfd2), S_OK);
  close(lfd2);
  close(lfd);
  unlink(path.c_str());
  EXPECT_EQ(transport::Connect(path, &cfd), RPC_E_SERVER_DIED_DNE);
  EXPECT_EQ(cfd, -1);
  EXPECT_EQ(transport::Connect("/" + std::string(120, 'x'), &cfd), HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE));
  EXPECT_EQ(transport::Listen("relative", &lfd), HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE));
}

class StreamPair : public ::testing::Test {
 protected:
  void SetUp() override {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
    a_.emplace(sv[0]);
    b_.emplace(sv[1]);
  }
  static std::vector<uint8_t> Frame(wire::FrameKind kind, uint32_t callId, size_t bodySize, uint8_t fill) {
    wire::Writer w;
    std::vector<uint8_t> body(bodySize, fill);
    w.Bytes(body.data(), body.size());
    return w.Finish(kind, callId);
  }
  // Receives until a frame is complete (the peer has sent it, or is sending
  // it) and this end's queued output is written, as the socket takes it (as
  // the apartment's loop does); a guard of many seconds keeps a fault from
  // hanging the test.
  static bool ReceiveFrame(FrameStream& s, wire::FrameHeader* h, std::vector<uint8_t>* body, const char** bad) {
    bool received = false;
    for (;;) {
      if (!received) received = s.NextFrame(h, body, bad);
      if (*bad) return false;
      if (received && !s.HasOutput()) return true;
      pollfd p{s.fd(), static_cast<short>(POLLIN | (s.HasOutput() ? POLLOUT : 0)), 0};
      if (poll(&p, 1, 30000) != 1) return false;
      if ((p.revents & POLLOUT) && FAILED(s.Flush())) return false;
      if ((p.revents & POLLIN) && s.Receive() != FrameStream::Status::kOk) return false;
    }
  }
  std::optional<FrameStream> a_, b_;
};

TEST_F(StreamPair, FramesArriveWholeAndInOrder) {
  for (uint32_t id = 1; id <= 3; ++id) ASSERT_EQ(a_->Send(Frame(wire::FrameKind::kRequest, id, id * 100, uint8_t(id))), S_OK);
  ASSERT_EQ(b_->Receive(), FrameStream::Status::kOk);  // one read takes all three
  for (uint32_t id = 1; id <= 3; ++id) {
    wire::FrameHeader h;
    std::vector<uint8_t> body;
    const char* bad = nullptr;
    ASSERT_TRUE(b_->NextFrame(&h, &body, &bad));
    EXPECT_EQ(h.callId, id);
    EXPECT_EQ(body, std::vector<uint8_t>(id * 100, uint8_t(id)));
  }
  wire::FrameHeader h;
  std::vector<uint8_t> body;
  const char* bad = nullptr;
  EXPECT_FALSE(b_->NextFrame(&h, &body, &bad));
  EXPECT_EQ(bad, nullptr);
}

TEST_F(StreamPair, FrameSentByteByByteIsReassembled) {
  const std::vector<uint8_t> frame = Frame(wire::FrameKind::kReply, 7, 50, 0xAB);
  int fd = a_->fd();
  wire::FrameHeader h;
  std::vector<uint8_t> body;
  const char* bad = nullptr;
  for (size_t i = 0; i < frame.size(); ++i) {
    EXPECT_FALSE(b_->NextFrame(&h, &body, &bad));
    ASSERT_EQ(write(fd, &frame[i], 1), 1);
    ASSERT_EQ(b_->Receive(), FrameStream::Status::kOk);
  }
  ASSERT_TRUE(b_->NextFrame(&h, &body, &bad));
  EXPECT_EQ(h.kind, wire::FrameKind::kReply);
  EXPECT_EQ(body.size(), 50u);
}

// A header claiming 4 GiB is refused as soon as it is in, without waiting
// for (or allocating) the body, and the stream stays refused.
TEST_F(StreamPair, BadHeaderIsRefusedAtOnce) {
  std::vector<uint8_t> header = Frame(wire::FrameKind::kRequest, 1, 0, 0);
  const uint32_t huge = 0xFFFFFFFF;
  std::memcpy(&header[8], &huge, 4);
  ASSERT_EQ(write(a_->fd(), header.data(), header.size()), static_cast<ssize_t>(header.size()));
  ASSERT_EQ(b_->Receive(), FrameStream::Status::kOk);
  wire::FrameHeader h;
  std::vector<uint8_t> body;
  const char* bad = nullptr;
  EXPECT_FALSE(b_->NextFrame(&h, &body, &bad));
  EXPECT_STREQ(bad, "frame longer than the limit");
  bad = nullptr;
  EXPECT_FALSE(b_->NextFrame(&h, &body, &bad));
  EXPECT_STREQ(bad, "frame longer than the limit");
}

TEST_F(StreamPair, ClosedPeer) {
  a_.reset();
  EXPECT_EQ(b_->Receive(), FrameStream::Status::kClosed);
  EXPECT_STREQ(b_->closeReason(), "connection closed by the peer");
  EXPECT_EQ(b_->Send(Frame(wire::FrameKind::kRelease, 0, 4, 0)), RPC_E_DISCONNECTED);
}

// Both ends send a frame far larger than the socket buffers at the same
// time, then read: neither send waits; each end's loop writes the rest of
// its frame as it takes in the other's.
TEST_F(StreamPair, LargeFramesBothWaysDoNotDeadlock) {
  const size_t size = 8u << 20;
  struct End {
    FrameStream* stream = nullptr;
    std::vector<uint8_t> frame;
    HRESULT sent = E_FAIL;
    wire::FrameHeader got;
    std::vector<uint8_t> body;
  };
  End ends[2];
  ends[0].stream = &*a_;
  ends[0].frame = Frame(wire::FrameKind::kRequest, 1, size, 0xA1);
  ends[1].stream = &*b_;
  ends[1].frame = Frame(wire::FrameKind::kRequest, 2, size, 0xB2);
  std::thread threads[2];
  for (End& e : ends) {
    threads[&e - ends] = std::thread([&e] {
      e.sent = e.stream->Send(e.frame);
      const char* bad = nullptr;
      EXPECT_TRUE(ReceiveFrame(*e.stream, &e.got, &e.body, &bad));
    });
  }
  for (auto& t : threads) t.join();
  for (End& e : ends) {
    EXPECT_EQ(e.sent, S_OK);
    EXPECT_EQ(e.body.size(), size);
  }
  EXPECT_EQ(ends[0].got.callId, 2u);
  EXPECT_EQ(ends[0].body, std::vector<uint8_t>(size, 0xB2));
  EXPECT_EQ(ends[1].got.callId, 1u);
  EXPECT_EQ(ends[1].body, std::vector<uint8_t>(size, 0xA1));
}

// A peer that reads nothing does not hold up the sender: its frames wait in
// the queue, in order, and reach it whole once it reads. Passing the bound of
// its user's account ends the stream (exceeded), with the account given back.
TEST_F(StreamPair, OutputForAPeerThatDoesNotReadIsQueuedWithinItsBound) {
  auto account = transport::PeerMemoryOf(4000001);
  a_->ChargeTo(account);
  const int count = 64;
  for (int i = 1; i <= count; ++i) {
    ASSERT_EQ(a_->Send(Frame(wire::FrameKind::kReply, static_cast<uint32_t>(i), 64 * 1024, uint8_t(i))), S_OK) << i;
  }
  EXPECT_TRUE(a_->HasOutput()) << "4 MiB cannot all fit in the socket";
  EXPECT_GT(account->used.load(), 0u);
  for (int i = 1; i <= count; ++i) {
    wire::FrameHeader h;
    std::vector<uint8_t> body;
    const char* bad = nullptr;
    for (;;) {
      ASSERT_EQ(a_->Flush(), S_OK);
      if (b_->NextFrame(&h, &body, &bad)) break;
      ASSERT_EQ(bad, nullptr);
      pollfd p{b_->fd(), POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, 30000), 1);
      ASSERT_EQ(b_->Receive(), FrameStream::Status::kOk);
    }
    EXPECT_EQ(h.callId, static_cast<uint32_t>(i));
    EXPECT_EQ(body, std::vector<uint8_t>(64 * 1024, uint8_t(i)));
  }
  EXPECT_FALSE(a_->HasOutput());
  EXPECT_EQ(account->used.load(), 0u);

  // Now past the bound: the send that would pass it fails, and later ones.
  const std::vector<uint8_t> big = Frame(wire::FrameKind::kReply, 1, wire::kMaxBody, 1);
  HRESULT hr = S_OK;
  size_t sent = 0;
  while (SUCCEEDED(hr) && sent <= transport::kPeerMemoryBound + big.size()) {
    hr = a_->Send(big);
    sent += big.size();
  }
  EXPECT_EQ(hr, RPC_E_DISCONNECTED);
  EXPECT_TRUE(a_->exceeded());
  EXPECT_EQ(a_->Send(Frame(wire::FrameKind::kReply, 2, 4, 0)), RPC_E_DISCONNECTED);
  a_->Close();
  EXPECT_EQ(account->used.load(), 0u) << "a closed stream holds nothing";
}

// Frames received in part are charged to the peer's user as they grow: one
// that would take the account past its bound ends the stream at once (the
// account of another user is not touched).
TEST_F(StreamPair, FramesInPartCountAgainstTheSendersUser) {
  auto account = transport::PeerMemoryOf(4000002);
  auto other = transport::PeerMemoryOf(4000003);
  b_->ChargeTo(account);
  // The user's other connections hold nearly all of the bound already.
  const size_t elsewhere = transport::kPeerMemoryBound - (1u << 20);
  account->used += elsewhere;
  std::vector<uint8_t> frame = Frame(wire::FrameKind::kRequest, 1, 4u << 20, 0x11);
  frame.resize(3u << 20);  // the peer stops short of the end
  std::thread writer([&] {
    size_t done = 0;
    while (done < frame.size()) {
      pollfd p{a_->fd(), POLLOUT, 0};
      if (poll(&p, 1, 30000) != 1) return;
      ssize_t n = send(a_->fd(), frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EAGAIN) continue;
      if (n <= 0) return;  // the reader has closed
      done += static_cast<size_t>(n);
    }
  });
  FrameStream::Status status = FrameStream::Status::kOk;
  while (status == FrameStream::Status::kOk) {
    pollfd p{b_->fd(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 30000), 1);
    status = b_->Receive();
  }
  EXPECT_TRUE(b_->exceeded()) << b_->closeReason();
  b_->Close();
  writer.join();
  EXPECT_EQ(account->used.load(), elsewhere);
  EXPECT_EQ(other->used.load(), 0u);
  account->used -= elsewhere;
}

}  // namespace
