import { describe, expect, it } from 'vitest';
import { attempt, counts, executionKind, providerList, providerMilliseconds, timings } from './diagnostics';

describe('runtime diagnostic texts', () => {
  it('labels providers and lists', () => {
    expect(providerList(['CUDAExecutionProvider', 'CPUExecutionProvider', 'TensorrtExecutionProvider'])).toBe('CUDA, CPU, TensorrtExecutionProvider');
    expect(providerList([])).toBe('None');
    expect(providerList(undefined)).toBe('Not available');
  });

  it.each([['not_run', 'Not verified — run a prediction'], ['mixed', 'Mixed (CUDA and CPU)'], ['unknown', 'Unknown'], [7, 'Unknown']])(
    'execution kind %j reads %j', (kind, text) => expect(executionKind(kind)).toBe(text));

  it('shows the finite timings in their order, rounded to two decimals', () => {
    expect(timings({ total: 12.345, inference: 10, preprocess: Number.NaN })).toBe('Inference: 10 ms, Total: 12.35 ms');
    expect(timings({})).toBe('Not available');
    expect(providerMilliseconds({ CUDAExecutionProvider: 1.006 })).toBe('CUDA: 1.01 ms');
    expect(counts({ CUDAExecutionProvider: 3 })).toBe('CUDAExecutionProvider 3');
  });

  it.each([
    [undefined, 'Not available'], [{ attempted: false }, 'Not attempted'], [{ attempted: true, succeeded: true }, 'Succeeded'],
    [{ succeeded: false, error: 'libcudnn missing' }, 'Failed: libcudnn missing'], [{ succeeded: false }, 'Failed'], [{}, 'Unknown'],
  ])('attempt %j reads %j', (record, text) => expect(attempt(record)).toBe(text));
});
