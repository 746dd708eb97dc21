// Prints how long the settings page takes to draw in Chromium: from navigation to the General
// tab, and from the Tasks tab's click to its rows with 1,000 queued tasks, beside the gallery's
// first screen in the same run. A figure for people, not a test. Each is printed as the harness
// sees it (from the call to its drawn state) and split by the page's clock: the time before the
// page's start (the harness handing the navigation to the browser, or the click's own checks
// and dispatch), the page's share (from the navigation's start, which the previous page's
// unloading follows, or the press of the pointer, to the first frame that shows it), and the
// time until the harness notices that frame (below 0 when it saw the state before the frame).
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
    const generalStart = Date.now();
    await page.goto(`${program.base}/settings`);
    await page.locator('.settings-tab-content.active[data-tab="general"] .settings-section').first().waitFor();
    const generalEnd = Date.now();
    const tasksStart = Date.now();
    await page.locator('.settings-tabs button', { hasText: 'Tasks' }).click();
    await page.locator('.settings-tab-content.active[data-tab="tasks"] .task-row[data-group]').first().waitFor();
    const tasksEnd = Date.now();
    // The page's instants on the wall clock node reads too (same machine), so the harness's
    // figure splits into the time before the page's own start, the page's share, and the time
    // from the drawn frame to the harness's notice of it.
    const seen = await waitFor(() => page.evaluate(() => {
      const s = window.__benchSeen;
      return s.general && s.tasks ? { origin: performance.timeOrigin, general: s.general, down: s.down, tasks: s.tasks } : null;
    }), { what: 'the page\'s own figures' });
    const at = (ms) => seen.origin + ms;
    const split = (start, pageStart, drawn, end) =>
      `${end - start} ms = ${Math.round(pageStart - start)} before the page's start + ${Math.round(drawn - pageStart)} in the page + ${Math.round(end - drawn)} to the harness's notice`;
    console.log(`run ${run}: gallery first screen ${gallery} ms; settings General ${split(generalStart, seen.origin, at(seen.general), generalEnd)}; ` +
      `Tasks with ${COUNT} queued ${split(tasksStart, at(seen.down), at(seen.tasks), tasksEnd)} (${cpus().length} cores)`);
  }
  await context.close();
} finally {
  await program.stop();
}
