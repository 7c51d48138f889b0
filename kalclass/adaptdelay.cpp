// Real-time pacing of a stream of frames.
#include "kalclass/adaptdelay.h"

PAdaptiveDelay::PAdaptiveDelay()
    : firstTime(true), targetTime(PTimer::Tick())
{
}

bool PAdaptiveDelay::Delay(int frameTime)
{
  if (firstTime) {
    firstTime = false;
    targetTime = PTimer::Tick();
    return true;
  }

  targetTime += PTimeInterval(frameTime);

  const int64_t sleepTime = (targetTime - PTimer::Tick()).GetMilliSeconds();
  if (sleepTime > 0)
    PThread::Sleep(PTimeInterval(sleepTime));

  // With 20 ms frames, a caller 25 ms late gets -25 and true; one 10 ms late gets -10, no sleep
  // and false.
  return sleepTime <= -int64_t(frameTime);
}
