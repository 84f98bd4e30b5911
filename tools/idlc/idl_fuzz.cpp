// libFuzzer target: the IDL lexer, parser and checks on arbitrary bytes.
// Nothing touches the file system. Beyond "no crash", what the compiler
// accepts must be a library the loader accepts unchanged, and must generate.
//
//   CC=clang CXX=clang++ cmake -S . -B build-fuzz-idl -G Ninja -DTAVRIK_FUZZ=ON -DTAVRIK_BENCH=OFF
//   ninja -C build-fuzz-idl idl_fuzz
//   build-fuzz-idl/bin/idl_fuzz -dict=tools/idlc/testdata/idl.dict -max_total_time=60 CORPUS_DIR
// with CORPUS_DIR seeded from interface/zandro.idl and tools/idlc/testdata/features.idl.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/typelib/typelib_reader.h"
#include "platform/typelib/typelib_writer.h"
#include "tools/idlc/idlc.h"
#include "tools/idlc/idlc_testing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view source(reinterpret_cast<const char*>(data), size);
  idlc::Diagnostic diag;
  std::optional<idlc::Compiled> lib = idlc::Compile(source, &diag);
  if (!lib) {
    if (diag.loc.line < 1 || diag.loc.column < 1 || diag.message.empty()) std::abort();
    return 0;
  }
  if (tlb::ValidateTypeLibModel(lib->model) != S_OK) std::abort();
  std::vector<uint8_t> bytes = tlb::WriteTypeLib(lib->model);
  tlb::TypeLibModel back;
  if (tlb::ReadTypeLib(bytes.data(), bytes.size(), &back) != S_OK) std::abort();
  if (idlc::testing::Dump(back) != idlc::testing::Dump(lib->model)) std::abort();
  (void)idlc::GenerateHeader(*lib, "fuzz.idl");
  (void)idlc::GenerateClient(*lib, "fuzz.idl", "fuzz.h");
  return 0;
}
