// rescomp: compiles a program's resource manifest (manifest.h) into a C++
// source that places the resources in the program's resource section.
// Exit status: 0 done, 1 the manifest or a file it names is wrong or the
// output cannot be written (a message on stderr, no output touched), 2 the
// command line is wrong.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "platform/resources/rsrc_writer.h"
#include "tools/rescomp/manifest.h"

namespace {

constexpr const char* kUsage =
    "usage: rescomp [-D NAME=VALUE]... [--depfile FILE] -o OUTPUT.cpp MANIFEST\n"
    "\n"
    "Compiles MANIFEST (lines of TYPE NAME LANGUAGE VALUE) into OUTPUT.cpp, which\n"
    "places the resources in the program's resource section when linked into it.\n"
    "  -D NAME=VALUE   replaces ${NAME} in the manifest's file names\n"
    "  --depfile FILE  writes the files OUTPUT.cpp depends on, in make syntax\n";

int Usage(const std::string& problem) {
  std::cerr << "rescomp: " << problem << "\n" << kUsage;
  return 2;
}

int Fail(const std::string& problem) {
  std::cerr << "rescomp: " << problem << "\n";
  return 1;
}

bool ReadFile(const std::string& path, std::vector<uint8_t>* bytes, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) {
    *error = path + ": read error";
    return false;
  }
  return true;
}

// Writes through a temporary file and a rename, so that a failed run leaves
// the old output (or none) and never half of a new one.
bool WriteFile(const std::string& path, const std::string& text, std::string* error) {
  const std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) {
      *error = temp + ": " + std::strerror(errno);
      return false;
    }
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    *error = path + ": " + std::strerror(errno);
    std::remove(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> defines;
  std::string output, depfile, manifest;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string* into) {
      if (i + 1 >= argc) return false;
      *into = argv[++i];
      return true;
    };
    if (arg == "-D") {
      std::string def;
      if (!value(&def)) return Usage("-D needs NAME=VALUE");
      const size_t eq = def.find('=');
      if (eq == std::string::npos || eq == 0) return Usage("-D needs NAME=VALUE");
      defines[def.substr(0, eq)] = def.substr(eq + 1);
    } else if (arg == "-o") {
      if (!value(&output)) return Usage("-o needs a file");
    } else if (arg == "--depfile") {
      if (!value(&depfile)) return Usage("--depfile needs a file");
    } else if (!arg.empty() && arg[0] == '-') {
      return Usage("unknown option " + arg);
    } else if (manifest.empty()) {
      manifest = arg;
    } else {
      return Usage("more than one manifest");
    }
  }
  if (manifest.empty() || output.empty()) return Usage("a manifest and -o OUTPUT are required");

  std::string error;
  std::vector<uint8_t> bytes;
  if (!ReadFile(manifest, &bytes, &error)) return Fail(error);
  const size_t slash = manifest.find_last_of('/');
  const std::string baseDir = slash == std::string::npos ? "." : manifest.substr(0, slash);
  std::vector<tavrik::rescomp::ManifestLine> lines;
  if (!tavrik::rescomp::ParseManifest(std::string(bytes.begin(), bytes.end()), baseDir, defines, &lines, &error)) {
    return Fail(manifest + ": " + error);
  }

  std::map<std::pair<uint16_t, uint16_t>, std::string> strings;
  std::vector<rsrc::ResourceItem> items;
  std::vector<std::string> deps{manifest};
  for (const auto& line : lines) {
    const std::string where = manifest + ": line " + std::to_string(line.line) + ": ";
    if (line.isString) {
      if (!strings.emplace(std::make_pair(line.language, line.name.id), line.text).second) {
        return Fail(where + "string " + std::to_string(line.name.id) + " is defined twice");
      }
      continue;
    }
    rsrc::ResourceItem item{line.type, line.name, line.language, {}};
    if (!ReadFile(line.path, &item.data, &error)) return Fail(where + error);
    deps.push_back(line.path);
    items.push_back(std::move(item));
  }
  if (!rsrc::StringTableItems(strings, &items, &error)) return Fail(manifest + ": " + error);
  std::vector<uint8_t> blob;
  if (!rsrc::WriteResourceBlob(items, &blob, &error)) return Fail(manifest + ": " + error);

  if (!WriteFile(output, tavrik::rescomp::GenerateSource(blob, manifest), &error)) return Fail(error);
  if (!depfile.empty() && !WriteFile(depfile, tavrik::rescomp::DependencyLine(output, deps), &error)) {
    return Fail(error);
  }
  return 0;
}
