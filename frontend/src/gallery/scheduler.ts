// One cancellable line of work at a time (a media card's preview frames, a timeline's
// thumbnails): a new attempt aborts the previous one, and its single pending timer only
// fires while the attempt is still the newest. Used from the UI thread only.

export interface AttemptToken {
  generation: number;
  key: string;
  signal: AbortSignal;
}

export class CancellableScheduler {
  private generation = 0;
  private controller: AbortController | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;

  // Cancels the previous attempt and starts one for `key`.
  begin(key: string): AttemptToken {
    this.cancel();
    this.controller = new AbortController();
    this.generation++;
    return { generation: this.generation, key, signal: this.controller.signal };
  }

  // True iff `token` is the newest attempt and has not been cancelled.
  isCurrent(token: AttemptToken): boolean {
    return token.generation === this.generation && !token.signal.aborted;
  }

  // Replaces the pending timer; `action` runs only if `token` is still current by then.
  schedule(token: AttemptToken, action: () => void, delayMs: number) {
    this.clearTimer();
    if (!this.isCurrent(token)) return;
    this.timer = setTimeout(() => {
      this.timer = null;
      if (this.isCurrent(token)) action();
    }, delayMs);
  }

  // Aborts the current attempt and clears the pending timer.
  cancel() {
    this.clearTimer();
    this.controller?.abort();
    this.controller = null;
  }

  private clearTimer() {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }
}
