import QRCode from 'qrcode';
import { useCallback, useEffect, useRef, useState } from 'react';
import { getQRData } from '../../api/client';
import { isMobileApp } from '../../servers';
import { AuthorizedDesktops, DesktopAuthorization } from './DesktopAuthorization';

// The mobile-connect QR: the program's connection record (addresses, a one-time nonce, the
// name) drawn as a QR code. The record stays in page memory; only the failure's cause is logged.
// The record is read when the page opens; the code, whose drawing takes the page's main thread
// for a noticeable time, is drawn once the tab is shown.
function MobileConnectQr({ shown }: { shown: boolean }) {
  const [data, setData] = useState<Record<string, unknown> | null>(null);
  const [loading, setLoading] = useState(true);
  const [failed, setFailed] = useState(false);
  const canvas = useRef<HTMLCanvasElement>(null);
  const load = useCallback(async () => {
    setLoading(true);
    setFailed(false);
    try {
      setData(await getQRData());
    } catch (e) {
      console.error('QR data fetch error:', (e as Error)?.message ?? 'unknown error');
      setFailed(true);
    } finally {
      setLoading(false);
    }
  }, []);
  useEffect(() => { load(); }, [load]);
  useEffect(() => {
    if (!shown || !data?.local || !canvas.current) return;
    QRCode.toCanvas(canvas.current, JSON.stringify(data), {
      width: 200, errorCorrectionLevel: 'M', color: { dark: '#000000', light: '#ffffff' },
    }).catch((e: Error) => console.error('QR draw error:', e?.message));
  }, [data, shown]);

  if (loading) return <p>Loading...</p>;
  if (failed || !data) return <div><p className="settings-error">Could not fetch server info</p><button onClick={load}>Retry</button></div>;
  if (!data.local) return <p>Enable local network access in Network settings to generate this legacy mobile-connect QR.</p>;
  return (
    <div className="mobile-connect">
      <canvas ref={canvas} className="mobile-connect-qr" aria-label="Mobile connect QR code" />
      <p>Scan this QR code with the Varnica mobile app to connect.</p>
      <ol>
        <li>Open the Varnica app on your phone</li>
        <li>Go to Settings &gt; Servers</li>
        <li>Tap "Scan QR Code"</li>
      </ol>
      <p>Local: <code>{String(data.local)}</code></p>
      {data.public ? <p>Public: <code>{String(data.public)}</code></p> : null}
      {data.auth ? <p>Authentication required - enter credentials in the app</p> : null}
    </div>
  );
}

export function MobileTab({ shown }: { shown: boolean }) {
  if (isMobileApp()) return null;
  return (
    <>
      <DesktopAuthorization />
      <AuthorizedDesktops />
      <div className="settings-divider">or</div>
      <section className="settings-section">
        <h3>Connect Mobile App</h3>
        <MobileConnectQr shown={shown} />
      </section>
    </>
  );
}
