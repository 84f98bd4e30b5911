// Reading the binary type-library format of typelib_format.h back into a
// TypeLibModel, with full validation: the bytes come from files and
// executables on disk and are treated as hostile.
//
// Compatibility: a damaged, truncated or inconsistent file answers
// TYPE_E_INVDATAREAD and a foreign or newer format TYPE_E_UNSUPFORMAT, as
// LoadTypeLib does on Windows; neither ever crashes the caller, and no
// allocation is sized by a count the file has not backed with bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/typelib/typelib_model.h"

namespace tlb {

// ---- reading
// Decodes and validates `size` bytes at `data`. On success *out holds the
// library; on failure *out is reset to an empty model.
HRESULT ReadTypeLib(const uint8_t* data, size_t size, TypeLibModel* out);

// Reads a whole type-library file. A file that cannot be opened (missing,
// unreadable, not a regular file) gives TYPE_E_CANTLOADLIBRARY, a read error
// TYPE_E_IOERROR, a file larger than any type library TYPE_E_INVDATAREAD.
HRESULT ReadTypeLibFile(const std::string& path, std::vector<uint8_t>* bytes);

// ---- consistency
// The checks every served library passes, whether it was read from bytes or
// handed over as a model: enum values in range, names present, hrefs and
// import indexes in range, type descriptions well formed and bounded,
// interface inheritance acyclic, vtable slots inside cbSizeVft and past the
// base interface's slots, counts within what TYPEATTR and FUNCDESC can hold.
// S_OK or TYPE_E_INVDATAREAD.
HRESULT ValidateTypeLibModel(const TypeLibModel& model);

}  // namespace tlb
