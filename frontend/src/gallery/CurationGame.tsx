import { useEffect, useMemo, useState } from 'react';
import {
  discardForCuration, fetchImages, itemMatchesLocator, restoreCurationDiscard, setFavorite, unfavoriteCurationItems,
  type ImageFilters, type ImageLocator, type Item,
} from '../api/client';
import { Lightbox } from '../lightbox/Lightbox';
import { countCurated, goalProgress, GOAL_CHANGED_EVENT, readGoal, takeBackCurated } from '../pages/settings/addonSettings/curationGoal';
import { toast } from '../toast';
import { CurationSession, INITIAL, refillStatus, type CurationState } from './curation';

const DUMPSTER_KEY = 'varnica_dumpster_path';

export function useCurationGame(reloadGallery: () => void) {
  const session = useMemo(() => new CurationSession({
    fetchImages, setFavorite, discardForCuration, restoreCurationDiscard, unfavoriteCurationItems,
    dumpsterPath: () => localStorage.getItem(DUMPSTER_KEY) || null,
    countCurated: () => countCurated(),
    takeBackCurated,
    toast: (t) => toast.error(t),
    reloadGallery,
  }), []); // eslint-disable-line react-hooks/exhaustive-deps
  const [state, setState] = useState<CurationState>(INITIAL);
  useEffect(() => session.subscribe(setState), [session]);
  // The goal and progress are read again on every decision, undo and start or end.
  const [goalVersion, setGoalVersion] = useState(0);
  useEffect(() => {
    const on = () => setGoalVersion((v) => v + 1);
    window.addEventListener(GOAL_CHANGED_EVENT, on);
    return () => window.removeEventListener(GOAL_CHANGED_EVENT, on);
  }, []);
  const goal = useMemo(() => readGoal(), [state.gesture, state.active, goalVersion]); // eslint-disable-line react-hooks/exhaustive-deps
  const progress = useMemo(() => goalProgress(goal), [goal]);
  return { session, state, goal, progress, start: (f: ImageFilters, loaded: Item[]) => session.start(f, loaded) };
}

export function CurationGameView({ game }: { game: ReturnType<typeof useCurationGame> }) {
  const { session, state, goal, progress } = game;
  if (!state.active) return null;
  const status = refillStatus(state);
  const current = state.queue[0];
  return (
    <>
      {!state.complete && current && (
        <Lightbox
          images={state.queue}
          currentIndex={0}
          total={state.queue.length}
          onClose={() => session.exit()}
          onImageUpdate={(l?: ImageLocator, changes?: Partial<Item>) => {
            if (l && changes) session.updateImage((it) => itemMatchesLocator(it, l), changes);
          }}
          curationMode={{
            processed: state.processed, remaining: state.queue.length, goal, progress, busy: state.busy,
            lastAction: state.lastAction, gestureVersion: state.gesture,
            onKeep: () => session.keep(), onDiscard: () => session.discard(), onUndo: () => session.undo(),
          }}
        />
      )}
      {status === 'loading' && (
        <div className="curation-dialog-overlay">
          <div className="curation-dialog">
            <h3>Loading the next item…</h3>
            <p>{state.lastAction ? 'Your last decision has been saved.' : 'Finding the first item…'}</p>
          </div>
        </div>
      )}
      {status === 'error' && (
        <div className="curation-dialog-overlay">
          <div className="curation-dialog">
            <h3>Could not load the next item</h3>
            <p className="curation-error">{state.refillError}</p>
            <p>{state.lastAction ? 'Your last decision has been saved and will not be repeated.' : 'No curation decision was changed.'}</p>
            <div className="curation-dialog-buttons">
              <button disabled={state.busy} onClick={() => session.retryRefill()}>Retry</button>
              <button disabled={state.busy} onClick={() => session.exit()}>Exit</button>
            </div>
          </div>
        </div>
      )}
      {state.complete && (
        <div className="curation-dialog-overlay">
          <div className="curation-dialog">
            <h3>No more media left to curate</h3>
            <p>You’ve reviewed every non-favorited image and video in this view.</p>
            {state.matchingFavoriteCount > 0 && (
              <p>Unfavorite all {state.matchingFavoriteCount.toLocaleString()} matching items and start another curation run?</p>
            )}
            <div className="curation-dialog-buttons">
              {state.lastAction && <button disabled={state.busy} onClick={() => session.undo()}>Undo Last</button>}
              <button disabled={state.busy} onClick={() => session.exit()}>Done</button>
              {state.matchingFavoriteCount > 0 && (
                <button disabled={state.busy} onClick={() => session.unfavoriteAllAndRestart()}>{state.busy ? 'Resetting…' : 'Unfavorite & Run Again'}</button>
              )}
            </div>
          </div>
        </div>
      )}
    </>
  );
}
