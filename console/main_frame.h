// The console's main window: the single-document frame holding the user
// list view, a toolbar with the Delete and Find buttons, a status bar with
// one message pane, and the periodic refresh: a timer that asks the
// document to update its views every 60 seconds from the frame's creation,
// and every second once a deletion has taken place.
//
// Compatibility: the console's documented timer periods and ids (timer 1;
// 60000 ms, then 1000 ms), bars (toolbar 0xE800 from toolbar resource 128,
// status bar 0xE801 with the single pane showing "Ready").
#pragma once

#include <wx/statusbr.h>
#include <wx/timer.h>
#include <wx/toolbar.h>

#include "console/framework.h"
#include <cstdint>

#include "platform/base/types.h"

namespace console {

using UINT_PTR = uintptr_t;

class CMainFrame : public CFrameWnd {
 public:
  CMainFrame();
  ~CMainFrame() override;

  // Stops the refresh timer (false) or starts it at 1000 ms (true), around
  // a deletion.
  void SetRefreshTimer(bool start);
  // The id of the running refresh timer, 0 when none runs.
  UINT_PTR GetRefreshTimerId() const { return m_nRefreshTimer; }
  // The period the running timer was asked for, 0 when none runs.
  int GetRefreshPeriod() const;
  // The timer itself (tests make it tick through it).
  wxTimer& GetRefreshTimer() { return timer_; }

  // Runs OnDestroy before the window goes.
  bool Destroy() override;

 protected:
  int OnCreate() override;
  void OnDestroy();

 private:
  void OnTimer(wxTimerEvent& event);
  // The window-timer calls: one timer per frame here, with the id asked.
  UINT_PTR SetTimer(UINT_PTR id, UINT elapse);
  BOOL KillTimer(UINT_PTR id);

  UINT_PTR m_nRefreshTimer = 0;
  wxStatusBar* m_wndStatusBar = nullptr;  // owned by the frame's window
  wxToolBar* m_wndToolBar = nullptr;      // likewise
  wxTimer timer_;
  bool destroyed_ = false;

  wxDECLARE_DYNAMIC_CLASS(CMainFrame);
  wxDECLARE_EVENT_TABLE();
};

}  // namespace console
