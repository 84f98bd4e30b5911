// The stop request of a server run by hand: SIGTERM or SIGINT ends the
// serving loop as a service manager's stop does, by posting WM_QUIT to the
// loop thread, so that the server revokes its class objects, cuts its
// clients off and saves its register before the process ends, instead of
// dying in the middle of whatever it was doing.
//
// Compatibility: nothing on the wire; a process that holds no StopSignals
// keeps the default actions (a signal ends it at once).
#pragma once

#include <signal.h>

#include <thread>

#include "platform/base/types.h"

// ---- the guard
// While it exists, SIGTERM and SIGINT post WM_QUIT (both parameters 0) to
// the thread `loopThreadId`, once per signal; a SIGINT that the process
// inherited as ignored (a script's background job) is left ignored. The handler only writes a byte
// to a pipe (async-signal-safe); a watcher thread of its own does the post.
// Destruction puts the previous actions back and joins the watcher. One
// guard at a time per process (our bug otherwise: assert). loopThreadId 0
// installs nothing. When the kernel refuses the pipe or the thread, the
// failure is written to standard error with its errno and the signals keep
// their default actions.
class StopSignals {
 public:
  explicit StopSignals(DWORD loopThreadId);
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  ~StopSignals();

  bool Installed() const { return installed_; }
  // Called once serving has ended: the process is on its way out as it was
  // asked to be, and a stop request from now on has nothing left to stop.
  // The guard's destruction then leaves both signals ignored instead of
  // putting the previous actions back, so that a late SIGTERM cannot turn
  // a clean end into a death by signal. No-op when nothing is installed.
  void KeepIgnoringAfterwards();

 private:
  void Watch();

  DWORD loopThreadId_;
  int pipe_[2] = {-1, -1};
  std::thread watcher_;
  struct sigaction oldTerm_ = {};
  struct sigaction oldInt_ = {};
  bool watchInt_ = false;  // SIGINT was not inherited as ignored
  bool installed_ = false;
};
