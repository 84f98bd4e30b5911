// Serialises a type-library model into the binary format described in
// typelib_format.h. idlc calls this at build time; the result is what
// LoadTypeLib and LoadTypeLibFromMemory read back.
//
// Compatibility: the output is the one stored format of our type libraries;
// every file written here must load through the reader, and a change to the
// layout is a new format version in typelib_format.h.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/typelib/typelib_model.h"

namespace tlb {

// ---- writing
// Returns the complete file image of `model`. The model is assumed to be
// well formed (idlc validates its input); hrefs, slot numbers and indexes are
// written as given and checked again by the reader.
std::vector<uint8_t> WriteTypeLib(const TypeLibModel& model);

}  // namespace tlb
