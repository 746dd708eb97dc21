// The one import surface through which views reach the program's HTTP API; each domain's
// calls live in a module of their own.
export { cacheBust } from './query';
export * from './items';
export * from './connection';
export * from './images';
export * from './tags';
export * from './directories';
export * from './library';
export * from './migration';
export * from './collections';
export * from './settings';
export * from './playback';
export * from './svp';
export * from './addons';
export * from './network';
export * from './cast';
export * from './share';
