// Runs the browser tests (all, or the files named) with node's test runner. Files run side by
// side: each starts its own program, browser and folders, and most of a file's time is waiting
// on the program, so two to four at once finish sooner even on two cores. VARNICA_E2E_JOBS sets
// how many.
import { spawnSync } from 'node:child_process';
import { readdirSync } from 'node:fs';
import { availableParallelism } from 'node:os';
import { fileURLToPath } from 'node:url';

const here = fileURLToPath(new URL('.', import.meta.url));
// The files named on the command line, else every one.
const named = process.argv.slice(2);
const files = named.length ? named : readdirSync(here).filter((f) => f.endsWith('.e2e.mjs')).map((f) => here + f);
const jobs = Number(process.env.VARNICA_E2E_JOBS) || Math.min(4, Math.max(2, Math.floor(availableParallelism() / 2)));
const result = spawnSync(process.execPath, ['--test', `--test-concurrency=${jobs}`, ...files], { stdio: 'inherit' });
process.exit(result.status ?? 1);
