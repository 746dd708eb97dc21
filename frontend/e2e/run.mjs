// Runs the browser tests (all, or the files named) with node's test runner, one file at a time.
import { spawnSync } from 'node:child_process';
import { readdirSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

const here = fileURLToPath(new URL('.', import.meta.url));
// The files named on the command line, else every one.
const named = process.argv.slice(2);
const files = named.length ? named : readdirSync(here).filter((f) => f.endsWith('.e2e.mjs')).map((f) => here + f);
const result = spawnSync(process.execPath, ['--test', '--test-concurrency=1', ...files], { stdio: 'inherit' });
process.exit(result.status ?? 1);
