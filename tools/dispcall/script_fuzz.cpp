// Fuzz target: dispcall's parser on any text (scripts come from users and
// files). It must refuse or accept without crashing, and what it accepts
// must describe every value it read.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tools/dispcall/script.h"
#include "tools/dispcall/values.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::set<std::string> variables{"m", "u", "x"};
  std::vector<tavrik::dispcall::Statement> statements;
  std::string error;
  if (tavrik::dispcall::ParseScript(text, 1, &variables, &statements, &error)) {
    for (const auto& st : statements) {
      for (const auto& m : st.path.members) {
        for (const auto& a : m.args) (void)tavrik::dispcall::FormatValue(a.literal.Get(), true);
      }
    }
  }
  return 0;
}
