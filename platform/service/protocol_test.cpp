// The supervisor's frames: every kind survives a round trip, and malformed
// payloads are refused rather than misread.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "internal/protocol.h"

namespace {

using namespace tavrik::service::protocol;

Message Sample(Kind kind) {
  Message m;
  m.kind = kind;
  m.version = kProtocolVersion;
  m.pid = 4242;
  m.name = "ZANDRO 6";
  m.args = {"-Service", "", "tab\there"};
  m.params = "-Service \"quoted arg\"";
  m.code = 200;
  m.sequence = 7;
  m.error = 1062;
  m.status = SERVICE_STATUS{0x10, 4, 1, 0, 0, 0, 0};
  return m;
}

TEST(Protocol, EveryKindRoundTrips) {
  const Kind kinds[] = {Kind::kGreeting, Kind::kStart,          Kind::kControl,   Kind::kQuery,
                        Kind::kDelete,   Kind::kActivate,       Kind::kReply,     Kind::kHello,
                        Kind::kDeliverControl, Kind::kConnected, Kind::kStatus,   Kind::kControlDone};
  for (Kind kind : kinds) {
    SCOPED_TRACE(static_cast<int>(kind));
    const Message in = Sample(kind);
    std::string frame = Encode(in);
    std::string payload;
    ASSERT_EQ(1, TakeFrame(&frame, &payload));
    EXPECT_TRUE(frame.empty());
    std::optional<Message> out = Decode(payload);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(in.kind, out->kind);
    switch (kind) {
      case Kind::kGreeting:
        EXPECT_EQ(in.version, out->version);
        EXPECT_EQ(in.pid, out->pid);
        break;
      case Kind::kStart:
      case Kind::kHello:
        EXPECT_EQ(in.name, out->name);
        EXPECT_EQ(in.args, out->args);
        break;
      case Kind::kControl:
        EXPECT_EQ(in.name, out->name);
        EXPECT_EQ(in.code, out->code);
        break;
      case Kind::kQuery:
      case Kind::kDelete:
        EXPECT_EQ(in.name, out->name);
        break;
      case Kind::kActivate:
        EXPECT_EQ(in.name, out->name);
        EXPECT_EQ(in.params, out->params);
        break;
      case Kind::kReply:
        EXPECT_EQ(in.error, out->error);
        EXPECT_EQ(in.pid, out->pid);
        EXPECT_EQ(0, memcmp(&in.status, &out->status, sizeof(SERVICE_STATUS)));
        break;
      case Kind::kDeliverControl:
        EXPECT_EQ(in.sequence, out->sequence);
        EXPECT_EQ(in.code, out->code);
        break;
      case Kind::kStatus:
        EXPECT_EQ(0, memcmp(&in.status, &out->status, sizeof(SERVICE_STATUS)));
        break;
      case Kind::kControlDone:
        EXPECT_EQ(in.sequence, out->sequence);
        break;
      case Kind::kConnected:
        break;
    }
  }
}

std::string U32(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}

TEST(Protocol, MalformedPayloadsAreRefused) {
  const std::string query = std::string(1, static_cast<char>(Kind::kQuery));
  const std::string start = std::string(1, static_cast<char>(Kind::kStart));
  const struct {
    const char* what;
    std::string payload;
  } cases[] = {
      {"empty", ""},
      {"unknown kind", std::string(1, '\x7f') + U32(0)},
      {"kind zero", std::string(1, '\0')},
      {"text length past the end", query + U32(10) + "abc"},
      {"text holding a zero", query + U32(3) + std::string("a\0b", 3)},
      {"text above the bound", query + U32(kMaxText + 1) + std::string(kMaxText + 1, 'x')},
      {"bytes left over", query + U32(1) + "a" + "junk"},
      {"truncated integer", std::string(1, static_cast<char>(Kind::kControl)) + U32(1) + "a" + "\x01\x02"},
      {"too many list items", start + U32(1) + "a" + U32(kMaxItems + 1)},
      {"list shorter than its count", start + U32(1) + "a" + U32(2) + U32(1) + "x"},
      {"status cut short", std::string(1, static_cast<char>(Kind::kStatus)) + U32(1) + U32(4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(Decode(c.payload).has_value());
  }
}

TEST(Protocol, FramesAreCutAtTheirLengthAndBoundedInSize) {
  std::string bytes = Encode(Sample(Kind::kQuery)) + Encode(Sample(Kind::kDelete));
  std::string partial = bytes.substr(0, 6);
  std::string payload;
  EXPECT_EQ(0, TakeFrame(&partial, &payload)) << "half a frame waits for the rest";
  EXPECT_EQ(6u, partial.size());
  ASSERT_EQ(1, TakeFrame(&bytes, &payload));
  EXPECT_EQ(Kind::kQuery, Decode(payload)->kind);
  ASSERT_EQ(1, TakeFrame(&bytes, &payload));
  EXPECT_EQ(Kind::kDelete, Decode(payload)->kind);
  EXPECT_EQ(0, TakeFrame(&bytes, &payload));

  std::string huge = U32(kMaxFrame + 1);
  EXPECT_EQ(-1, TakeFrame(&huge, &payload));
}

TEST(Protocol, ReceiveReadsOneWholeFrameAndReportsTheEnd) {
  int fds[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  ASSERT_TRUE(SendMessage(fds[0], Sample(Kind::kHello)));
  ASSERT_TRUE(SendMessage(fds[0], Sample(Kind::kControlDone)));
  Message m;
  ASSERT_TRUE(ReceiveMessage(fds[1], &m, 1000));
  EXPECT_EQ(Kind::kHello, m.kind);
  ASSERT_TRUE(ReceiveMessage(fds[1], &m, 1000));
  EXPECT_EQ(Kind::kControlDone, m.kind);
  // Nothing more: the bound runs out.
  EXPECT_FALSE(ReceiveMessage(fds[1], &m, 10));
  EXPECT_EQ(ETIMEDOUT, errno);
  // A frame above the bound is refused without reading it.
  const std::string huge = U32(kMaxFrame + 1);
  ASSERT_EQ(4, write(fds[0], huge.data(), 4));
  EXPECT_FALSE(ReceiveMessage(fds[1], &m, 1000));
  EXPECT_EQ(EPROTO, errno);
  close(fds[0]);
  EXPECT_FALSE(ReceiveMessage(fds[1], &m, 1000));
  close(fds[1]);
}

}  // namespace
