#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/idlc/idlc.h"

namespace idlc {
namespace {

std::string Reason(const std::string& what, const std::string& path, int err) {
  return "cannot " + what + " '" + path + "': " + std::strerror(err);
}

// Writes data to a fresh file `tmp`; on failure removes it.
bool WriteNew(const std::string& tmp, std::string_view data, std::string* error) {
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    *error = Reason("create", tmp, errno);
    return false;
  }
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = Reason("write", tmp, errno);
      ::close(fd);
      ::unlink(tmp.c_str());
      return false;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    *error = Reason("write", tmp, errno);
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace

bool WriteFiles(const std::vector<OutputFile>& files, std::string* error) {
  std::vector<std::string> temps;
  auto discard = [&] {
    for (const std::string& t : temps) ::unlink(t.c_str());
  };
  for (const OutputFile& f : files) {
    std::string tmp = f.path + ".tmp." + std::to_string(::getpid());
    ::unlink(tmp.c_str());  // left over by a killed run of the same pid
    if (!WriteNew(tmp, f.data, error)) {
      discard();
      return false;
    }
    temps.push_back(tmp);
  }
  for (size_t i = 0; i < files.size(); ++i) {
    if (::rename(temps[i].c_str(), files[i].path.c_str()) != 0) {
      *error = Reason("replace", files[i].path, errno);
      temps.erase(temps.begin(), temps.begin() + static_cast<ptrdiff_t>(i));
      discard();
      return false;
    }
  }
  return true;
}

}  // namespace idlc
