// Benchmark: time from a slider event to the updated picture on the page, on a
// 3840x2160 picture, median over 50 moves of the angle slider, for the fast
// preview (while the slider moves) and the full resolution (once it is let go).
// Run by scripts/bench-preview.sh; prints figures, asserts nothing.
import fs from 'node:fs';
import {
  makeOpaquePicture, moveSlider, openPage, scratchFolder, startBrowser, startServer, waitForShown,
} from './harness.mjs';

const MOVES = 50;
const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};

const folder = scratchFolder('velko-preview-bench');
const browser = await startBrowser();
let server;
try {
  makeOpaquePicture(folder, 'uhd.png', '3840x2160');
  server = await startServer(['uhd.png', ...process.argv.slice(2)], folder);
  const { page } = await openPage(browser.browser, server.url, '?idle=600000');
  const preview = [], full = [], previewRender = [], fullRender = [], factors = new Map();
  for (let move = 0; move < MOVES; ++move) {
    const angle = 30 + move * 13;
    await moveSlider(page, 'angle-slider', angle, { release: false });
    await waitForShown(page, null);
    let timing = await page.evaluate(() => window.velkoPreview.timings.at(-1));
    if (timing.downsample > 1) {
      preview.push(timing.ms);
      previewRender.push(timing.renderMs);
      factors.set(timing.downsample, (factors.get(timing.downsample) || 0) + 1);
    }
    await page.$eval('#angle-slider', (slider) => slider.dispatchEvent(new Event('change', { bubbles: true })));
    await waitForShown(page, 1);
    timing = await page.evaluate(() => window.velkoPreview.timings.at(-1));
    full.push(timing.ms);
    fullRender.push(timing.renderMs);
  }
  const line = (name, values, renders) =>
    console.log(`${name.padEnd(28)} median ${median(values).toFixed(1).padStart(7)} ms   ` +
      `(render alone ${median(renders).toFixed(1)} ms; fastest ${Math.min(...values).toFixed(1)}, slowest ${Math.max(...values).toFixed(1)})`);
  console.log(`slider event to picture on the page, 3840x2160 RGB PNG, radius 30 %, ${MOVES} moves of the angle`);
  const used = [...factors.entries()].sort((a, b) => a[0] - b[0]).map(([factor, count]) => `1/${factor} x${count}`).join(', ');
  if (preview.length > 0) line(`fast preview (${used})`, preview, previewRender);
  line('full resolution', full, fullRender);
} finally {
  await browser.stop();
  await server?.stop();
  fs.rmSync(folder, { recursive: true, force: true });
}
