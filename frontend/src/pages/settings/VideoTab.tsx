import { useEffect, useState } from 'react';
import { getVideoPlaybackConfig, updateVideoPlaybackConfig } from '../../api/client';
import { delayFromInput } from './model';

interface VideoConfig { auto_advance_enabled?: boolean; auto_advance_delay?: number }

export function VideoTab() {
  const [config, setConfig] = useState<VideoConfig | null>(null);
  const [saving, setSaving] = useState(false);
  useEffect(() => {
    getVideoPlaybackConfig().then(setConfig, (e) => console.error('Failed to load video playback config:', e));
  }, []);
  const send = async (change: VideoConfig) => {
    setSaving(true);
    try {
      setConfig(await updateVideoPlaybackConfig(change as Record<string, unknown>));
    } catch (e) {
      console.error('Failed to save video playback config:', e);
    } finally {
      setSaving(false);
    }
  };
  if (!config) return null;
  return (
    <section className="settings-section">
      <h3>Video Playback</h3>
      <label className="settings-check">
        <input type="checkbox" checked={!!config.auto_advance_enabled} disabled={saving}
          onChange={(e) => send({ auto_advance_enabled: e.target.checked })} />
        Auto-advance to next video when current one ends
      </label>
      {config.auto_advance_enabled && (
        <div className="settings-row">
          <label htmlFor="auto-advance-delay">Countdown delay (seconds)</label>
          <input id="auto-advance-delay" type="number" min={1} max={30} disabled={saving}
            value={config.auto_advance_delay ?? 5} onChange={(e) => send({ auto_advance_delay: delayFromInput(e.target.value) })} />
        </div>
      )}
    </section>
  );
}
