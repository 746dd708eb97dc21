// A value the user sets on the server (an item's favourite flag, its rating) with the
// user's last choice winning: one request at a time, each carrying the wanted value, and a
// choice made while one is on its way is sent after it. Used from the UI thread only.
import { useCallback, useEffect, useRef, useState } from 'react';

export interface IntentHandlers<T> {
  // Asks the server for `value`; resolves with the value the server holds afterwards.
  send: (value: T) => Promise<T>;
  // The server holds the last value asked for.
  settled: (value: T) => void;
  // A request failed; later choices are dropped and `held` is what the server last held.
  failed: (error: unknown, held: T) => void;
}

export class LastIntent<T> {
  private wantedValue: T;
  private running = false;

  // `held`: the value the server holds now.
  constructor(private held: T, private readonly handlers: IntentHandlers<T>) {
    this.wantedValue = held;
  }

  get wanted(): T {
    return this.wantedValue;
  }

  get busy(): boolean {
    return this.running;
  }

  want(value: T) {
    this.wantedValue = value;
    if (!this.running) void this.run();
  }

  private async run() {
    this.running = true;
    for (;;) {
      const value = this.wantedValue;
      try {
        this.held = await this.handlers.send(value);
      } catch (e) {
        this.wantedValue = this.held;
        this.running = false;
        this.handlers.failed(e, this.held);
        return;
      }
      if (Object.is(this.wantedValue, value)) break;
    }
    this.running = false;
    this.handlers.settled(this.held);
  }
}

// One such value per item of a viewer: `shown` is the user's last choice while it is on its
// way, else `seed` (the item's own value). `choose` takes the next value from the one the
// user last chose; the handlers of an item's first choice serve until its requests settle.
export function useLastIntent<T>(itemKey: string, seed: T) {
  const [shown, setShown] = useState(seed);
  const shownRef = useRef(seed);
  const keyRef = useRef(itemKey);
  keyRef.current = itemKey;
  const intents = useRef(new Map<string, LastIntent<T>>());

  const show = useCallback((key: string, value: T) => {
    if (key !== keyRef.current) return;
    shownRef.current = value;
    setShown(value);
  }, []);

  useEffect(() => {
    const pending = intents.current.get(itemKey);
    show(itemKey, pending ? pending.wanted : seed);
  }, [itemKey, seed, show]);

  const choose = useCallback((next: (last: T) => T, handlers: IntentHandlers<T>) => {
    const key = keyRef.current;
    let intent = intents.current.get(key);
    if (!intent) {
      intent = new LastIntent<T>(shownRef.current, {
        send: handlers.send,
        settled: (value) => {
          intents.current.delete(key);
          show(key, value);
          handlers.settled(value);
        },
        failed: (error, held) => {
          intents.current.delete(key);
          show(key, held);
          handlers.failed(error, held);
        },
      });
      intents.current.set(key, intent);
    }
    const value = next(intent.wanted);
    show(key, value);
    intent.want(value);
  }, [show]);

  return [shown, choose] as const;
}
