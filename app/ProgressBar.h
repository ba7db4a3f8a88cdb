#pragma once
// A progress bar that a tight loop may tell about every step. QProgressBar::setValue does style
// work on each change (and repaints when updates are on), which costs more than a fast row of the
// lightmap: during a run SetPosition only keeps the position, and Qt's value follows it at most
// once per frame and when the run ends.
#include <QElapsedTimer>
#include <QProgressBar>

#include <functional>

class TProgressBar : public QProgressBar {
  Q_OBJECT
public:
  static constexpr qint64 kFrameMs = 16;
  // In a run the clock is read on every kClockStride-th position only: reading it costs more than
  // the rest of a position's bookkeeping.
  static constexpr int kClockStride = 8;

  explicit TProgressBar(QWidget* parent = nullptr);

  // The last position set; outside a run, Qt's value (which setValue and reset also move).
  int Position() const { return FRunning ? FPosition : value(); }
  // Outside a run this is setValue; inside one the bar shows it at the next frame or at EndRun.
  // Like setValue, a position outside the range is ignored.
  void SetPosition(int position);

  // Brackets a run. Updates are off meanwhile (no synchronous repaint per position) except for one
  // repaint per frame; EndRun gives Qt the last position and leaves its repaint to the event loop.
  void BeginRun();
  void EndRun();
  bool Running() const { return FRunning; }

  // The clock frames are counted on, in milliseconds: a steady clock by default; the tests give
  // one they move themselves.
  void SetClock(std::function<qint64()> clock) { FClock = std::move(clock); }

signals:
  // Every position set, also those the bar has not shown yet.
  void PositionChanged(int position);

private:
  void ShowFrame();
  qint64 Now() const { return FClock ? FClock() : FSteady.elapsed(); }

  int FPosition = 0;
  int FSinceClock = 0;
  bool FRunning = false;
  bool FWasEnabled = true;
  QElapsedTimer FSteady;
  std::function<qint64()> FClock;
  qint64 FFrameStart = 0;
};
