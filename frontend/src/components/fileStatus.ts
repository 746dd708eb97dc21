// What the page says of a picture it cannot show, by its `file_status`: the card's overlay and
// the information panel's status row, and the lightbox's heading and sentence.

const LABELS: Record<string, string> = {
  drive_offline: 'Drive Offline',
  library_unmounted: 'Library Unmounted',
};
const SENTENCES: Record<string, string> = {
  drive_offline: 'The storage device containing this file is not connected.',
  library_unmounted: 'The library holding this file is not mounted. Mount it on the Directories page to show its pictures again.',
};

export const isAvailable = (status: unknown) => (status ?? 'available') === 'available';

// Null for an available picture; any status the page does not know reads as missing.
export function statusLabel(status: unknown): string | null {
  if (isAvailable(status)) return null;
  return LABELS[String(status)] ?? 'File Missing';
}

export const statusSentence = (status: unknown) => SENTENCES[String(status)] ?? 'This file has been deleted or moved.';
