// The messages between the supervisor and the processes that talk to it:
// clients of the service-manager calls, activation, and the service
// processes it runs (over the control channel it hands them).
//
// Compatibility: both ends are built from this header, so there is one
// version of the format on a machine; the greeting carries kProtocolVersion
// so that a client of another build gets a clear refusal instead of a
// misread. A frame is a 32-bit little-endian payload length followed by the
// payload: one byte of kind, then the kind's fields in order, integers as
// 32-bit little-endian, texts as a 32-bit length and that many bytes (no
// zero), lists as a 32-bit count and that many items. A frame above
// kMaxFrame, a kind the reader does not expect, a field that runs past the
// payload, bytes left over, a text holding a zero or too many list items
// is malformed: the supervisor drops that one connection and keeps serving.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/types.h"
#include "platform/service/service.h"

namespace tavrik::service::protocol {

constexpr uint32_t kProtocolVersion = 1;
constexpr uint32_t kMaxFrame = 64 * 1024;
constexpr uint32_t kMaxText = 32 * 1024;
constexpr uint32_t kMaxItems = 256;

enum class Kind : uint8_t {
  // supervisor -> every newly connected client, before anything else
  kGreeting = 1,
  // client -> supervisor
  kStart = 10,          // name, args: StartServiceA
  kControl = 11,        // name, code: ControlService
  kQuery = 12,          // name: QueryServiceStatus
  kDelete = 13,         // name: DeleteService
  kActivate = 14,       // name, params: start for activation, answered at RUNNING
  // supervisor -> client
  kReply = 20,          // error, status, pid (the service's process, 0 when none)
  // supervisor -> service process
  kHello = 30,          // name, args: the service to run and its start arguments
  kDeliverControl = 31, // sequence, code
  // service process -> supervisor
  kConnected = 40,      // (nothing): the dispatcher is in place
  kStatus = 41,         // status
  kControlDone = 42,    // sequence
};

struct Message {
  Kind kind = Kind::kGreeting;
  uint32_t version = 0;          // kGreeting
  uint32_t pid = 0;              // kGreeting: the supervisor's pid; kReply: the service's
  std::string name;              // kStart, kControl, kQuery, kDelete, kActivate, kHello
  std::vector<std::string> args; // kStart, kHello
  std::string params;            // kActivate
  uint32_t code = 0;             // kControl, kDeliverControl
  uint32_t sequence = 0;         // kDeliverControl, kControlDone
  uint32_t error = 0;            // kReply: a Win32 code
  SERVICE_STATUS status{};       // kReply, kStatus
};

// The whole frame (length prefix included) for `m`. Texts or lists above
// the bounds are our bug: assert.
std::string Encode(const Message& m);

// Parses one payload (without its length prefix). nullopt when malformed.
std::optional<Message> Decode(std::string_view payload);

// Splits bytes received so far: when `buffer` starts with a whole frame,
// moves its payload to *payload and answers 1; 0 when more bytes are
// needed; -1 when the length prefix is above kMaxFrame (malformed).
int TakeFrame(std::string* buffer, std::string* payload);

// ---- blocking I/O on a connected socket (clients and the service side)
// Writes the whole frame; false on failure (errno set).
bool SendMessage(int fd, const Message& m);
// Reads one whole frame and decodes it. false on end of stream, a read
// failure (errno set) or a malformed frame (errno EPROTO). `timeoutMs` < 0:
// wait without bound; otherwise ETIMEDOUT when nothing whole arrived in time.
bool ReceiveMessage(int fd, Message* m, int timeoutMs = -1);

}  // namespace tavrik::service::protocol
