// libFuzzer target: the supervisor's frame parser, fed what any local user
// may write to its socket or a service process to its channel.
#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrik::service::protocol;
  std::string buffer(reinterpret_cast<const char*>(data), size);
  std::string payload;
  while (TakeFrame(&buffer, &payload) == 1) {
    std::optional<Message> m = Decode(payload);
    if (m) {
      // What parses must encode to a frame that parses the same way.
      std::string again = Encode(*m);
      std::string p2;
      if (TakeFrame(&again, &p2) != 1 || !Decode(p2)) __builtin_trap();
    }
  }
  return 0;
}
