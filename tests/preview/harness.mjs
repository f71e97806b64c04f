// What the browser tests and the benchmark share: a velko-preview server and a
// headless chromium, each started here and stopped by the stop() it returns,
// and the pictures they compare.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { PNG } from 'pngjs';
import puppeteer from 'puppeteer-core';

export const tools = {
  preview: process.env.VELKO_PREVIEW || 'velko-preview',
  apply: process.env.VELKO_APPLY || 'velko-apply',
};

// A fresh folder for one run's files; removed by the caller.
export function scratchFolder(name) {
  return fs.mkdtempSync(path.join(process.env.VELKO_PREVIEW_SCRATCH || os.tmpdir(), name + '-'));
}

export function run(program, args, options = {}) {
  const result = spawnSync(program, args, { encoding: 'utf8', ...options });
  if (result.error) throw result.error;
  if (result.status !== 0) {
    throw new Error(`${program} ${args.join(' ')} exited ${result.status}: ${result.stderr}`);
  }
  return result;
}

// An opaque picture without alpha, so that the page's canvas holds exactly the
// bytes it drew: the test pattern's colours, lines and checks, alpha dropped.
export function makeOpaquePicture(folder, name, size) {
  const withAlpha = path.join(folder, 'pattern-' + name);
  run(tools.apply, ['--pattern', withAlpha, '--size', size]);
  const picture = path.join(folder, name);
  run('oiiotool', [withAlpha, '--ch', 'R,G,B', '-o', picture]);
  fs.rmSync(withAlpha);
  return picture;
}

// velko-preview on a free port of 127.0.0.1; resolves once it prints its address.
export async function startServer(args, cwd) {
  const server = spawn(tools.preview, [...args, '--port', '0'], { cwd, stdio: ['ignore', 'pipe', 'pipe'] });
  // Whatever ends this process also ends the server it started.
  const stopOnExit = () => server.kill('SIGKILL');
  process.on('exit', stopOnExit);
  let stderr = '';
  server.stderr.on('data', (chunk) => { stderr += chunk; });
  const exited = new Promise((resolve) => {
    server.on('exit', (code, signal) => resolve({ code, signal }));
    server.on('error', (error) => resolve({ code: null, signal: null, error }));
  });
  const url = await new Promise((resolve, reject) => {
    let stdout = '';
    server.stdout.on('data', (chunk) => {
      stdout += chunk;
      const found = /http:\/\/127\.0\.0\.1:\d+\//.exec(stdout);
      if (found) resolve(found[0]);
    });
    exited.then(({ code, error }) => reject(error || new Error(`velko-preview exited ${code}: ${stderr}`)));
  });
  return {
    url,
    stderr: () => stderr,
    async stop() {
      if (server.exitCode === null && server.signalCode === null) server.kill('SIGTERM');
      const timer = setTimeout(() => server.kill('SIGKILL'), 10000);
      const result = await exited;
      clearTimeout(timer);
      process.off('exit', stopOnExit);
      return result;
    },
  };
}

// Debian's chromium, headless, in a profile of its own.
export async function startBrowser() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'velko-preview-chromium-'));
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', `--user-data-dir=${profile}`];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  const executablePath = process.env.VELKO_CHROMIUM || findOnPath('chromium');
  const browser = await puppeteer.launch({ executablePath, args, headless: true, pipe: true });
  const processId = browser.process()?.pid;
  return {
    browser,
    async stop() {
      let timer;
      try {
        await Promise.race([browser.close(), new Promise((_, reject) => { timer = setTimeout(() => reject(new Error('close timed out')), 10000); })]);
      } catch {
        if (processId) try { process.kill(processId, 'SIGKILL'); } catch { /* gone already */ }
      }
      clearTimeout(timer);
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

function findOnPath(program) {
  for (const folder of (process.env.PATH || '').split(':')) {
    const candidate = path.join(folder, program);
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return candidate;
    } catch { /* not here */ }
  }
  throw new Error(`${program} is not on PATH (set VELKO_CHROMIUM)`);
}

// A page of the server, ready and showing its first full-resolution image.
export async function openPage(browser, url, query = '') {
  const page = await browser.newPage();
  await page.setViewport({ width: 1400, height: 820 });
  const problems = [];
  page.on('pageerror', (error) => problems.push(error.message));
  await page.goto(url + query);
  await page.waitForFunction(() => window.velkoPreview.ready && window.velkoPreview.shown?.downsample === 1);
  return { page, problems };
}

// The page's picture as drawn: the canvas's own pixels, read back.
export async function shownPixels(page) {
  return page.evaluate(() => {
    const canvas = document.getElementById('picture');
    const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    return { width: canvas.width, height: canvas.height, rgba: Array.from(data) };
  });
}

// Waits until the page shows an image of the settings it holds now, at
// downsample (any, when null).
export async function waitForShown(page, downsample) {
  await page.waitForFunction((wanted) => {
    const shown = window.velkoPreview.shown;
    return shown && (wanted === null || shown.downsample === wanted) && window.velkoPreview.lastWanted === shown.query;
  }, { polling: 'raf' }, downsample);
}

export function readPng(file) {
  const png = PNG.sync.read(fs.readFileSync(file));
  return { width: png.width, height: png.height, rgba: png.data };
}

// Counts the pixels whose bytes differ; sizes must match.
export function differingPixels(a, b) {
  if (a.width !== b.width || a.height !== b.height) {
    throw new Error(`sizes differ: ${a.width}x${a.height} against ${b.width}x${b.height}`);
  }
  let differing = 0;
  for (let i = 0; i < a.rgba.length; i += 4) {
    if (a.rgba[i] !== b.rgba[i] || a.rgba[i + 1] !== b.rgba[i + 1] || a.rgba[i + 2] !== b.rgba[i + 2] ||
        a.rgba[i + 3] !== b.rgba[i + 3]) ++differing;
  }
  return differing;
}

// Sets a slider as a user's drag does: input events while it moves, change when let go.
export async function moveSlider(page, id, value, { release = true } = {}) {
  await page.$eval('#' + id, (slider, to, letGo) => {
    slider.value = to;
    slider.dispatchEvent(new Event('input', { bubbles: true }));
    if (letGo) slider.dispatchEvent(new Event('change', { bubbles: true }));
  }, value, release);
}

// Drags on the picture from one point to another, both as fractions of its box.
export async function dragOnPicture(page, from, to) {
  const box = await (await page.$('#overlay')).boundingBox();
  await page.mouse.move(box.x + box.width * from[0], box.y + box.height * from[1]);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width * to[0], box.y + box.height * to[1], { steps: 6 });
  await page.mouse.up();
}
