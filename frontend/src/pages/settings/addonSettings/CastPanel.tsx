import { useEffect, useState } from 'react';
import { getAddon } from '../../../api/client';
import { normaliseStatus } from '../model';

export function CastPanel() {
  const [addon, setAddon] = useState<Record<string, unknown> | null | undefined>(undefined);
  useEffect(() => {
    let live = true;
    getAddon('cast').then((a) => live && setAddon(a?.addon ?? null), (e) => {
      console.error('Failed to load cast add-on status:', e);
      if (live) setAddon(null);
    });
    return () => { live = false; };
  }, []);
  if (addon === undefined) return <section className="settings-section"><h3>Chromecast &amp; DLNA</h3><p>Loading...</p></section>;
  const status = addon ? normaliseStatus(addon.status).key : null;
  return (
    <section className="settings-section cast-settings">
      <h3>Chromecast &amp; DLNA</h3>
      <p className="settings-description">Cast devices are discovered and selected from the media viewer. Install and start this add-on from Addons before casting.</p>
      <p>Status: <span className={`addon-status${status === 'running' ? ' available' : ''}`}>{status || 'Unavailable'}</span></p>
    </section>
  );
}
