// idlc INPUT.idl: compiles the IDL and writes the outputs asked for.
// Exit status: 0 done, 1 the input is wrong or an output cannot be written
// (diagnostics on stderr, no output touched), 2 the command line is wrong.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>

#include "platform/typelib/typelib_writer.h"
#include "tools/idlc/idlc.h"

namespace {

constexpr const char* kUsage =
    "usage: idlc [--header OUT.h] [--tlb OUT.tlb] [--client OUT_client.h] INPUT.idl\n"
    "\n"
    "Compiles INPUT.idl and writes, for each option given:\n"
    "  --header OUT.h         the C++ declarations (GUID constants, interface structs)\n"
    "  --tlb OUT.tlb          the binary type library\n"
    "  --client OUT_client.h  the typed client wrappers; they include OUT.h by its file name\n"
    "With no option the input is only checked.\n";

int Usage(const std::string& problem) {
  std::cerr << "idlc: " << problem << "\n" << kUsage;
  return 2;
}

std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Reads at most kMaxSourceBytes + 1 bytes: enough for Compile to refuse an
// oversized input without holding all of it.
bool ReadInput(const std::string& path, std::string* text, std::string* error) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    *error = "cannot read '" + path + "': " + std::strerror(errno);
    return false;
  }
  text->resize(idlc::kMaxSourceBytes + 1);
  size_t n = std::fread(text->data(), 1, text->size(), f);
  bool failed = std::ferror(f);
  int err = errno;
  std::fclose(f);
  if (failed) {
    *error = "cannot read '" + path + "': " + std::strerror(err);
    return false;
  }
  text->resize(n);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> header, tlbPath, client, input;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    std::optional<std::string>* target = arg == "--header" ? &header
                                         : arg == "--tlb"  ? &tlbPath
                                         : arg == "--client" ? &client
                                                             : nullptr;
    if (target) {
      if (i + 1 >= argc) return Usage(arg + " needs a file name");
      if (*target) return Usage(arg + " given twice");
      *target = argv[++i];
    } else if (arg.size() > 1 && arg[0] == '-') {
      return Usage("unknown option '" + arg + "'");
    } else if (input) {
      return Usage("one input file only");
    } else {
      input = arg;
    }
  }
  if (!input) return Usage("no input file");
  if ((header && (*header == client || *header == tlbPath)) || (client && *client == tlbPath)) {
    return Usage("two outputs name the same file");
  }

  std::string source, error;
  if (!ReadInput(*input, &source, &error)) {
    std::cerr << "idlc: error: " << error << "\n";
    return 1;
  }
  idlc::Diagnostic diag;
  std::optional<idlc::Compiled> lib = idlc::Compile(source, &diag);
  if (!lib) {
    std::cerr << idlc::FormatDiagnostic(*input, diag) << "\n";
    return 1;
  }

  std::vector<idlc::OutputFile> outputs;
  if (header) outputs.push_back({*header, idlc::GenerateHeader(*lib, *input)});
  if (client) {
    std::string include = header ? BaseName(*header) : BaseName(*input) + ".h";
    if (!header && include.size() > 6 && include.ends_with(".idl.h")) include.replace(include.size() - 6, 6, ".h");
    for (char c : include) {
      if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) {
        std::cerr << "idlc: error: the header name '" << include << "' cannot be #included\n";
        return 1;
      }
    }
    outputs.push_back({*client, idlc::GenerateClient(*lib, *input, include)});
  }
  if (tlbPath) {
    std::vector<uint8_t> bytes = tlb::WriteTypeLib(lib->model);
    outputs.push_back({*tlbPath, std::string(bytes.begin(), bytes.end())});
  }
  if (!idlc::WriteFiles(outputs, &error)) {
    std::cerr << "idlc: error: " << error << "\n";
    return 1;
  }
  return 0;
}
