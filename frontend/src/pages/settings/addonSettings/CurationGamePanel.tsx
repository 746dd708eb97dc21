import { useEffect, useState } from 'react';
import { goalProgress, readGoal, saveGoal } from './curationGoal';

const SAVED_MS = 1500;

export function CurationGamePanel() {
  const [goal, setGoal] = useState(readGoal);
  const [saved, setSaved] = useState(false);
  useEffect(() => {
    if (!saved) return;
    const t = setTimeout(() => setSaved(false), SAVED_MS);
    return () => clearTimeout(t);
  }, [saved]);
  return (
    <section className="settings-section">
      <h3>Curation Game</h3>
      <p className="settings-description">Set an optional target for the number of items you want to review.</p>
      <label className="settings-check">
        <input type="checkbox" checked={goal.enabled} onChange={(e) => setGoal({ ...goal, enabled: e.target.checked })} /> Track a curation goal
      </label>
      <label className="settings-row">Period
        <select aria-label="Period" disabled={!goal.enabled} value={goal.cadence}
          onChange={(e) => setGoal({ ...goal, cadence: e.target.value === 'weekly' ? 'weekly' : 'daily' })}>
          <option value="daily">Daily</option>
          <option value="weekly">Weekly</option>
        </select>
      </label>
      <label className="settings-row">Target items
        <input aria-label="Target items" type="number" min={1} disabled={!goal.enabled} value={goal.target}
          onChange={(e) => setGoal({ ...goal, target: Number(e.target.value) })} />
      </label>
      {goal.enabled && <p>{`Current progress: ${goalProgress(goal)} / ${goal.target}`}</p>}
      <button onClick={() => { setGoal(saveGoal(goal)); setSaved(true); }}>{saved ? 'Saved' : 'Save'}</button>
    </section>
  );
}
