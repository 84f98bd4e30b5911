// The kernel basics (last error, local heap, handles) live in platform/base;
// this header keeps the security calls' includes working and adds the one
// Win32 code only the token calls report.
#pragma once

#include "platform/base/kernel.h"

// ---- Win32 codes the security calls report beyond platform/base
constexpr DWORD ERROR_NO_TOKEN = 1008;
