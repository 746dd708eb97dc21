import { useCallback, useEffect, useRef, useState } from 'react';
import {
  clampFov, DRAG_DEG_PER_PX, limitPitch, limitYaw, pinchFov, readVrSettings, writeVrSettings, type VrSettings,
} from './vr';
import { RecenterIcon } from '../components/Icons';

const VERTEX = `attribute vec2 a_pos;
varying vec2 v_uv;
void main() { v_uv = a_pos * 0.5 + 0.5; gl_Position = vec4(a_pos, 0.0, 1.0); }`;

const FRAGMENT = `precision highp float;
varying vec2 v_uv;
uniform sampler2D u_tex;
uniform float u_aspect, u_fov, u_yaw, u_pitch, u_roll;
uniform int u_fisheye, u_half, u_stereo, u_right;
const float PI = 3.14159265358979;
void main() {
  vec2 p = vec2((2.0 * v_uv.x - 1.0) * u_aspect, 2.0 * v_uv.y - 1.0);
  float t = tan(u_fov * 0.5);
  vec3 d = normalize(vec3(p.x * t, p.y * t, 1.0));
  float cr = cos(u_roll), sr = sin(u_roll);
  d = vec3(cr * d.x - sr * d.y, sr * d.x + cr * d.y, d.z);
  float cp = cos(u_pitch), sp = sin(u_pitch);
  d = vec3(d.x, cp * d.y + sp * d.z, -sp * d.y + cp * d.z);
  float cy = cos(u_yaw), sy = sin(u_yaw);
  d = vec3(cy * d.x + sy * d.z, d.y, -sy * d.x + cy * d.z);
  vec2 uv;
  if (u_fisheye == 1) {
    float theta = acos(clamp(d.z, -1.0, 1.0));
    if (theta > PI * 0.5) { gl_FragColor = vec4(0.0, 0.0, 0.0, 1.0); return; }
    float phi = atan(d.y, d.x);
    float r = theta / PI;
    uv = vec2(0.5 + cos(phi) * r, 0.5 - sin(phi) * r);
  } else {
    float lon = atan(d.x, d.z);
    float lat = asin(clamp(d.y, -1.0, 1.0));
    if (u_half == 1) {
      if (abs(lon) > PI * 0.5 || abs(lat) > PI * 0.5) { gl_FragColor = vec4(0.0, 0.0, 0.0, 1.0); return; }
      uv = vec2(lon / PI + 0.5, 0.5 - lat / PI);
    } else {
      uv = vec2(fract(lon / (2.0 * PI) + 0.5), 0.5 - lat / PI);
    }
  }
  if (u_stereo == 1) uv.x = uv.x * 0.5 + (u_right == 1 ? 0.5 : 0.0);
  if (u_stereo == 2) uv.y = uv.y * 0.5 + (u_right == 1 ? 0.5 : 0.0);
  gl_FragColor = texture2D(u_tex, uv);
}`;

interface Props {
  active: boolean;
  video: HTMLVideoElement | null;
  mediaKey: string;
  onUnavailable: (message: string) => void;
  onTap?: () => void;
  onContextMenu?: (e: React.MouseEvent) => void;
  onInteraction?: () => void;
}

type VideoWithFrames = HTMLVideoElement & {
  requestVideoFrameCallback?: (cb: () => void) => number;
  cancelVideoFrameCallback?: (id: number) => void;
};

function compile(gl: WebGLRenderingContext, type: number, source: string) {
  const s = gl.createShader(type)!;
  gl.shaderSource(s, source);
  gl.compileShader(s);
  if (!gl.getShaderParameter(s, gl.COMPILE_STATUS)) throw new Error(gl.getShaderInfoLog(s) || 'Unknown WebGL shader error');
  return s;
}

// A perspective view into the sphere of a 180° or 360° video, drawn with WebGL from the
// playing video element.
export function VrVideoView(p: Props) {
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const [settings, setSettingsState] = useState<VrSettings>(readVrSettings);
  const [view, setView] = useState({ yaw: 0, pitch: 0 });
  const [dragging, setDragging] = useState(false);
  const [cues, setCues] = useState('');
  const live = useRef({ settings, view, dirty: true });
  live.current.settings = settings;
  live.current.view = view;
  live.current.dirty = true;
  const pointers = useRef(new Map<number, { x: number; y: number }>());
  const gesture = useRef<{ dragged: boolean; pinch: number | null }>({ dragged: false, pinch: null });
  const reported = useRef(false);
  const redraw = useRef<() => void>(() => {});
  const unavailable = useRef(p.onUnavailable);
  unavailable.current = p.onUnavailable;
  const fail = useCallback((message: string) => {
    if (reported.current) return;
    reported.current = true;
    unavailable.current(`VR view unavailable: ${message}`);
  }, []);

  const setSettings = (change: (s: VrSettings) => VrSettings) => setSettingsState((old) => {
    const next = change(old);
    writeVrSettings(next);
    setView((v) => ({ ...v, yaw: limitYaw(v.yaw, next.projection) }));
    return next;
  });
  const turn = (dYaw: number, dPitch: number) => setView((v) => ({
    yaw: limitYaw(v.yaw + dYaw, live.current.settings.projection), pitch: limitPitch(v.pitch + dPitch),
  }));

  // A new video looks straight ahead.
  useEffect(() => {
    pointers.current.clear();
    gesture.current = { dragged: false, pinch: null };
    setDragging(false);
    setView({ yaw: 0, pitch: 0 });
  }, [p.mediaKey]);

  // The renderer: one program, one screen-filling quad, one texture fed from the video.
  useEffect(() => {
    const canvas = canvasRef.current;
    const video = p.video as VideoWithFrames | null;
    if (!p.active || !canvas || !video) return;
    reported.current = false;
    const gl = canvas.getContext('webgl', { alpha: false, antialias: false, powerPreference: 'high-performance' });
    if (!gl) { fail('WebGL is not supported by this device'); return; }
    let program: WebGLProgram | null = null;
    let buffer: WebGLBuffer | null = null;
    let texture: WebGLTexture | null = null;
    let raf = 0;
    let frameCallback = 0;
    let uploaded = false;
    let lastTime = -1;
    let ended = false;
    const onLost = (e: Event) => { e.preventDefault(); ended = true; fail('WebGL context was lost'); };
    canvas.addEventListener('webglcontextlost', onLost);
    let uniforms: Record<string, WebGLUniformLocation | null> = {};
    try {
      program = gl.createProgram()!;
      gl.attachShader(program, compile(gl, gl.VERTEX_SHADER, VERTEX));
      gl.attachShader(program, compile(gl, gl.FRAGMENT_SHADER, FRAGMENT));
      gl.linkProgram(program);
      if (!gl.getProgramParameter(program, gl.LINK_STATUS)) throw new Error(gl.getProgramInfoLog(program) || 'Unknown WebGL link error');
      gl.useProgram(program);
      buffer = gl.createBuffer();
      gl.bindBuffer(gl.ARRAY_BUFFER, buffer);
      gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 1, -1, -1, 1, -1, 1, 1, -1, 1, 1]), gl.STATIC_DRAW);
      const pos = gl.getAttribLocation(program, 'a_pos');
      gl.enableVertexAttribArray(pos);
      gl.vertexAttribPointer(pos, 2, gl.FLOAT, false, 0, 0);
      texture = gl.createTexture();
      gl.bindTexture(gl.TEXTURE_2D, texture);
      for (const [k, v] of [[gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE], [gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE],
        [gl.TEXTURE_MIN_FILTER, gl.LINEAR], [gl.TEXTURE_MAG_FILTER, gl.LINEAR]]) gl.texParameteri(gl.TEXTURE_2D, k, v);
      gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, 1, 1, 0, gl.RGBA, gl.UNSIGNED_BYTE, new Uint8Array([0, 0, 0, 255]));
      for (const n of ['u_tex', 'u_aspect', 'u_fov', 'u_yaw', 'u_pitch', 'u_roll', 'u_fisheye', 'u_half', 'u_stereo', 'u_right']) {
        uniforms[n] = gl.getUniformLocation(program, n);
      }
    } catch (e) {
      fail((e as Error).message);
      return;
    }
    const resize = () => {
      const ratio = Math.min(window.devicePixelRatio || 1, 2);
      const w = Math.max(1, Math.round(canvas.clientWidth * ratio));
      const h = Math.max(1, Math.round(canvas.clientHeight * ratio));
      if (canvas.width !== w || canvas.height !== h) { canvas.width = w; canvas.height = h; }
      gl.viewport(0, 0, w, h);
      live.current.dirty = true;
      request();
    };
    const observer = new ResizeObserver(resize);
    observer.observe(canvas);
    const perFrame = typeof video.requestVideoFrameCallback === 'function';
    let newFrame = false;
    // Counts for the benchmark: video frames uploaded and pictures drawn.
    const drawn = { frames: 0, draws: 0 };
    (canvas as HTMLCanvasElement & { __vrCounts?: typeof drawn }).__vrCounts = drawn;
    const draw = () => {
      raf = 0;
      if (ended) return;
      try {
        if (video.readyState >= 2 && (perFrame ? newFrame : video.currentTime !== lastTime)) {
          gl.bindTexture(gl.TEXTURE_2D, texture);
          gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, video);
          uploaded = true;
          newFrame = false;
          lastTime = video.currentTime;
          live.current.dirty = true;
          drawn.frames++;
        }
        if (live.current.dirty && uploaded) {
          const { settings: s, view: v } = live.current;
          const rad = Math.PI / 180;
          gl.uniform1i(uniforms.u_tex, 0);
          gl.uniform1f(uniforms.u_aspect, canvas.width / canvas.height);
          gl.uniform1f(uniforms.u_fov, s.fov * rad);
          gl.uniform1f(uniforms.u_yaw, v.yaw * rad);
          gl.uniform1f(uniforms.u_pitch, v.pitch * rad);
          gl.uniform1f(uniforms.u_roll, 0);
          gl.uniform1i(uniforms.u_fisheye, s.inputProjection === 'fisheye' ? 1 : 0);
          gl.uniform1i(uniforms.u_half, s.projection === '180' ? 1 : 0);
          gl.uniform1i(uniforms.u_stereo, s.stereo === 'sbs' ? 1 : s.stereo === 'tb' ? 2 : 0);
          gl.uniform1i(uniforms.u_right, s.eye === 'right' ? 1 : 0);
          gl.drawArrays(gl.TRIANGLES, 0, 6);
          live.current.dirty = false;
          drawn.draws++;
        }
      } catch (e) {
        ended = true;
        fail((e as Error).message);
        return;
      }
      if (!perFrame && !video.paused) request();
    };
    const request = () => { if (!raf && !ended) raf = requestAnimationFrame(draw); };
    const onVideoFrame = () => {
      newFrame = true;
      request();
      if (!ended) frameCallback = video.requestVideoFrameCallback!(onVideoFrame);
    };
    if (perFrame) frameCallback = video.requestVideoFrameCallback!(onVideoFrame);
    const kick = () => { newFrame = true; request(); };
    video.addEventListener('play', kick);
    video.addEventListener('seeked', kick);
    video.addEventListener('loadeddata', kick);
    redraw.current = () => { live.current.dirty = true; request(); };
    kick();
    return () => {
      ended = true;
      redraw.current = () => {};
      if (raf) cancelAnimationFrame(raf);
      if (frameCallback && video.cancelVideoFrameCallback) video.cancelVideoFrameCallback(frameCallback);
      observer.disconnect();
      canvas.removeEventListener('webglcontextlost', onLost);
      video.removeEventListener('play', kick);
      video.removeEventListener('seeked', kick);
      video.removeEventListener('loadeddata', kick);
      gl.deleteTexture(texture);
      gl.deleteBuffer(buffer);
      gl.deleteProgram(program);
    };
  }, [p.active, p.video, fail]);
  useEffect(() => { redraw.current(); }, [settings, view]);

  // The subtitles of the video's showing tracks, as text over the canvas.
  useEffect(() => {
    const video = p.video;
    if (!p.active || !video) return;
    const read = () => {
      const lines: string[] = [];
      for (const t of Array.from(video.textTracks)) {
        if (t.mode === 'disabled') continue;
        for (const c of Array.from(t.activeCues ?? [])) lines.push((c as VTTCue).text);
      }
      setCues(lines.join('\n'));
    };
    const tracks = video.textTracks;
    const onAdd = (e: TrackEvent) => e.track?.addEventListener('cuechange', read);
    tracks.addEventListener('addtrack', onAdd);
    for (const t of Array.from(tracks)) t.addEventListener('cuechange', read);
    video.addEventListener('timeupdate', read);
    read();
    return () => {
      tracks.removeEventListener('addtrack', onAdd);
      for (const t of Array.from(tracks)) t.removeEventListener('cuechange', read);
      video.removeEventListener('timeupdate', read);
    };
  }, [p.active, p.video]);

  if (!p.active) return null;
  const interact = () => p.onInteraction?.();
  const onPointerDown = (e: React.PointerEvent) => {
    interact();
    if (e.pointerType === 'mouse' && e.button !== 0) return;
    e.currentTarget.setPointerCapture?.(e.pointerId);
    pointers.current.set(e.pointerId, { x: e.clientX, y: e.clientY });
    if (pointers.current.size === 1) gesture.current = { dragged: false, pinch: null };
    setDragging(true);
  };
  const onPointerMove = (e: React.PointerEvent) => {
    interact();
    const last = pointers.current.get(e.pointerId);
    if (!last) return;
    const dx = e.clientX - last.x;
    const dy = e.clientY - last.y;
    pointers.current.set(e.pointerId, { x: e.clientX, y: e.clientY });
    if (pointers.current.size >= 2) {
      const [a, b] = [...pointers.current.values()];
      const distance = Math.hypot(a.x - b.x, a.y - b.y);
      const previous = gesture.current.pinch;
      if (previous === null) { gesture.current.pinch = distance; return; }
      const fov = pinchFov(live.current.settings.fov, previous, distance);
      if (fov !== live.current.settings.fov || Math.abs(distance - previous) > 0.5) {
        gesture.current.pinch = distance;
        setSettings((s) => ({ ...s, fov }));
      }
      gesture.current.dragged = true;
      return;
    }
    if (Math.abs(dx) < 0.01 && Math.abs(dy) < 0.01) return;
    if (Math.abs(dx) > 2 || Math.abs(dy) > 2) gesture.current.dragged = true;
    turn(-dx * DRAG_DEG_PER_PX, dy * DRAG_DEG_PER_PX);
  };
  const onPointerUp = (e: React.PointerEvent) => {
    const single = pointers.current.size === 1;
    pointers.current.delete(e.pointerId);
    if (pointers.current.size < 2) gesture.current.pinch = null;
    if (pointers.current.size === 0) {
      setDragging(false);
      if (single && !gesture.current.dragged) p.onTap?.();
    }
  };
  const onKeyDown = (e: React.KeyboardEvent) => {
    interact();
    const step: Record<string, () => void> = {
      ArrowLeft: () => turn(-5, 0), ArrowRight: () => turn(5, 0), ArrowUp: () => turn(0, 5), ArrowDown: () => turn(0, -5),
      '0': () => { setView({ yaw: 0, pitch: 0 }); setSettings((s) => ({ ...s, fov: 100 })); },
      '+': () => setSettings((s) => ({ ...s, fov: clampFov(s.fov - 5) })), '=': () => setSettings((s) => ({ ...s, fov: clampFov(s.fov - 5) })),
      '-': () => setSettings((s) => ({ ...s, fov: clampFov(s.fov + 5) })), _: () => setSettings((s) => ({ ...s, fov: clampFov(s.fov + 5) })),
    };
    const act = step[e.key];
    if (!act) return;
    e.preventDefault();
    e.stopPropagation();
    act();
  };
  const swallow = (e: React.SyntheticEvent) => e.stopPropagation();
  const fisheye = settings.inputProjection === 'fisheye';
  return (
    <div className="vr-video-view" onClick={swallow} onTouchStart={swallow} onTouchEnd={swallow} onTouchMove={swallow}>
      <canvas
        ref={canvasRef}
        className={`vr-video-canvas${dragging ? ' dragging' : ''}`}
        tabIndex={0}
        role="img"
        aria-label={`${settings.projection} degree VR video view. Drag to look around.`}
        onPointerDown={onPointerDown}
        onPointerMove={onPointerMove}
        onPointerUp={onPointerUp}
        onPointerCancel={onPointerUp}
        onWheel={(e) => { interact(); setSettings((s) => ({ ...s, fov: clampFov(s.fov + (e.deltaY < 0 ? -5 : 5)) })); }}
        onKeyDown={onKeyDown}
        onContextMenu={(e) => { e.preventDefault(); p.onContextMenu?.(e); }}
      />
      {cues && <div className="vr-video-subtitles">{cues}</div>}
      <div className="vr-video-controls">
        <select aria-label="VR input projection" title="Input projection" value={settings.inputProjection}
          onChange={(e) => setSettings((s) => {
            const inputProjection = e.target.value as VrSettings['inputProjection'];
            return { ...s, inputProjection, projection: inputProjection === 'fisheye' ? '180' : s.projection };
          })}>
          <option value="equirectangular">Equirectangular (rectangular)</option>
          <option value="fisheye">Fisheye</option>
        </select>
        <span role="group" aria-label="VR projection">
          <button className={settings.projection === '180' ? 'active' : ''} title="180° coverage" onClick={() => setSettings((s) => ({ ...s, projection: '180' }))}>180°</button>
          <button className={settings.projection === '360' ? 'active' : ''} disabled={fisheye} title={fisheye ? 'Fisheye input is 180°' : '360° coverage'}
            onClick={() => setSettings((s) => ({ ...s, projection: '360' }))}>360°</button>
        </span>
        <select aria-label="VR input stereo layout" title="Input stereo layout" value={settings.stereo}
          onChange={(e) => setSettings((s) => ({ ...s, stereo: e.target.value as VrSettings['stereo'] }))}>
          <option value="mono">Mono</option>
          <option value="sbs">Side by side</option>
          <option value="tb">Top / bottom</option>
        </select>
        {settings.stereo !== 'mono' && (
          <button title="Switch the displayed eye" onClick={() => setSettings((s) => ({ ...s, eye: s.eye === 'left' ? 'right' : 'left' }))}>
            Eye: {settings.eye === 'left' ? 'L' : 'R'}
          </button>
        )}
        <span title="Field of view">{Math.round(settings.fov)}°</span>
        <button title="Recenter VR view (0)" aria-label="Recenter VR view"
          onClick={() => { setView({ yaw: 0, pitch: 0 }); setSettings((s) => ({ ...s, fov: 100 })); }}><RecenterIcon /></button>
      </div>
      <div className="vr-video-hint">
        {dragging ? `${Math.round(view.yaw)}° / ${Math.round(view.pitch)}°` : 'Drag to look • wheel or pinch to zoom'}
      </div>
    </div>
  );
}
