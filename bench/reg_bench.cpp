// `reg query` and `reg export` of a key of 10,000 and 100,000 values (the
// register of as many users), each against a plain read of the same rows with SQLite in
// one transaction on a connection of its own, measured in the same
// iteration (ratio; the target is at most 2). The tool runs in this process
// (the command's own code, without starting a program); query's output is
// counted and dropped (as with > /dev/null), export writes its file on a
// memory file system (/dev/shm when there is one), so that neither measures
// a disk's writes.
//
//   ninja -C build reg_bench && build/bin/reg_bench

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "register_setup.h"
#include "tools/reg/regtool.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kKey[] = "HKLM\\Software\\Kestrane\\Tavrik 6.0\\Users";

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Standard output as `reg query > /dev/null` has it: every byte taken,
// counted and dropped.
class CountingBuf : public std::streambuf {
 public:
  size_t bytes() const { return bytes_; }

 protected:
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) ++bytes_;
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char*, std::streamsize n) override {
    bytes_ += static_cast<size_t>(n);
    return n;
  }

 private:
  size_t bytes_ = 0;
};

class TempDir {
 public:
  explicit TempDir(const std::filesystem::path& under) {
    std::string tmpl = (under / "tavrik-reg-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A machine root holding the register of `values` users.
struct Fixture {
  explicit Fixture(int values) {
    setenv("TAVRIK_ROOT", root.path().c_str(), 1);
    ok = !root.path().empty() && bench::WriteRegister(bench::UserSids(values));
  }
  ~Fixture() { unsetenv("TAVRIK_ROOT"); }
  TempDir root{std::filesystem::temp_directory_path()};
  bool ok = false;
};

std::filesystem::path MemoryFolder() {
  struct stat st{};
  if (stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode)) return "/dev/shm";
  return std::filesystem::temp_directory_path();
}

void Measure(benchmark::State& state, bool exporting) {
  const int values = static_cast<int>(state.range(0));
  Fixture f(values);
  if (!f.ok) return state.SkipWithError("writing the register failed");
  TempDir out(MemoryFolder());
  const std::string file = out.path() + "/users.reg";
  double tool = 0, plain = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    std::istringstream in;
    CountingBuf sink;
    std::ostream text(&sink);
    std::ostringstream err;
    tavrik::regtool::Console console{in, text, err, false};
    const std::vector<std::string> args = exporting ? std::vector<std::string>{"export", kKey, file, "/y"}
                                                    : std::vector<std::string>{"query", kKey};
    const auto t0 = Clock::now();
    const int rc = tavrik::regtool::RunReg(args, console);
    const auto t1 = Clock::now();
    const long rows = bench::PlainReadOfRegister(f.root.path());
    const auto t2 = Clock::now();
    if (rc != 0) return state.SkipWithError(("reg failed: " + err.str()).c_str());
    if (rows != values + 1) return state.SkipWithError("the plain read did not find the register");
    bytes = exporting ? static_cast<size_t>(std::filesystem::file_size(file)) : sink.bytes();
    state.SetIterationTime(Seconds(t1 - t0));
    tool += Seconds(t1 - t0);
    plain += Seconds(t2 - t1);
  }
  state.counters["output_mb"] = static_cast<double>(bytes) / 1e6;
  state.counters["sqlite_ms"] = benchmark::Counter(plain * 1e3, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = plain > 0 ? tool / plain : 0;
}

void BM_RegQuery(benchmark::State& state) { Measure(state, false); }
BENCHMARK(BM_RegQuery)->Arg(10000)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RegQuery)->Arg(100000)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_RegExport(benchmark::State& state) { Measure(state, true); }
BENCHMARK(BM_RegExport)->Arg(10000)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RegExport)->Arg(100000)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
