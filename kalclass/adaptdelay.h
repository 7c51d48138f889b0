// Real-time pacing of a stream of frames.
#pragma once

#include <kalcore/kalcore.h>

// Each Delay waits until the next frame is due. The schedule advances by
// exact frame times, so the long-term rate stays right when single calls
// come late: a caller that fell behind gets no wait until it has caught up.
class PAdaptiveDelay : public PObject {
  PCLASSINFO(PAdaptiveDelay, PObject)

 public:
  PAdaptiveDelay();

  // Waits until `frameTime` milliseconds after the previous frame was due.
  // True when the caller is at least one whole frame behind the schedule
  // (and on the first call, which only starts the schedule).
  bool Delay(int frameTime);

 protected:
  bool firstTime;
  // When the current frame is due, on the monotonic clock: wall-clock steps
  // must not stall or rush the audio.
  PTimeInterval targetTime;
};
