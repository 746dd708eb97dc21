import { useCallback, useEffect, useState } from 'react';
import { discoverUPnP, getNetworkConfig, getUPnPExternalIP, openUPnPPort, testPort, updateNetworkConfig } from '../../api/client';
import { getDesktopAPI } from '../../bridge';
import { toast } from '../../toast';
import { failureDetail } from './model';
import { AUTH_LEVELS, networkForm, portFromInput, sameForm, type NetworkForm } from './network';

type PortResult = { available: boolean; error?: string | null } | null;
type Gateway = { found: boolean; gateway?: string; externalIp?: string | null; error?: string } | null;

const NO_GATEWAY = 'No UPnP gateway found';
const notFoundText = (error: string) => (error.startsWith(NO_GATEWAY) ? error : `${NO_GATEWAY}: ${error}`);

function PortField({ label, value, fallback, onChange }: { label: string; value: number; fallback: number; onChange: (n: number) => void }) {
  const [result, setResult] = useState<PortResult>(null);
  const [testing, setTesting] = useState(false);
  const test = async () => {
    setTesting(true);
    try {
      const a = await testPort(value);
      setResult({ available: !!a?.available, error: a?.error });
    } catch (e) {
      setResult({ available: false, error: failureDetail(e, 'Request failed') });
    } finally {
      setTesting(false);
    }
  };
  return (
    <div className="settings-row">
      <label>{label} <input type="number" min={1024} max={65535} value={value} aria-label={label}
        onChange={(e) => { setResult(null); onChange(portFromInput(e.target.value, fallback)); }} /></label>
      <button disabled={testing} onClick={test}>Test Port</button>
      {result && <span className={result.available ? 'port-ok' : 'settings-error'}>
        {result.available ? 'Port is available' : `Port unavailable: ${result.error ?? ''}`}</span>}
    </div>
  );
}

export function NetworkTab() {
  const [loaded, setLoaded] = useState<NetworkForm | null>(null);
  const [form, setForm] = useState<NetworkForm | null>(null);
  const [localIp, setLocalIp] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [restartNotice, setRestartNotice] = useState(false);
  const [discovering, setDiscovering] = useState(false);
  const [gateway, setGateway] = useState<Gateway>(null);

  const load = useCallback(async () => {
    try {
      const a = await getNetworkConfig();
      const f = networkForm(a?.settings);
      setLoaded(f);
      setForm(f);
      setLocalIp(a?.local_ip ?? null);
    } catch (e) {
      console.error('Failed to load network config:', e);
    }
  }, []);
  useEffect(() => { load(); }, [load]);

  const discover = async () => {
    setDiscovering(true);
    try {
      const a = await discoverUPnP();
      if (a?.gateway_found) {
        const external = await getUPnPExternalIP().then((x) => x?.external_ip ?? null, () => null);
        setGateway({ found: true, gateway: a.gateway?.addr ?? String(a.gateway ?? ''), externalIp: external });
      } else {
        setGateway({ found: false, error: notFoundText(a?.error ?? '') });
      }
    } catch (e) {
      setGateway({ found: false, error: notFoundText(failureDetail(e, 'Request failed')) });
    } finally {
      setDiscovering(false);
    }
  };

  if (!form || !loaded) return <p>Loading network settings...</p>;
  const set = (change: Partial<NetworkForm>) => setForm({ ...form, ...change });
  const mappedPort = form.public_network_enabled ? form.public_port : form.local_port;

  const openPort = async () => {
    try {
      const a = await openUPnPPort(mappedPort, mappedPort, 'Varnica');
      if (a?.success === false) throw new Error(a?.error ?? 'Unknown error');
      await discover();
    } catch (e) {
      toast.error(`Failed to open port: ${failureDetail(e, 'Unknown error')}`);
    }
  };
  const save = async () => {
    setSaving(true);
    try {
      const a = await updateNetworkConfig({ ...form });
      if (a?.restart_required) setRestartNotice(true);
    } catch (e) {
      console.error('Failed to save network config:', e);
    } finally {
      setSaving(false);
      await load();
    }
  };
  // In the window the program runs itself again; elsewhere the user has to.
  const restart = async () => {
    const desktop = getDesktopAPI();
    if (!desktop) {
      toast.warning('Please restart the application manually for changes to take effect.');
      return;
    }
    await desktop.restartBackend();
    setRestartNotice(false);
  };

  const restrictions: [string, boolean][] = [
    ['Browse images and tags', true], ['View image details and metadata', true], ['Download images', true],
    ['Add or remove directories', false], ['Delete images', false], ['Modify tags or ratings', false],
  ];
  return (
    <div className="network-settings">
      <h3>Network Access</h3>
      <p className="settings-description">Configure how Varnica can be accessed from other devices on your network or the internet. Remote access is always read-only for security.</p>
      <section className="settings-section">
        <h4>Local Network Access</h4>
        <p className="settings-description">Allow devices on your local network (LAN) to browse your library.</p>
        <label className="settings-check"><input type="checkbox" checked={form.local_network_enabled}
          onChange={(e) => set({ local_network_enabled: e.target.checked })} /> Enable local network access</label>
        <label className="settings-check"><input type="checkbox" checked={form.allow_settings_local_network} disabled={!form.local_network_enabled}
          onChange={(e) => set({ allow_settings_local_network: e.target.checked })} /> Allow settings access from LAN</label>
        <p className="settings-description">Allow devices on your local network to access settings and admin features. Requires local network access to be enabled.</p>
        <div className="settings-row"><span>Your Local IP:</span> <code>{localIp ?? ''}</code></div>
        <PortField label="Local Port:" value={form.local_port} fallback={8790} onChange={(n) => set({ local_port: n })} />
        {localIp && (
          <div className="settings-row"><span>Access URL:</span>
            <a href={`http://${localIp}:${form.local_port}`} target="_blank" rel="noopener noreferrer">{`http://${localIp}:${form.local_port}`}</a>
          </div>
        )}
      </section>
      <section className="settings-section">
        <h4>Public Internet Access</h4>
        <p className="settings-description">Allow access from the internet. Requires port forwarding on your router.</p>
        <label className="settings-check"><input type="checkbox" checked={form.public_network_enabled}
          onChange={(e) => set({ public_network_enabled: e.target.checked })} /> Enable public internet access</label>
        <PortField label="Public Port:" value={form.public_port} fallback={8791} onChange={(n) => set({ public_port: n })} />
      </section>
      <section className="settings-section">
        <h4>UPnP Port Forwarding</h4>
        <p className="settings-description">Automatically configure your router to forward ports (if supported).</p>
        <button disabled={discovering} onClick={discover}>{discovering ? 'Discovering...' : 'Discover Gateway'}</button>
        {gateway && (gateway.found ? (
          <div className="upnp-result">
            <p>{`Gateway found: ${gateway.gateway}`}</p>
            <p>{`External IP: ${gateway.externalIp ?? ''}`}</p>
            <button onClick={openPort}>{`Open Port ${mappedPort}`}</button>
            {form.public_network_enabled && gateway.externalIp && (
              <p>Public URL: <code>{`http://${gateway.externalIp}:${form.public_port}`}</code></p>
            )}
          </div>
        ) : <p className="settings-error">{gateway.error}</p>)}
      </section>
      <section className="settings-section">
        <h4>Authentication</h4>
        <p className="settings-description">Require login for remote access. Manage users in the Users tab.</p>
        <label>Require authentication for:{' '}
          <select value={form.auth_required_level} onChange={(e) => set({ auth_required_level: e.target.value })}>
            {AUTH_LEVELS.map(([v, l]) => <option key={v} value={v}>{l}</option>)}
          </select>
        </label>
      </section>
      <section className="settings-section">
        <h4>Remote Access Restrictions</h4>
        <ul className="restrictions">
          {restrictions.map(([text, allowed]) => <li key={text} className={allowed ? 'allowed' : 'denied'}>{allowed ? '✓' : '✗'} {text}</li>)}
          <li className={form.allow_settings_local_network ? 'allowed' : 'denied'}>
            {form.allow_settings_local_network ? '✓' : '✗'} Change settings (LAN only)</li>
        </ul>
      </section>
      <button disabled={saving || sameForm(form, loaded)} onClick={save}>{saving ? 'Saving...' : 'Save Changes'}</button>
      {restartNotice && (
        <div className="restart-notice" role="status">
          <span>Restart required for changes to take effect</span> <button onClick={restart}>Restart Now</button>
        </div>
      )}
    </div>
  );
}
