// velko-preview's page in a real headless chromium: what it shows is compared
// byte for byte with velko-apply's renders at the same settings.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { PNG } from 'pngjs';
import {
  differingPixels, dragOnPicture, makeOpaquePicture, moveSlider, openPage, readPng, run, scratchFolder,
  shownPixels, startBrowser, startServer, tools, waitForShown,
} from './harness.mjs';

const PREVIEW_DOWNSAMPLE = 3;
const artifacts = process.env.VELKO_PREVIEW_ARTIFACTS;

let folder;
let browser;
before(async () => {
  folder = scratchFolder('velko-preview-test');
  browser = await startBrowser();
});
after(async () => {
  await browser?.stop();
  if (folder) fs.rmSync(folder, { recursive: true, force: true });
});

function query(params) {
  return new URLSearchParams({ client: 'test', ...params }).toString();
}

// A GET with the Host header given, which fetch() would not let a test set.
function rawGet(url, requestPath, host) {
  const { port } = new URL(url);
  return new Promise((resolve, reject) => {
    const request = http.get({ host: '127.0.0.1', port, path: requestPath, headers: { Host: host } }, (response) => {
      let body = '';
      response.on('data', (chunk) => { body += chunk; });
      response.on('end', () => resolve({ status: response.statusCode, body }));
    });
    request.on('error', reject);
  });
}

describe('a picture', () => {
  let server;
  let picture;
  before(async () => {
    picture = makeOpaquePicture(folder, 'photo.png', '640x360');
    server = await startServer(['photo.png', '--output', 'swirled.png', '--preview-downsample', String(PREVIEW_DOWNSAMPLE)], folder);
  });
  after(async () => {
    const stopped = await server?.stop();
    if (stopped) assert.equal(stopped.code, 0, 'the server ends cleanly on SIGTERM: ' + server.stderr());
  });

  test('the drag and the angle slider show velko-apply\'s renders, preview and full resolution', async () => {
    // A long idle time holds the fast preview on the page until the test lets go of the slider.
    const { page, problems } = await openPage(browser.browser, server.url, '?idle=600000');
    await dragOnPicture(page, [0.5, 0.5], [0.3, 0.4]);
    await moveSlider(page, 'angle-slider', 250, { release: false });
    await waitForShown(page, PREVIEW_DOWNSAMPLE);
    const preview = await shownPixels(page);
    const settings = await page.evaluate(() => ({
      center: document.getElementById('center-x').value + ',' + document.getElementById('center-y').value,
      angle: document.getElementById('angle-field').value,
    }));
    assert.equal(settings.angle, '250');
    assert.match(settings.center, /^19[0-9](\.\d)?,14[0-9](\.\d)?$/, 'the centre moved to where the drag let go');

    await moveSlider(page, 'angle-slider', 250);
    await waitForShown(page, 1);
    const full = await shownPixels(page);
    if (artifacts) await page.screenshot({ path: path.join(artifacts, 'velko-preview.png') });

    const common = ['--angle', settings.angle, '--center', settings.center];
    run(tools.apply, [picture, path.join(folder, 'full.png'), ...common]);
    run(tools.apply, [picture, path.join(folder, 'small.png'), ...common, '--downsample', String(PREVIEW_DOWNSAMPLE)]);
    assert.equal(differingPixels(full, readPng(path.join(folder, 'full.png'))), 0);
    assert.equal(differingPixels(preview, readPng(path.join(folder, 'small.png'))), 0);
    assert.notEqual(differingPixels(full, readPng(picture)), 0, 'the swirl changed the picture');
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('"Copy command" gives a command whose output is what the page shows, edge mode too, and "Render" runs it', async () => {
    const { page } = await openPage(browser.browser, server.url);
    await browser.browser.defaultBrowserContext().overridePermissions(server.url, ['clipboard-read', 'clipboard-write', 'clipboard-sanitized-write']);
    await moveSlider(page, 'radius-slider', 45);
    await moveSlider(page, 'angle-slider', -130);
    assert.equal(await page.$eval('#edge', (select) => select.value), 'clamp', 'an opaque picture extends its edges');
    await page.select('#edge', 'mirror');
    await waitForShown(page, 1);
    const shown = await shownPixels(page);

    await page.click('#copy-command');
    await page.waitForFunction(() => document.getElementById('command').textContent !== '');
    const command = await page.evaluate(() => navigator.clipboard.readText());
    assert.equal(command, await page.$eval('#command', (element) => element.textContent));
    assert.match(command, /velko-apply photo\.png swirled\.png --angle -130 --radius 45 --edge mirror$/);
    // Through a real shell, as a user pastes it.
    const pasted = spawnSync('sh', ['-c', command.replace(/ swirled\.png /, ' pasted.png ')], { cwd: folder, encoding: 'utf8' });
    assert.equal(pasted.status, 0, pasted.stderr);
    assert.equal(differingPixels(shown, readPng(path.join(folder, 'pasted.png'))), 0);

    await page.click('#render');
    await page.waitForFunction(() => !document.getElementById('render-result').hidden);
    assert.equal(await page.$eval('#render-progress', (bar) => bar.value), 1);
    assert.equal(differingPixels(shown, readPng(path.join(folder, 'swirled.png'))), 0);
    const result = await page.evaluate(async () => {
      const bytes = await (await fetch(document.getElementById('render-result').href)).arrayBuffer();
      return bytes.byteLength;
    });
    assert.equal(result, fs.statSync(path.join(folder, 'swirled.png')).size);
    await page.close();
  });

  test('malformed requests get a 400 with a message, and the server keeps serving', async () => {
    const cases = [
      ['/frame?' + query({ angle: 'abc' }), /--angle: "abc" is not a number/],
      ['/frame?' + query({ radius: '150' }), /--radius: 150 is outside 0 to 100/],
      ['/frame?' + query({ frame: '1' }), /frame: "1" is out of range \(0 to 0\)/],
      ['/frame?' + query({ center: '1e9,0' }), /--center/],
      ['/frame?' + query({ downsample: '0' }), /downsample/],
      ['/frame?' + query({ angle: '0@5,90@2' }), /increasing time/],
      ['/frame?' + query({ angle: '../../../etc/passwd' }), /--angle/],
      ['/frame?' + query({ radius: '..%2F..%2Fetc' }), /--radius/],
      ['/frame?' + query({ center: '/etc/passwd' }), /--center/],
      ['/frame?' + query({ frame: '../photo.png' }), /frame/],
      ['/frame?' + query({ downsample: '/etc/passwd' }), /downsample/],
      ['/frame?' + new URLSearchParams({ client: '../../etc' }), /client/],
      ['/frame?' + query({ input: '/etc/passwd' }), /unknown parameter "input"/],
      ['/frame?' + query({}) + '&angle=1&angle=2', /given more than once/],
      ['/command?' + query({ output: '../elsewhere.png' }), /unknown parameter "output"/],
    ];
    for (const [requestPath, message] of cases) {
      const response = await fetch(server.url.replace(/\/$/, '') + requestPath, { method: 'GET' });
      assert.equal(response.status, 400, requestPath);
      assert.match(await response.text(), message, requestPath);
    }
    const posted = await fetch(server.url + 'render?' + query({ radius: '-1' }), { method: 'POST' });
    assert.equal(posted.status, 400);
    // What the HTTP library refuses before the routes is said too: a request
    // line longer than it reads (keys at 1,500 frames), a page it does not have.
    const keys = Array.from({ length: 1500 }, (_, frame) => `${frame % 90}@${frame}`).join(',');
    for (const [requestPath, status, message] of [
      ['frame?' + query({ angle: keys }), 414, /too long for one request .*fewer keys/],
      ['nothing-here', 404, /no such page/],
    ]) {
      const refused = await fetch(server.url + requestPath);
      assert.equal(refused.status, status, requestPath.slice(0, 40));
      assert.match(await refused.text(), message);
    }

    // Only this server's own page: another Host (DNS rebinding) is refused.
    assert.equal((await rawGet(server.url, '/info', 'attacker.example:80')).status, 403);
    assert.equal((await rawGet(server.url, '/../photo.png', new URL(server.url).host)).status, 404);

    const info = await (await fetch(server.url + 'info')).json();
    assert.equal(info.width, 640);
    const frame = await fetch(server.url + 'frame?' + query({ angle: '90' }));
    assert.equal(frame.status, 200);
    assert.equal((await frame.arrayBuffer()).byteLength, 640 * 360 * 4);
  });
});

describe('a sequence', () => {
  let server;
  const frameName = (frame) => `shot.${String(frame).padStart(2, '0')}.png`;
  before(async () => {
    const picture = makeOpaquePicture(folder, 'shot-source.png', '640x360');
    for (let frame = 0; frame <= 10; ++frame) fs.copyFileSync(picture, path.join(folder, frameName(frame)));
    // Frame 7 is cut short: its header reads, its pixels do not.
    const damaged = path.join(folder, frameName(7));
    fs.truncateSync(damaged, Math.floor(fs.statSync(damaged).size / 2));
    server = await startServer(['shot.%02d.png', '--frames', '0-10'], folder);
  });
  after(async () => {
    await server?.stop();
  });

  test('keys at two frames: scrubbing between them shows the interpolated render', async () => {
    const { page, problems } = await openPage(browser.browser, server.url);
    await moveSlider(page, 'angle-slider', 20);
    await page.click('.key-button[data-param="angle"]');
    await page.$eval('#frame-field', (field) => {
      field.value = 10;
      field.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await moveSlider(page, 'angle-slider', 320);  // an animated angle takes a key where it is moved
    assert.equal(await page.$$eval('#key-marks span.angle', (marks) => marks.length), 2);

    await page.$eval('#frame-slider', (slider) => {
      slider.value = 4;
      slider.dispatchEvent(new Event('input', { bubbles: true }));
      slider.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await waitForShown(page, 1);
    assert.equal(await page.$eval('#angle-field', (field) => field.value), '140');
    if (artifacts) await page.screenshot({ path: path.join(artifacts, 'velko-preview-keys.png') });
    const shown = await shownPixels(page);
    run(tools.apply, [path.join(folder, 'shot.%02d.png'), path.join(folder, 'key4.png'), '--frames', '4-4', '--angle', '20@0,320@10']);
    assert.equal(differingPixels(shown, readPng(path.join(folder, 'key4.png'))), 0);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('an --output that "Render" could not write is refused as the server starts', () => {
    for (const [args, message] of [
      [['shot.%02d.png', '--frames', '0-10', '--output', 'one.png'], /"one\.png" needs a frame number such as %04d: 11 frames/],
      [['shot.%02d.png', '--frames', '0-10', '--output', 'shot.%02d.png'], /names the input's frame "shot\.00\.png"/],
      [['--pattern', '--frames', '0-3', '--output', 'one.png'], /"one\.png" needs a frame number/],
    ]) {
      // A server that starts anyway is stopped by the timeout, and fails the test.
      const started = spawnSync(tools.preview, [...args, '--port', '0'], { cwd: folder, encoding: 'utf8', timeout: 10000 });
      assert.equal(started.status, 1, args.join(' ') + ': ' + started.stderr);
      assert.match(started.stderr, message);
    }
  });

  test('without --frames a sequence is its files on disk, as velko-apply takes it', async () => {
    const server = await startServer(['shot.%02d.png'], folder);
    try {
      const info = await (await fetch(server.url + 'info')).json();
      assert.deepEqual([info.kind, info.firstFrame, info.lastFrame], ['sequence', 0, 10]);
    } finally {
      await server.stop();
    }
  });

  test('an input velko-apply cannot read is refused with velko-apply\'s message', () => {
    for (const frame of [0, 1, 3]) fs.copyFileSync(path.join(folder, frameName(0)), path.join(folder, `gap.${frame}.png`));
    for (const args of [
      ['gap.%d.png'],                  // frame 2 is not on disk
      ['gone.%d.png'],                 // no frame is
      ['gone.png', '--frames', '1-3'], // a still's name: its file is missing, whatever --frames says
    ]) {
      const applied = spawnSync(tools.apply, [args[0], 'out.%d.png', ...args.slice(1)], { cwd: folder, encoding: 'utf8' });
      assert.equal(applied.status, 1, args.join(' ') + ': ' + applied.stderr);
      const started = spawnSync(tools.preview, [...args, '--port', '0'], { cwd: folder, encoding: 'utf8', timeout: 10000 });
      assert.equal(started.status, 1, args.join(' ') + ': ' + started.stderr);
      assert.equal(started.stderr.replace('velko-preview: ', ''), applied.stderr.replace('velko-apply: ', ''));
    }
  });

  test('a frame that fails to decode is an error on the page, and the other frames still show', async () => {
    const { page } = await openPage(browser.browser, server.url);
    await page.$eval('#frame-field', (field) => {
      field.value = 7;
      field.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await page.waitForFunction(() => !document.getElementById('error').hidden);
    assert.match(await page.$eval('#error', (element) => element.textContent), /shot\.07\.png/);
    await page.$eval('#frame-field', (field) => {
      field.value = 8;
      field.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await waitForShown(page, 1);
    assert.equal(await page.$eval('#error', (element) => element.hidden), true);
    await page.close();
  });
});

describe('a video', () => {
  let server;
  before(async () => {
    run('ffmpeg', ['-v', 'error', '-nostdin', '-f', 'lavfi', '-i', 'testsrc2=size=96x64:rate=12:duration=1', '-pix_fmt',
      'yuv420p', path.join(folder, 'clip.mp4')]);
    server = await startServer(['clip.mp4'], folder);
  });
  after(async () => {
    await server?.stop();
  });

  test('frames picked on the scrubber, forwards and back, are velko-apply\'s', async () => {
    const info = await (await fetch(server.url + 'info')).json();
    assert.deepEqual([info.kind, info.firstFrame, info.lastFrame, info.defaultEdge], ['video', 0, 11, 'clamp']);
    const { page, problems } = await openPage(browser.browser, server.url);
    await moveSlider(page, 'angle-slider', 120);
    for (const frame of [9, 3]) {
      await page.$eval('#frame-field', (field, to) => {
        field.value = to;
        field.dispatchEvent(new Event('change', { bubbles: true }));
      }, frame);
      await waitForShown(page, 1);
      const shown = await shownPixels(page);
      run(tools.apply, [path.join(folder, 'clip.mp4'), path.join(folder, 'clip.%d.png'), '--frames', `${frame}-${frame}`, '--angle', '120']);
      assert.equal(differingPixels(shown, readPng(path.join(folder, `clip.${frame}.png`))), 0, `frame ${frame}`);
    }
    assert.deepEqual(problems, []);
    await page.close();
  });
});

// The module counts a column step for the pixel's width: on pixels twice as
// wide as high the swirl fills an ellipse half as wide as high, and the ring
// drawn and dragged is that ellipse.
test('on wide pixels the ring is the ellipse the swirl fills, and dragging its end sets the radius', async () => {
  run(tools.apply, ['--pattern', path.join(folder, 'wide-square.png'), '--size', '320x200']);
  run('oiiotool', [path.join(folder, 'wide-square.png'), '--attrib', 'PixelAspectRatio', '2.0', '-o',
    path.join(folder, 'wide.png')]);
  const server = await startServer(['wide.png'], folder);
  try {
    const { page, problems } = await openPage(browser.browser, server.url);
    const [rx, ry] = await page.$eval('#radius-circle', (ring) => [ring.rx.baseVal.value, ring.ry.baseVal.value]);
    assert.ok(Math.abs(rx * 2 - ry) < 1e-3, `the ring is ${rx} x ${ry}`);
    // From the ring's right end outwards by half its width: 30 % becomes 45 %.
    await dragOnPicture(page, [0.5 + rx / 320, 0.5], [0.5 + 1.5 * rx / 320, 0.5]);
    const radius = Number(await page.$eval('#radius-field', (field) => field.value));
    assert.ok(Math.abs(radius - 45) < 0.5, `radius ${radius}`);
    assert.deepEqual(problems, []);
    await page.close();
  } finally {
    await server.stop();
  }
});

// A still over --frames, as velko-apply animates it: its keys, frame by frame.
test('a still with --frames is animated by its keys', async () => {
  const picture = makeOpaquePicture(folder, 'still.png', '96x64');
  const server = await startServer(['still.png', '--frames', '1-9'], folder);
  try {
    const info = await (await fetch(server.url + 'info')).json();
    assert.deepEqual([info.kind, info.firstFrame, info.lastFrame], ['still', 1, 9]);
    const response = await fetch(server.url + 'frame?' + query({ frame: '4', angle: '0@1,300@9' }));
    assert.equal(response.status, 200);
    run(tools.apply, [picture, path.join(folder, 'still.%d.png'), '--frames', '4-4', '--angle', '0@1,300@9']);
    assert.deepEqual(Buffer.from(await response.arrayBuffer()), pageBytesOf(path.join(folder, 'still.4.png')));
  } finally {
    await server.stop();
  }
});

// An output whose '%' makes no frame number is one picture, as velko-apply writes it.
test('an --output of a name with a lone percent sign is rendered and served', async () => {
  const picture = makeOpaquePicture(folder, 'percent.png', '48x32');
  const server = await startServer(['percent.png', '--output', '100%.png'], folder);
  try {
    assert.equal((await fetch(server.url + 'render?' + query({ angle: '40' }), { method: 'POST' })).status, 202);
    let status;
    do {
      status = await (await fetch(server.url + 'render')).json();
    } while (status.state === 'running' && await new Promise((resolve) => setTimeout(resolve, 50, true)));
    assert.deepEqual([status.state, status.result], ['done', '/result'], status.message);
    run(tools.apply, [picture, path.join(folder, 'apply-100%.png'), '--angle', '40']);
    assert.deepEqual(fs.readFileSync(path.join(folder, '100%.png')), fs.readFileSync(path.join(folder, 'apply-100%.png')));
  } finally {
    await server.stop();
  }
});

// The page's bytes of a frame against velko-apply's output, taken to 8 bits as
// the page takes a deeper render, opaque where the output has no alpha.
function pageBytesOf(file) {
  const png = PNG.sync.read(fs.readFileSync(file), { skipRescale: true });
  const bytes = Buffer.alloc(png.width * png.height * 4);
  for (let i = 0; i < bytes.length; ++i) {
    bytes[i] = png.depth === 16 ? Math.floor((png.data[i] * 255 + 32767) / 65535) : png.data[i];
  }
  return bytes;
}

describe('inputs that velko-apply reads beyond plain pixels', () => {
  const clip = (encode) => (file) => run('ffmpeg', ['-v', 'error', '-nostdin', '-f', 'lavfi', '-i',
    'testsrc2=size=96x64:rate=12:duration=0.5', ...encode, file]);
  const inputs = [
    { name: 'alpha.webm', alpha: true, frame: 3, make: clip(['-vf',
      'format=yuva420p,geq=lum=lum(X\\,Y):cb=cb(X\\,Y):cr=cr(X\\,Y):a=X*3', '-c:v', 'libvpx-vp9', '-pix_fmt', 'yuva420p']) },
    { name: 'deep.mkv', alpha: false, frame: 3, make: clip(['-c:v', 'ffv1', '-pix_fmt', 'yuv444p10le']) },
    // An anamorphic clip's 8:9 pixels.
    { name: 'anamorphic.mkv', alpha: false, frame: 3, make: clip(['-vf', 'setsar=8/9', '-c:v', 'ffv1']) },
    // Pixels twice as wide as high, as the file says.
    { name: 'wide-pixels.png', alpha: true, make: (file) => {
      run(tools.apply, ['--pattern', file + '.square.png', '--size', '96x64']);
      run('oiiotool', [file + '.square.png', '--attrib', 'PixelAspectRatio', '2.0', '-o', file]);
    } },
  ];
  for (const input of inputs) {
    test(`${input.name}: the page shows velko-apply's render`, async () => {
      const file = path.join(folder, input.name);
      input.make(file);
      const server = await startServer([input.name], folder);
      try {
        const info = await (await fetch(server.url + 'info')).json();
        assert.deepEqual([info.hasAlpha, info.defaultEdge], [input.alpha, input.alpha ? 'transparent' : 'clamp']);
        const frame = input.frame ?? 0;
        const response = await fetch(server.url + 'frame?' + query({ frame: String(frame), angle: '150', radius: '60' }));
        assert.equal(response.status, 200);
        const shown = Buffer.from(await response.arrayBuffer());
        // A clip's frame into a sequence of one, a picture into a picture.
        const output = path.join(folder, input.name + '.%d.png');
        const written = output.replace('%d', String(frame));
        const frames = input.frame === undefined ? [written] : [output, '--frames', `${frame}-${frame}`];
        run(tools.apply, [file, ...frames, '--angle', '150', '--radius', '60']);
        const expected = pageBytesOf(written);
        assert.equal(shown.length, expected.length);
        let differing = 0;
        for (let i = 0; i < shown.length; ++i) differing += shown[i] !== expected[i];
        assert.equal(differing, 0);
      } finally {
        await server.stop();
      }
    });
  }
});
