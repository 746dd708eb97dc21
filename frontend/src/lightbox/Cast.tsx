import { useCallback, useEffect, useRef, useState } from 'react';
import { castControl, castPlay, castStop, getCastConfig, getCastDevices, refreshCastDevices, subscribeToCastEvents, tryImageAddress, type Item } from '../api/client';
import { castSeekTarget, clampVolume, readCastMessage, type CastStatus } from './cast';
import { MonitorIcon, TvIcon } from '../components/Icons';

interface Device { id: string; name?: string; type?: string; model?: string }

const ERROR_MS = 5000;

// Casting the lightbox's video to a receiver. While casting the local video stays paused, and
// ending the cast puts it at the receiver's time.
export function useCast(item: Item | undefined, video: HTMLVideoElement | null, itemKey: string) {
  const [config, setConfig] = useState<Record<string, any> | null>(null);
  const [open, setOpen] = useState(false);
  const [devices, setDevices] = useState<Device[]>([]);
  const [loading, setLoading] = useState(false);
  const [device, setDevice] = useState<Device | null>(null);
  const [status, setStatus] = useState<CastStatus | null>(null);
  const [error, setError] = useState<string | null>(null);
  const unsubscribe = useRef<(() => void) | null>(null);
  const statusRef = useRef(status);
  statusRef.current = status;
  const videoRef = useRef(video);
  videoRef.current = video;
  const casting = device !== null;

  useEffect(() => { getCastConfig().then(setConfig, () => {}); }, []);
  useEffect(() => {
    if (!error) return;
    const t = setTimeout(() => setError(null), ERROR_MS);
    return () => clearTimeout(t);
  }, [error]);

  const end = useCallback((at: number | null) => {
    unsubscribe.current?.();
    unsubscribe.current = null;
    setDevice(null);
    setStatus(null);
    const el = videoRef.current;
    if (el && at) el.currentTime = at;
  }, []);

  const loadDevices = async (read: () => Promise<any>, failure: string) => {
    setLoading(true);
    try {
      setDevices((await read())?.devices ?? []);
    } catch (e) {
      console.error(failure, e);
    } finally {
      setLoading(false);
    }
  };
  const toggleOpen = () => {
    if (open) { setOpen(false); return; }
    if (config?.enabled !== true) return;
    setOpen(true);
    loadDevices(getCastDevices, '[Cast] Failed to get devices:');
  };
  const refresh = () => loadDevices(refreshCastDevices, '[Cast] Failed to refresh devices:');

  const choose = async (d: Device) => {
    if (!item) return;
    const el = videoRef.current;
    el?.pause();
    setOpen(false);
    try {
      const answer = await castPlay(d.id, String(item.file_path ?? ''), item.id, tryImageAddress(item)?.directory_id ?? null);
      if (!answer?.success) throw new Error(answer?.error || 'Failed to start casting');
      const old = statusRef.current;
      setStatus({
        state: 'playing', current_time: 0, duration: old?.duration || Number(answer.duration) || 0, volume: old?.volume ?? 1,
        title: answer.file ?? item.filename ?? item.original_filename ?? null,
      });
      setDevice(d);
      unsubscribe.current?.();
      unsubscribe.current = subscribeToCastEvents((m) => {
        const msg = readCastMessage(m);
        if (msg.type === 'cast_status') setStatus((msg as { status: CastStatus }).status);
        else if (msg.type === 'cast_disconnected') end((msg as { status: CastStatus }).status.current_time);
        else if (msg.type === 'cast_error') setError(String((msg as { error?: string }).error || 'Cast error'));
      });
    } catch (e) {
      const err = e as { response?: { data?: { error?: string; detail?: string } }; message?: string };
      setError(err.response?.data?.error || err.response?.data?.detail || err.message || 'Failed to start casting');
      el?.play().catch(() => {});
    }
  };

  const stop = useCallback(async () => {
    try {
      await castStop();
    } catch (e) {
      console.error('[Cast] Failed to stop casting:', e);
    }
    end(statusRef.current?.current_time ?? null);
  }, [end]);

  // Another item ends the cast; so does leaving the lightbox.
  const castingRef = useRef(casting);
  castingRef.current = casting;
  useEffect(() => () => { if (castingRef.current) stop(); }, [itemKey]); // eslint-disable-line react-hooks/exhaustive-deps

  const pauseResume = async () => {
    const s = statusRef.current;
    const pause = s?.state === 'playing';
    try {
      await castControl(pause ? 'pause' : 'resume');
      setStatus((old) => (old ? { ...old, state: pause ? 'paused' : 'playing' } : old));
    } catch (e) {
      console.error(pause ? '[Cast] Pause error:' : '[Cast] Resume error:', e);
    }
  };
  const seekTo = async (t: number) => {
    try {
      await castControl('seek', t);
      setStatus((old) => (old ? { ...old, current_time: t } : old));
    } catch (e) {
      console.error('[Cast] Seek error:', e);
    }
  };
  const seekBy = (by: number) => {
    const s = statusRef.current;
    return seekTo(castSeekTarget(s?.current_time ?? 0, by, s?.duration ?? 0));
  };
  const volumeTo = async (level: number) => {
    const v = clampVolume(level);
    try {
      await castControl('volume', v);
      setStatus((old) => (old ? { ...old, volume: v } : old));
    } catch (e) {
      console.error('[Cast] Volume error:', e);
    }
  };
  const volumeBy = (by: number) => volumeTo((statusRef.current?.volume ?? 1) + by);

  // While casting the local video stays paused.
  useEffect(() => {
    if (!casting || !video) return;
    video.pause();
    const hold = () => video.pause();
    video.addEventListener('play', hold);
    return () => video.removeEventListener('play', hold);
  }, [casting, video]);

  return { config, open, setOpen, toggleOpen, devices, loading, refresh, casting, device, status, error, choose, stop, pauseResume, seekTo, seekBy, volumeBy, volumeTo };
}

export type CastState = ReturnType<typeof useCast>;

export function CastPicker({ cast }: { cast: CastState }) {
  if (!cast.open || cast.casting) return null;
  const n = cast.devices.length;
  return (
    <>
      <div className="cast-picker-backdrop" onClick={() => cast.setOpen(false)} />
      <div className="cast-device-picker" onClick={(e) => e.stopPropagation()}>
        <div className="cast-picker-header">
          <strong>Cast to</strong>
          <button className="cast-refresh" title="Refresh devices" onClick={cast.refresh}>↻</button>
        </div>
        <div className="cast-picker-subtitle">{cast.loading ? 'Scanning for devices…' : `${n} ${n === 1 ? 'device' : 'devices'} found`}</div>
        {cast.devices.map((d) => (
          <button key={d.id} className="cast-device" onClick={() => cast.choose(d)}>
            <span className="cast-device-icon">{d.type === 'chromecast' ? <TvIcon /> : <MonitorIcon />}</span>
            <span className="cast-device-name">{d.name}</span>
            <small>{d.model || d.type}</small>
          </button>
        ))}
        {n === 0 && (cast.loading
          ? <p>Looking for devices on your network…</p>
          : <p>No devices found<br /><small>Make sure your TV is on and connected to the same network</small></p>)}
      </div>
    </>
  );
}

export function CastOverlay({ cast, fallbackTitle }: { cast: CastState; fallbackTitle: string }) {
  if (!cast.casting) return null;
  return (
    <div className="cast-overlay" data-curation-gesture-block onClick={(e) => { e.stopPropagation(); cast.pauseResume(); }}>
      <div>{cast.status?.state === 'paused' ? 'Paused on' : 'Playing on'} <strong className="cast-device-label">{cast.device?.name || 'TV'}</strong></div>
      <div className="cast-title">{cast.status?.title || fallbackTitle}</div>
      <button onClick={(e) => { e.stopPropagation(); cast.stop(); }}>Stop Casting</button>
    </div>
  );
}
