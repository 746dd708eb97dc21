// The transport's icons, drawn inline so they never depend on the fonts of the machine.
const Svg = ({ d }: { d: string }) => (
  <svg viewBox="0 0 24 24" width="20" height="20" fill="currentColor" aria-hidden="true"><path d={d} /></svg>
);

export const PlayIcon = () => <Svg d="M8 5v14l11-7z" />;
export const PauseIcon = () => <Svg d="M6 5h4v14H6zm8 0h4v14h-4z" />;
export const PreviousIcon = () => <Svg d="M6 6h2v12H6zm3.5 6 8.5 6V6z" />;
export const NextIcon = () => <Svg d="M16 6h2v12h-2zM6 18l8.5-6L6 6z" />;
export const VolumeIcon = () => <Svg d="M3 9v6h4l5 5V4L7 9zm13.5 3A4.5 4.5 0 0 0 14 8v8a4.5 4.5 0 0 0 2.5-4z" />;
export const MutedIcon = () => <Svg d="M3 9v6h4l5 5V4L7 9zm13.6 3 2.9-2.9-1.4-1.4-2.9 2.9-2.9-2.9-1.4 1.4 2.9 2.9-2.9 2.9 1.4 1.4 2.9-2.9 2.9 2.9 1.4-1.4z" />;
export const FullscreenIcon = () => <Svg d="M5 5h5v2H7v3H5zm9 0h5v5h-2V7h-3zM5 14h2v3h3v2H5zm12 0h2v5h-5v-2h3z" />;
