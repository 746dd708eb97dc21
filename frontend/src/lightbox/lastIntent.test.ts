import { describe, expect, it } from 'vitest';
import { LastIntent } from './lastIntent';

// A server whose answers the test releases one at a time.
function slowServer(fail: (value: boolean) => boolean = () => false) {
  const sent: boolean[] = [];
  const pending: Array<() => void> = [];
  let held = false;
  const send = (value: boolean) => new Promise<boolean>((resolve, reject) => {
    sent.push(value);
    pending.push(() => {
      if (fail(value)) reject(new Error('refused'));
      else resolve((held = value));
    });
  });
  const answerNext = async () => {
    pending.shift()?.();
    await new Promise((r) => setTimeout(r, 0));
  };
  return { sent, send, answerNext, held: () => held };
}

describe('last intent', () => {
  it('sends a choice made during a request after it, and only the last of several', async () => {
    const server = slowServer();
    const outcome: string[] = [];
    const intent = new LastIntent(false, {
      send: server.send,
      settled: (v) => outcome.push(`settled ${v}`),
      failed: () => outcome.push('failed'),
    });
    intent.want(true);
    intent.want(false);
    intent.want(true);
    intent.want(false);
    expect(intent.wanted).toBe(false);
    await server.answerNext();
    await server.answerNext();
    expect(server.sent).toEqual([true, false]);
    expect(server.held()).toBe(false);
    expect(outcome).toEqual(['settled false']);
    expect(intent.busy).toBe(false);
  });

  it('on a failure drops the later choices and reports what the server holds', async () => {
    const server = slowServer((v) => v === false);
    const outcome: string[] = [];
    const intent = new LastIntent(false, {
      send: server.send,
      settled: (v) => outcome.push(`settled ${v}`),
      failed: (_e, held) => outcome.push(`failed, held ${held}`),
    });
    intent.want(true);
    intent.want(false);
    await server.answerNext();
    await server.answerNext();
    expect(server.sent).toEqual([true, false]);
    expect(outcome).toEqual(['failed, held true']);
    expect(intent.wanted).toBe(true);
  });
});
