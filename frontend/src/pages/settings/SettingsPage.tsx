import { useState, type ReactNode } from 'react';
import { useNavigate } from 'react-router-dom';
import { GallerySidebar } from '../../components/GallerySidebar';
import { AddonsTab } from './AddonsTab';
import { AddonSettingsTab } from './addonSettings/AddonSettingsTab';
import { DataTab } from './DataTab';
import { GeneralTab } from './GeneralTab';
import { MobileTab } from './MobileTab';
import { NetworkTab } from './NetworkTab';
import { ServersTab } from '../servers/ServersTab';
import { TasksTab } from './TasksTab';
import { VideoTab } from './VideoTab';
import './settings.css';

// Every tab's content is made when the page opens and stays in place; only the active one shows.
// The Mobile and Add-on Settings tabs are drawn with whether they show (null here): one draws its
// QR code, the other reads the add-on catalog, when opened.
const TABS: [string, () => ReactNode][] = [
  ['general', () => <GeneralTab />],
  ['video', () => <VideoTab />],
  ['network', () => <NetworkTab />],
  ['servers', () => <ServersTab />],
  ['mobile', () => null],
  ['data', () => <DataTab />],
  ['addons', () => <AddonsTab />],
  ['addon-settings', () => null],
  ['tasks', () => <TasksTab />],
];

export function SettingsPage() {
  const navigate = useNavigate();
  const [tab, setTab] = useState('general');
  const [menuOpen, setMenuOpen] = useState(false);
  const [contents] = useState(() => TABS.map(([key, make]) => [key, make()] as const));
  return (
    <div className="main-container">
      <GallerySidebar settingsTab={tab} onSettingsTabChange={(t) => { setTab(t); setMenuOpen(false); }}
        mobileOpen={menuOpen} onClose={() => setMenuOpen(false)} />
      <main className="content with-sidebar">
        {!menuOpen && <button className="mobile-only swipe-hint" aria-label="Open menu" onClick={() => setMenuOpen(true)} />}
        <div className="page settings-page">
          <div className="page-header">
            <button className="mobile-only" aria-label="Back to gallery" title="Back to gallery" onClick={() => navigate('/')}>←</button>
            <h1>Settings</h1>
            <button className="mobile-only" aria-label="Open menu" title="Open menu" onClick={() => setMenuOpen(true)}>☰</button>
          </div>
          {contents.map(([key, content]) => (
            <div key={key} className={`settings-tab-content${key === tab ? ' active' : ''}`} data-tab={key}>
              {key === 'addon-settings' ? <AddonSettingsTab shown={tab === key} /> : key === 'mobile' ? <MobileTab shown={tab === key} /> : content}
            </div>
          ))}
        </div>
      </main>
    </div>
  );
}
