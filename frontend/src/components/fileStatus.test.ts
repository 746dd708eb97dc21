import { expect, it } from 'vitest';
import { statusLabel, statusSentence } from './fileStatus';

it.each([
  [undefined, null, ''],
  ['available', null, ''],
  ['drive_offline', 'Drive Offline', 'The storage device containing this file is not connected.'],
  ['missing', 'File Missing', 'This file has been deleted or moved.'],
  ['library_unmounted', 'Library Unmounted', 'The library holding this file is not mounted. Mount it on the Directories page to show its pictures again.'],
  ['something_new', 'File Missing', 'This file has been deleted or moved.'],
])('a picture of status %s reads %s', (status, label, sentence) => {
  expect(statusLabel(status)).toBe(label);
  if (label) expect(statusSentence(status)).toBe(sentence);
});
