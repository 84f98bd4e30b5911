// One table that maps HRESULTs, Win32 error codes and errno values, with the
// symbolic name and the system message text of each.
//
// Compatibility: message texts are those Windows gives through FormatMessage
// (ending in "\r\n"), because callers print and compare them.
#pragma once

#include <string>

#include "platform/base/hresult.h"

// Symbolic name of an HRESULT ("E_INVALIDARG"), or nullptr when unknown.
const char* HResultName(HRESULT hr);
// System message text of an HRESULT, ending in "\r\n"; empty when unknown.
// A FACILITY_WIN32 HRESULT gives the text of its Win32 code.
std::string HResultMessage(HRESULT hr);
// Message text of a Win32 error code, ending in "\r\n"; empty when unknown.
std::string Win32Message(DWORD code);
// "0x80070057 E_INVALIDARG: The parameter is incorrect." style one-line text
// for logs and command-line tools (no trailing line break).
std::string DescribeHResult(HRESULT hr);

// The Win32 code closest to an errno value (ERROR_GEN_FAILURE when none fits).
DWORD Win32FromErrno(int err);
// HRESULT_FROM_WIN32(Win32FromErrno(err)), with E_OUTOFMEMORY for ENOMEM.
HRESULT HResultFromErrno(int err);
