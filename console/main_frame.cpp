// The main frame (see main_frame.h).

#include "console/main_frame.h"

#include <wx/app.h>

#include "console/resources.h"

namespace console {

namespace {

constexpr UINT_PTR kRefreshTimerId = 1;
constexpr UINT kFirstPeriodMs = 60000;
constexpr UINT kAfterDeletionPeriodMs = 1000;

}  // namespace

wxIMPLEMENT_DYNAMIC_CLASS(CMainFrame, CFrameWnd);

wxBEGIN_EVENT_TABLE(CMainFrame, CFrameWnd)
  EVT_TIMER(wxID_ANY, CMainFrame::OnTimer)
wxEND_EVENT_TABLE()

CMainFrame::CMainFrame() = default;

CMainFrame::~CMainFrame() { timer_.Stop(); }

int CMainFrame::OnCreate() {
  if (CFrameWnd::OnCreate() == -1) return -1;

  // Flat buttons along the top with tooltips and fly-by help in the status
  // bar. (The toolbar stays at the top: wx's frame toolbars do not dock.)
  m_wndToolBar = CreateToolBar(wxTB_HORIZONTAL | wxTB_FLAT | wxTB_TOP, AFX_IDW_TOOLBAR);
  if (!m_wndToolBar || !LoadToolBar(m_wndToolBar, IDR_MAINFRAME)) return -1;

  // One pane, the message pane, without the key-state indicators.
  m_wndStatusBar = CreateStatusBar(1, wxSTB_DEFAULT_STYLE, AFX_IDW_STATUS_BAR);
  if (!m_wndStatusBar) return -1;
  m_wndStatusBar->SetStatusText(LoadResString(AFX_IDS_IDLEMESSAGE), 0);

  m_nRefreshTimer = SetTimer(kRefreshTimerId, kFirstPeriodMs);
  return 0;
}

bool CMainFrame::Destroy() {
  OnDestroy();
  const bool done = CFrameWnd::Destroy();
  // wx deletes the window, and ends the run with it, at its next idle time;
  // when the last events came through a call's wait that time may never
  // come by itself.
  wxWakeUpIdle();
  return done;
}

void CMainFrame::OnDestroy() {
  if (destroyed_) return;
  destroyed_ = true;
  KillTimer(m_nRefreshTimer);
  m_nRefreshTimer = 0;
}

UINT_PTR CMainFrame::SetTimer(UINT_PTR id, UINT elapse) {
  timer_.SetOwner(this, static_cast<int>(id));
  return timer_.Start(static_cast<int>(elapse)) ? id : 0;
}

BOOL CMainFrame::KillTimer(UINT_PTR id) {
  if (id == 0 || static_cast<int>(id) != timer_.GetId() || !timer_.IsRunning()) return FALSE;
  timer_.Stop();
  return TRUE;
}

int CMainFrame::GetRefreshPeriod() const { return timer_.IsRunning() ? timer_.GetInterval() : 0; }

void CMainFrame::SetRefreshTimer(bool start) {
  if (!start) {
    KillTimer(m_nRefreshTimer);
    m_nRefreshTimer = 0;
    return;
  }
  // Started only when none runs.
  if (m_nRefreshTimer == 0) m_nRefreshTimer = SetTimer(kRefreshTimerId, kAfterDeletionPeriodMs);
}

void CMainFrame::OnTimer(wxTimerEvent&) {
  wxView* view = GetActiveView();
  if (view && view->GetDocument()) view->GetDocument()->UpdateAllViews(nullptr, nullptr);
}

}  // namespace console
