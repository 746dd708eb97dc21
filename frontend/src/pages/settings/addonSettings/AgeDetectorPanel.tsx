import { useEffect, useState } from 'react';
import { detectAgesRetrospective, getAgeDetectionStatus } from '../../../api/client';
import { toast } from '../../../toast';
import { failureDetail } from '../model';

export function AgeDetectorPanel() {
  const [installed, setInstalled] = useState(false);
  const [queuing, setQueuing] = useState(false);
  useEffect(() => {
    getAgeDetectionStatus().then((a) => setInstalled(a?.installed === true), (e) => console.error('Failed to load age detector status:', e));
  }, []);
  const run = async () => {
    setQueuing(true);
    try {
      const a = await detectAgesRetrospective();
      toast.success(a?.message || `Queued ${a?.queued ?? 0} images for age detection`);
    } catch (e) {
      toast.error(`Failed to queue age detection: ${failureDetail(e, (e as Error)?.message)}`);
    } finally {
      setQueuing(false);
    }
  };
  return (
    <section className="settings-section">
      <h3>Age Detector</h3>
      <p className="settings-description">Detect faces and estimate ages in images. Enable automatic processing for each watched directory from the Directories page.</p>
      <p>Status: <span className={`addon-status${installed ? ' installed' : ''}`}>{installed ? 'Installed' : 'Not installed'}</span></p>
      <button disabled={!installed || queuing} onClick={run}>{queuing ? 'Queuing...' : 'Run on existing images'}</button>
    </section>
  );
}
