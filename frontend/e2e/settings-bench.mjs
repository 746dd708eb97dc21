// Prints how long the settings page takes to draw in Chromium: from navigation to the General
// tab, and from the Tasks tab's click to its rows with 1,000 queued tasks, beside the gallery's
// first screen in the same run. A figure for people, not a test.
import { cpus } from 'node:os';
import { join } from 'node:path';
import { startBrowser, startProgram, waitFor, writePngs } from './harness.mjs';

const COUNT = Number(process.env.VARNICA_BENCH_TASKS ?? 1000);
const program = await startProgram();
try {
  const library = join(program.root, 'library');
  writePngs(library, COUNT);
  await program.addFolder(library);
  await program.waitForImages(COUNT, 1_800_000);
  // Paused, the tagging of every image stays queued.
  await program.api('POST', '/api/library/queue/pause');
  await program.api('POST', '/api/library/tag-untagged');
  await waitFor(async () => (await program.api('GET', '/api/library/queue')).by_status.pending >= COUNT, { what: `${COUNT} queued tasks` });
  const context = await startBrowser(program.root);
  const page = await context.newPage();
  for (let run = 1; run <= 3; run++) {
    let start = Date.now();
    await page.goto(`${program.base}/`);
    await page.waitForSelector('.media-item[data-image-id]');
    const gallery = Date.now() - start;
    start = Date.now();
    await page.goto(`${program.base}/settings`);
    await page.locator('.settings-tab-content.active[data-tab="general"] .settings-section').first().waitFor();
    const general = Date.now() - start;
    start = Date.now();
    await page.locator('.settings-tabs button', { hasText: 'Tasks' }).click();
    await page.locator('.settings-tab-content.active[data-tab="tasks"] .task-row[data-group]').first().waitFor();
    const tasks = Date.now() - start;
    console.log(`run ${run}: gallery first screen ${gallery} ms, settings General ${general} ms, Tasks with ${COUNT} queued ${tasks} ms (${cpus().length} cores)`);
  }
  await context.close();
} finally {
  await program.stop();
}
