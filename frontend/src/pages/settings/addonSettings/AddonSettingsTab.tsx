import { useEffect, useState, type ReactNode } from 'react';
import { getAddons } from '../../../api/client';
import { AgeDetectorPanel } from './AgeDetectorPanel';
import { AutoTaggerPanel } from './AutoTaggerPanel';
import { CastPanel } from './CastPanel';
import { CurationGamePanel } from './CurationGamePanel';
import { SvpPanel } from './SvpPanel';
import { Wd14SidecarPanel } from './Wd14SidecarPanel';
import { WhisperPanel } from './WhisperPanel';

// The configurable add-ons whose panels this page has, in the order they are listed.
export const CONFIGURABLE_ADDONS: [string, string, () => ReactNode][] = [
  ['auto-tagger', 'Auto Tagger', () => <AutoTaggerPanel />],
  ['age-detector', 'Age Detector', () => <AgeDetectorPanel />],
  ['whisper-subtitles', 'Whisper Subtitles', () => <WhisperPanel />],
  ['cast', 'Chromecast & DLNA', () => <CastPanel />],
  ['svp', 'SVP', () => <SvpPanel />],
  ['curation-game', 'Curation Game', () => <CurationGamePanel />],
  ['wd14-sidecar', 'WD14 Text Sidecars', () => <Wd14SidecarPanel />],
];

// The add-ons to list: the installed configurable ones, in the page's order.
export function installedConfigurable(addons: { id: string; installed?: boolean }[]) {
  const installed = new Set(addons.filter((a) => a.installed === true).map((a) => a.id));
  return CONFIGURABLE_ADDONS.filter(([id]) => installed.has(id));
}

// The catalog is read whenever the tab is shown, so an add-on installed meanwhile is listed.
export function AddonSettingsTab({ shown }: { shown: boolean }) {
  const [addons, setAddons] = useState<{ id: string; installed?: boolean }[] | null>(null);
  const [chosen, setChosen] = useState<string | null>(null);
  useEffect(() => {
    if (!shown) return;
    let live = true;
    getAddons().then((a) => live && setAddons(a?.addons ?? []), (e) => {
      console.error('Failed to load add-ons for settings:', e);
      if (live) setAddons([]);
    });
    return () => { live = false; };
  }, [shown]);

  if (addons === null) return <section className="settings-section"><h3>Add-on Settings</h3><p>Loading...</p></section>;
  const listed = installedConfigurable(addons);
  if (listed.length === 0) return <p>Install a configurable add-on from Addons to manage its settings here.</p>;
  const selected = listed.find(([id]) => id === chosen) ?? listed[0];
  return (
    <div className="addon-settings">
      <nav className="addon-settings-nav" aria-label="Add-on settings">
        {listed.map(([id, label]) => (
          <button key={id} className={id === selected[0] ? 'active' : ''} aria-pressed={id === selected[0]} onClick={() => setChosen(id)}>{label}</button>
        ))}
      </nav>
      <div className="addon-settings-panel" data-addon-id={selected[0]}>{selected[2]()}</div>
    </div>
  );
}
