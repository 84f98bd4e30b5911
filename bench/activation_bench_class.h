// The class that the activation benchmark creates on a local server it
// starts cold every time (activation_bench.cpp, activation_bench_server.cpp).
// Its object is late-bound only (a hand-written IDispatch), so its calls
// cross processes without a registered type library.
#pragma once

#include "platform/base/guid.h"
#include "platform/base/types.h"

namespace activation_bench {

inline constexpr CLSID kBenchClass = {0x519ab388, 0x59f2, 0x4063, {0xb6, 0x6e, 0x62, 0xf4, 0xfe, 0xda, 0x4e, 0x13}};

// Property get: the pid of the server process (VT_I4).
constexpr DISPID kDispPid = 1;

}  // namespace activation_bench
