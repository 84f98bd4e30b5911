// Pieces of activation that its tests reach directly: reading a server's
// command line from the registry form, and the bound on waiting for a
// started server. Internal to platform/activation.
//
// Compatibility: command lines split as Windows splits them for a program
// (CommandLineToArgvW and the C runtime since 2008): blanks and tabs separate
// arguments; quotation marks group, and a doubled one inside a quoted part
// stands for itself; 2n backslashes before a quotation mark stand for n
// backslashes and the mark groups, 2n+1 for n backslashes and a literal mark;
// other backslashes are literal. The program itself (first word) ends at its
// closing quotation mark or first blank, with no escapes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavrik::com::activation_internal {

// Arguments of a command line by the rules above (no program word).
std::vector<std::string> SplitArguments(std::string_view text);

// A LocalServer32 value into program and arguments. An unquoted program path
// that holds blanks is resolved as Windows resolves it: the shortest prefix
// ending before a blank that names an executable file is the program, the
// rest are arguments; when none does, the first word is the program. False
// for an empty command line.
bool SplitServerCommandLine(std::string_view commandLine, std::string* program, std::vector<std::string>* args);

// Expands %NAME% from the environment, as REG_EXPAND_SZ values are read; an
// unknown name is left as it is.
std::string ExpandEnvironmentText(std::string_view text);

// The bound on waiting for a started server, from TAVRIK_ACTIVATION_TIMEOUT_MS
// (default 30 s; an unreadable value counts as unset).
int ActivationTimeoutMs();

}  // namespace tavrik::com::activation_internal
