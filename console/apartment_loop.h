// The console's one thread is both its wx user-interface thread and its
// single-threaded apartment. This ties the two together, in the place of
// the message filter a COM program registers on Windows:
//   - the apartment's descriptor is watched in wx's event loops; when it
//     turns readable and no outgoing call waits, what arrived (server
//     events, answers, releases) is served at once (CoPumpApartment);
//   - the apartment's wait hook lets wx go on while an outgoing call waits:
//     painting, timer ticks and incoming server events are served, and user
//     input (keys, mouse, menu and toolbar commands, buttons, closing a
//     window) is dropped, so that no command runs inside another one's call
//     (a Delete pressed during a refresh).
//
// Compatibility: the contract of objbase.h's CoSetWaitHook, CoGetApartmentFd
// and CoPumpApartment.
#pragma once

#include <wx/event.h>
#include <wx/evtloopsrc.h>

#include <functional>
#include <memory>
#include <vector>

#include "platform/base/hresult.h"

namespace console {

class ApartmentLoop {
 public:
  ApartmentLoop();
  ~ApartmentLoop();
  ApartmentLoop(const ApartmentLoop&) = delete;
  ApartmentLoop& operator=(const ApartmentLoop&) = delete;

  // On the apartment's thread, after CoInitialize and once a wx application
  // object exists. The failure of a platform call, else S_OK.
  HRESULT Install();
  // Undoes Install; before CoUninitialize. Harmless when not installed.
  void Uninstall();
  bool Installed() const { return source_ != nullptr; }

  // Whether an outgoing call is waiting for its answer on this thread (so
  // that user input is being dropped).
  bool Waiting() const { return !waits_.empty(); }

  // Called after every serving of the apartment outside a wait, once what
  // arrived has run (tests watch the console's state from here).
  void SetAfterPump(std::function<void()> callback) { afterPump_ = std::move(callback); }

  // Runs `work` once no outgoing call waits: at once when none does, else
  // when the outermost wait has ended (from the event loop, before any
  // further user input).
  void RunWhenNotWaiting(std::function<void()> work);

 private:
  class Wait;
  class PumpHandler;
  class InputFilter;
  static void WaitHook(void* context, int fd);
  void OnReadable();
  void RunDeferred();

  int fd_ = -1;
  std::unique_ptr<PumpHandler> handler_;
  std::unique_ptr<wxEventLoopSource> source_;
  std::unique_ptr<InputFilter> filter_;
  std::vector<Wait*> waits_;  // innermost last; each lives on its hook's stack
  std::vector<std::function<void()>> deferred_;
  std::function<void()> afterPump_;
};

}  // namespace console
