// Prints how long the settings page takes to draw in Chromium: from navigation to the General
// tab, and from the Tasks tab's click to its rows with 1,000 queued tasks, beside the gallery's
// first screen in the same run. A figure for people, not a test. Each is printed twice: as the
// harness sees it (from the call to its drawn state, with the browser's navigation, the previous
// page's unloading and the harness's own polling in it), and as the page's clock sees it (from
// the navigation's start, or the click, to the first frame that shows it).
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
  // The page's own clock: when the General section first shows, and the first frame after the
  // Tasks tab became the active one, counted from the press of the pointer.
  await context.addInitScript(() => {
    const seen = {};
    window.__benchSeen = seen;
    document.addEventListener('pointerdown', () => { seen.down = performance.now(); }, true);
    new MutationObserver(() => {
      if (seen.general === undefined && document.querySelector('.settings-tab-content.active[data-tab="general"] .settings-section')) {
        requestAnimationFrame(() => { seen.general = performance.now(); });
        seen.general = null;
      }
      if (seen.tasks === undefined && document.querySelector('.settings-tab-content.active[data-tab="tasks"] .task-row[data-group]')) {
        requestAnimationFrame(() => { seen.tasks = performance.now(); });
        seen.tasks = null;
      }
    }).observe(document, { childList: true, subtree: true, attributes: true, attributeFilter: ['class'] });
  });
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
    const inPage = await waitFor(() => page.evaluate(() => {
      const s = window.__benchSeen;
      return s.general && s.tasks ? { general: Math.round(s.general), tasks: Math.round(s.tasks - s.down) } : null;
    }), { what: 'the page\'s own figures' });
    console.log(`run ${run}: gallery first screen ${gallery} ms, settings General ${general} ms, Tasks with ${COUNT} queued ${tasks} ms; ` +
      `in the page: General ${inPage.general} ms after the navigation's start, Tasks ${inPage.tasks} ms after the click (${cpus().length} cores)`);
  }
  await context.close();
} finally {
  await program.stop();
}
