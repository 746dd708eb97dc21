import { pauseQueue, resumeQueue } from '../../api/client';

// Pauses or resumes the task queue, then flips the shown state; a failure is logged and
// leaves the state as it was.
export async function flipQueuePause(paused: boolean, setPaused: (paused: boolean) => void) {
  try {
    await (paused ? resumeQueue() : pauseQueue());
    setPaused(!paused);
  } catch (e) {
    console.error('Failed to toggle queue pause:', e);
  }
}
