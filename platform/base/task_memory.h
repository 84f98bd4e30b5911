// The task allocator: memory that an API hands to its caller (a ProgID
// string, an array of out values), which the caller frees with
// CoTaskMemFree whoever allocated it.
//
// Compatibility: the Win32 contracts. CoTaskMemAlloc(0) answers a valid
// pointer; CoTaskMemRealloc(pv, 0) frees pv and answers nullptr,
// CoTaskMemRealloc(nullptr, cb) allocates; CoTaskMemFree(nullptr) does
// nothing.
#pragma once

#include "platform/base/types.h"

LPVOID CoTaskMemAlloc(SIZE_T cb);
LPVOID CoTaskMemRealloc(LPVOID pv, SIZE_T cb);
void CoTaskMemFree(LPVOID pv);
