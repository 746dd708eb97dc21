// Reads one QR code: through the Android host's scanner when it offers one, else from the
// camera in a full-window overlay. The decoder is loaded only when a scan needs it.

const FRAME_MS = 200;
const CANCELLED = 'QR scanning was cancelled.';

interface AndroidScanner { scan: (id: string) => void }
type ScannerResolve = (id: string, content?: string | null, error?: string | null) => void;

declare global {
  interface Window {
    AndroidQrScanner?: AndroidScanner;
    __varnicaQrScannerResolve?: ScannerResolve;
  }
}

function scanId(idPrefix: string): string {
  if (typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  return `varnica-qr-${idPrefix}-${Date.now()}-${Math.floor(Math.random() * 0xffffffff).toString(16)}`;
}

// Answers for several scans may be pending at once; each id resolves its own.
const pendingHostScans = new Map<string, { resolve: (text: string) => void; reject: (e: Error) => void }>();

function scanWithHost(host: AndroidScanner, idPrefix: string): Promise<string> {
  window.__varnicaQrScannerResolve = (id, content, error) => {
    const pending = pendingHostScans.get(id);
    if (!pending) return;
    pendingHostScans.delete(id);
    if (error) pending.reject(new Error(error));
    else if (content) pending.resolve(content);
    else pending.reject(new Error('The QR scanner returned no content.'));
  };
  const id = scanId(idPrefix);
  return new Promise((resolve, reject) => {
    pendingHostScans.set(id, { resolve, reject });
    try {
      host.scan(id);
    } catch (e) {
      pendingHostScans.delete(id);
      reject(e);
    }
  });
}

interface Detector { detect: (source: HTMLVideoElement) => Promise<{ rawValue: string }[]> }
type DetectorClass = new (o: { formats: string[] }) => Detector;

function overlay(idPrefix: string) {
  const root = document.createElement('div');
  root.id = `${idPrefix}-overlay`;
  root.className = 'qr-scanner-overlay';
  root.style.cssText = 'position:fixed;inset:0;background:#000;z-index:2147483647;display:flex;align-items:center;justify-content:center';
  const video = document.createElement('video');
  video.id = `${idPrefix}-video`;
  video.muted = true;
  video.playsInline = true;
  video.style.cssText = 'position:absolute;inset:0;width:100%;height:100%;object-fit:cover';
  const frame = document.createElement('div');
  frame.style.cssText = 'position:relative;width:250px;height:250px;border:3px solid #fff;border-radius:16px';
  const cancel = document.createElement('button');
  cancel.type = 'button';
  cancel.textContent = 'Cancel';
  cancel.style.cssText = 'position:absolute;bottom:32px;left:50%;transform:translateX(-50%)';
  root.append(video, frame, cancel);
  document.body.append(root);
  return { root, video, cancel };
}

async function scanWithCamera(idPrefix: string): Promise<string> {
  const view = overlay(idPrefix);
  let stream: MediaStream | null = null;
  let timer: ReturnType<typeof setInterval> | null = null;
  const end = () => {
    if (timer) clearInterval(timer);
    stream?.getTracks().forEach((t) => t.stop());
    view.root.remove();
  };
  try {
    stream = await navigator.mediaDevices.getUserMedia({
      video: { facingMode: 'environment', width: { ideal: 1280 }, height: { ideal: 720 } },
    });
    view.video.srcObject = stream;
    await view.video.play();
  } catch (e) {
    end();
    throw e;
  }
  const Barcode = (window as unknown as { BarcodeDetector?: DetectorClass }).BarcodeDetector;
  const detector = Barcode ? new Barcode({ formats: ['qr_code'] }) : null;
  const canvas = document.createElement('canvas');
  const decode = async (): Promise<string | null> => {
    const v = view.video;
    if (!v.videoWidth || !v.videoHeight) return null;
    if (detector) return (await detector.detect(v))[0]?.rawValue ?? null;
    const { default: jsQR } = await import('jsqr');
    canvas.width = v.videoWidth;
    canvas.height = v.videoHeight;
    const ctx = canvas.getContext('2d', { willReadFrequently: true });
    if (!ctx) return null;
    ctx.drawImage(v, 0, 0);
    return jsQR(ctx.getImageData(0, 0, canvas.width, canvas.height).data, canvas.width, canvas.height)?.data ?? null;
  };
  return new Promise<string>((resolve, reject) => {
    let busy = false;
    view.cancel.onclick = () => { end(); reject(new Error(CANCELLED)); };
    timer = setInterval(async () => {
      if (busy) return;
      busy = true;
      try {
        const text = await decode();
        if (text) { end(); resolve(text); }
      } catch (e) {
        end();
        reject(e);
      } finally {
        busy = false;
      }
    }, FRAME_MS);
  });
}

// Gives the text of one QR code, or fails (cancelled, no camera, the host's error).
export function scanQrCode({ idPrefix }: { idPrefix: string }): Promise<string> {
  const host = typeof window === 'undefined' ? undefined : window.AndroidQrScanner;
  if (host?.scan) return scanWithHost(host, idPrefix);
  return scanWithCamera(idPrefix);
}
