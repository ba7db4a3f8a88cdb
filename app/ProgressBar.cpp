/*
 * Stores positions cheaply between BeginRun and EndRun and hands them to Qt when the sampled clock
 * shows that a frame has passed; ShowFrame and EndRun restore the updates state that BeginRun
 * saved.
 */
#include "ProgressBar.h"

TProgressBar::TProgressBar(QWidget* parent) : QProgressBar(parent) { FSteady.start(); }

void TProgressBar::SetPosition(int position) {
  const int lo = minimum(), hi = maximum();
  // A range of 0 to 0, Qt's busy indicator, takes any position; with 0 to 100, 101 is dropped
  // without a signal.
  if ((position < lo || position > hi) && (lo != 0 || hi != 0)) return;
  FPosition = position;
  if (!FRunning) {
    setValue(position);
  } else if (++FSinceClock == kClockStride) {
    FSinceClock = 0;
    if (Now() - FFrameStart > kFrameMs) ShowFrame();
  }
  emit PositionChanged(position);
}

void TProgressBar::BeginRun() {
  if (FRunning) return;
  FRunning = true;
  FPosition = value();
  FSinceClock = 0;
  FWasEnabled = updatesEnabled();
  setUpdatesEnabled(false);
  FFrameStart = Now();
}

void TProgressBar::EndRun() {
  if (!FRunning) return;
  FRunning = false;
  setValue(FPosition);
  // Enabling updates schedules the repaint for the event loop.
  setUpdatesEnabled(FWasEnabled);
}

void TProgressBar::ShowFrame() {
  if (FWasEnabled) {
    // setValue repaints at once when the bar's look changes.
    setUpdatesEnabled(true);
    setValue(FPosition);
    setUpdatesEnabled(false);
  } else {
    setValue(FPosition);
  }
  FFrameStart = Now();
}
