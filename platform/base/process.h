// The running process as Win32 code asks about it: its command line, its
// executable's file name and module handle, and message boxes for a process
// that has no window.
//
// Compatibility: the Win32 contracts. GetCommandLine presents the arguments
// as Windows would hand them to a program: the program path first, then each
// argument separated by one blank, an argument that is empty or holds a
// blank, tab or quotation mark enclosed in quotation marks with the
// escaping the Windows argument parser undoes (a quotation mark as \", the
// backslashes before one doubled). GetModuleFileName keeps the buffer
// contract of Windows Vista and later: a path that does not fit is cut to
// nSize - 1 characters and a zero, the call answers nSize and sets
// ERROR_INSUFFICIENT_BUFFER. The module handle of the executable is the
// address its first byte is mapped at, as on Windows.
#pragma once

#include "platform/base/kernel.h"
#include "platform/base/types.h"

// ---- types
struct HINSTANCE__;
using HINSTANCE = HINSTANCE__*;
using HMODULE = HINSTANCE;

constexpr DWORD MAX_PATH = 260;

// ---- command line
// The whole command line, read once from /proc/self/cmdline; the text lives
// as long as the process and must not be freed or changed.
LPSTR GetCommandLineA();
LPWSTR GetCommandLineW();

// ---- modules
// hModule nullptr or the executable's handle: the executable's full path
// (/proc/self/exe). Answers the characters copied without the zero; see the
// file comment for a buffer that is too small (nSize 0 answers 0). The A form
// never cuts a UTF-8 character in two: it stops before it. Any other handle
// gives 0 with ERROR_MOD_NOT_FOUND; modules loaded as data files have no
// module file name, as on Windows.
DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize);
DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);
// nullptr: the executable's handle. The executable's own file name (or full
// path) names it too; any other name gives nullptr with ERROR_MOD_NOT_FOUND
// (this platform loads no code modules).
HMODULE GetModuleHandleA(LPCSTR lpModuleName);
HMODULE GetModuleHandleW(LPCWSTR lpModuleName);

// ---- message boxes (processes without a window)
// Button sets and default buttons of uType; icons and modality flags are
// accepted and change nothing.
constexpr UINT MB_OK = 0x0;
constexpr UINT MB_OKCANCEL = 0x1;
constexpr UINT MB_ABORTRETRYIGNORE = 0x2;
constexpr UINT MB_YESNOCANCEL = 0x3;
constexpr UINT MB_YESNO = 0x4;
constexpr UINT MB_RETRYCANCEL = 0x5;
constexpr UINT MB_CANCELTRYCONTINUE = 0x6;
constexpr UINT MB_ICONERROR = 0x10;
constexpr UINT MB_ICONQUESTION = 0x20;
constexpr UINT MB_ICONWARNING = 0x30;
constexpr UINT MB_ICONINFORMATION = 0x40;
constexpr UINT MB_DEFBUTTON1 = 0x000;
constexpr UINT MB_DEFBUTTON2 = 0x100;
constexpr UINT MB_DEFBUTTON3 = 0x200;
constexpr UINT MB_SYSTEMMODAL = 0x1000;
constexpr UINT MB_TASKMODAL = 0x2000;

constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDABORT = 3;
constexpr int IDRETRY = 4;
constexpr int IDIGNORE = 5;
constexpr int IDYES = 6;
constexpr int IDNO = 7;
constexpr int IDTRYAGAIN = 10;
constexpr int IDCONTINUE = 11;

// The server and the tools have no window and nobody to click: the message
// is written to the standard error as one line "caption: text" (caption
// nullptr: "Error", as Windows titles it) and the box is answered at once
// with its default button (MB_OK: IDOK). hWnd is ignored. A box that cannot
// be shown (an unknown button set) answers 0 with ERROR_INVALID_PARAMETER.
int MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType);
int MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType);
