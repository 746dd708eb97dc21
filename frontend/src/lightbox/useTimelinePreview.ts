import { useCallback, useEffect, useRef, useState } from 'react';
import { fetchPreviewFrames, getItemFileHash, getMediaUrl, tryImageLocator, type Item } from '../api/client';
import { CancellableScheduler, type AttemptToken } from '../gallery/scheduler';

const RETRY_MS = 3000;

function previewIdentity(item: Item | undefined, video: boolean) {
  if (!item || !video) return null;
  const l = tryImageLocator(item);
  const fileHash = getItemFileHash(item);
  if (!l || !fileHash) return null;
  return { libraryId: l.libraryId, directoryId: l.directoryId, imageId: l.imageId, fileHash };
}

// The frames shown over the video timeline while hovering it. Frames may still be made by
// the server: an answer without frames is asked again later for as long as it says the
// server is generating them (it says so no longer once a generation failed).
export function useTimelinePreview(item: Item | undefined, video: boolean) {
  const identity = previewIdentity(item, video);
  const key = identity ? `${identity.libraryId}:${identity.directoryId}:${identity.imageId}:${identity.fileHash}` : '';
  const [frames, setFrames] = useState<string[]>([]);
  const scheduler = useRef(new CancellableScheduler());
  const running = useRef(false);
  const identityRef = useRef(identity);
  identityRef.current = identity;

  const request = useCallback((attempt: AttemptToken) => {
    const id = identityRef.current;
    if (!id) return;
    running.current = true;
    fetchPreviewFrames(id, attempt.signal).then((answer) => {
      if (!scheduler.current.isCurrent(attempt)) return;
      const list: string[] = Array.isArray(answer?.frames) ? answer.frames.map((f: string) => getMediaUrl(f)) : [];
      if (list.length) {
        for (const src of list) new Image().src = src;
        setFrames(list);
        running.current = false;
      } else if (answer?.generating === true) {
        scheduler.current.schedule(attempt, () => request(attempt), RETRY_MS);
      } else {
        running.current = false;
      }
    }, (e) => {
      if (!scheduler.current.isCurrent(attempt)) return;
      running.current = false;
      if ((e as Error)?.name === 'AbortError' || (e as { code?: string })?.code === 'ERR_CANCELED') return;
      console.warn('[TimelinePreview] Failed to load frames:', e);
    });
  }, []);

  const start = useCallback(() => {
    if (!identityRef.current) return;
    request(scheduler.current.begin(key));
  }, [key, request]);

  useEffect(() => {
    setFrames([]);
    running.current = false;
    if (key) start();
    const s = scheduler.current;
    return () => {
      s.cancel();
      running.current = false;
    };
  }, [key, start]);

  // Hovering before any frame is known tries again, unless an attempt still runs.
  const onHoverStart = useCallback(() => {
    if (frames.length === 0 && !running.current) start();
  }, [frames.length, start]);

  return { frames, onHoverStart };
}
