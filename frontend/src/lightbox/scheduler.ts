// One attempt at a time, each cancellable: a new attempt aborts the previous one, and its
// single pending timer only fires while the attempt is still the newest.
export interface Attempt {
  generation: number;
  key: string;
  signal: AbortSignal;
}

export class CancellableScheduler {
  private generation = 0;
  private controller: AbortController | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;

  begin(key: string): Attempt {
    this.cancel();
    this.controller = new AbortController();
    return { generation: ++this.generation, key, signal: this.controller.signal };
  }

  isCurrent(a: Attempt): boolean {
    return a.generation === this.generation && !a.signal.aborted;
  }

  schedule(a: Attempt, action: () => void, delayMs: number) {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.timer = null;
      if (this.isCurrent(a)) action();
    }, delayMs);
  }

  cancel() {
    this.controller?.abort();
    this.controller = null;
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }
}
