// The preview page: the controls hold the settings in velko-apply's terms, the
// server renders every image through the module. While a control moves the page
// asks for the fast preview (the host's downsampling the server chose); once it
// stops, for the full resolution. One request is in flight at a time: a newer
// setting waits for it and replaces any older one that was waiting.
'use strict';

const $ = (id) => document.getElementById(id);
const PARAMS = ['angle', 'radius', 'center'];
// No movement for this long: render at full resolution (tests hold the preview with ?idle=MS).
const IDLE_MS = Number(new URLSearchParams(location.search).get('idle')) || 200;
const GRAB_RING_PX = 10;    // how near the circle a press drags the radius

const client = (crypto.randomUUID ? crypto.randomUUID() : String(Math.random()).slice(2)).replace(/[^A-Za-z0-9-]/g, '');
let info = null;
const state = {
  frame: 0,
  angle: 0,
  radius: 30,
  center: null,          // null: the middle of each frame, velko-apply's default
  keys: { angle: new Map(), radius: new Map(), center: new Map() },  // frame -> value
  edge: null,
};

// What tests and the benchmark read back: the image shown and how long it took.
window.velkoPreview = { state, shown: null, lastWanted: '', timings: [], errors: [], ready: false };

// Numbers as the command line gets them: no float noise, no exponent.
function numberText(value, decimals) {
  return String(Number(value.toFixed(decimals)));
}
function valueText(param, value) {
  if (param === 'center') return numberText(value[0], 1) + ',' + numberText(value[1], 1);
  return numberText(value, param === 'angle' ? 1 : 2);
}

function trackText(param) {
  const keys = state.keys[param];
  if (keys.size > 0) {
    return [...keys.entries()].sort((a, b) => a[0] - b[0]).map(([frame, value]) => valueText(param, value) + '@' + frame).join(',');
  }
  if (param === 'center') return state.center ? valueText('center', state.center) : '';
  return valueText(param, state[param]);
}

function settingsQuery() {
  const query = new URLSearchParams({ client });
  for (const param of PARAMS) {
    const text = trackText(param);
    if (text) query.set(param, text);
  }
  if (state.edge && info.edgeModes) query.set('edge', state.edge);
  return query;
}

// --- Keys: linear between keys and held outside them, as the host evaluates them.
function interpolate(param, frame) {
  const keys = [...state.keys[param].entries()].sort((a, b) => a[0] - b[0]);
  if (keys.length === 0) return null;
  if (frame <= keys[0][0]) return keys[0][1];
  if (frame >= keys[keys.length - 1][0]) return keys[keys.length - 1][1];
  for (let i = 1; i < keys.length; ++i) {
    const [f1, v1] = keys[i];
    if (frame <= f1) {
      const [f0, v0] = keys[i - 1];
      const t = (frame - f0) / (f1 - f0);
      if (param === 'center') return [v0[0] + (v1[0] - v0[0]) * t, v0[1] + (v1[1] - v0[1]) * t];
      return v0 + (v1 - v0) * t;
    }
  }
  return keys[keys.length - 1][1];
}

function centerNow() {
  return state.center || [info.width / 2, info.height / 2];
}

// A control moved: an animated parameter takes a key at the current frame, as
// a host's animated property does; any other holds the value.
function setParam(param, value) {
  if (param === 'center') state.center = value; else state[param] = value;
  if (state.keys[param].size > 0) state.keys[param].set(state.frame, value);
}

function toggleKey(param) {
  const keys = state.keys[param];
  if (keys.has(state.frame)) {
    keys.delete(state.frame);
  } else {
    keys.set(state.frame, param === 'center' ? centerNow().slice() : state[param]);
  }
  showControls();
  settingsChanged('full');
}

function valuesAtFrame() {
  for (const param of PARAMS) {
    const value = interpolate(param, state.frame);
    if (value === null) continue;
    if (param === 'center') state.center = value.slice(); else state[param] = value;
  }
}

// --- Drawing the controls and the overlay.
function showControls() {
  $('angle-slider').value = state.angle;
  $('angle-field').value = numberText(state.angle, 1);
  $('radius-slider').value = state.radius;
  $('radius-field').value = numberText(state.radius, 2);
  const [cx, cy] = centerNow();
  $('center-x').value = numberText(cx, 1);
  $('center-y').value = numberText(cy, 1);
  for (const button of document.querySelectorAll('.key-button')) {
    const keys = state.keys[button.dataset.param];
    button.classList.toggle('keyed', keys.has(state.frame));
    button.classList.toggle('animated', keys.size > 0);
  }
  $('frame-slider').value = state.frame;
  $('frame-field').value = state.frame;
  showKeyMarks();
  showOverlay();
}

function showKeyMarks() {
  const marks = $('key-marks');
  marks.replaceChildren();
  const span = info.lastFrame - info.firstFrame;
  if (span <= 0) return;
  for (const param of PARAMS) {
    for (const frame of state.keys[param].keys()) {
      const mark = document.createElement('span');
      mark.className = param;
      mark.title = param + ' key at frame ' + frame;
      mark.style.left = ((frame - info.firstFrame) / span * 100) + '%';
      marks.append(mark);
    }
  }
}

// The swirl's reach as the module measures it: a step of one column counts
// for the pixel aspect ratio's width, so on non-square pixels the circle is
// an ellipse in the picture's pixels.
function reachOf(x, y) {
  const [cx, cy] = centerNow();
  return Math.hypot((x - cx) * info.pixelAspect, y - cy);
}

function showOverlay() {
  const [cx, cy] = centerNow();
  const r = state.radius / 100 * Math.hypot(info.width, info.height);
  for (const id of ['radius-circle', 'radius-circle-shadow']) {
    const ring = $(id);
    ring.setAttribute('cx', cx);
    ring.setAttribute('cy', cy);
    ring.setAttribute('rx', r / info.pixelAspect);
    ring.setAttribute('ry', r);
  }
  const arm = Math.max(info.width, info.height) / 60;
  const h = $('centre-h'), v = $('centre-v');
  h.setAttribute('x1', cx - arm); h.setAttribute('x2', cx + arm); h.setAttribute('y1', cy); h.setAttribute('y2', cy);
  v.setAttribute('x1', cx); v.setAttribute('x2', cx); v.setAttribute('y1', cy - arm); v.setAttribute('y2', cy + arm);
}

// A refusal's text, or its status where the server gave none.
async function refusalText(response) {
  return (await response.text()).trim() || `the server answered ${response.status} ${response.statusText}`;
}

function showError(message) {
  $('error').hidden = !message;
  $('error').textContent = message || '';
  if (message) window.velkoPreview.errors.push(message);
}

// --- Requests: one in flight, the newest setting waits, older ones are dropped.
let inFlight = false;
let waiting = null;     // { query, downsample, eventAt }
let idleTimer = 0;
let shownKey = '';

function settingsChanged(quality, eventAt = performance.now()) {
  clearTimeout(idleTimer);
  const preview = quality === 'preview' && info.previewDownsample > 1;
  want(preview ? info.previewDownsample : 1, eventAt);
  if (preview) idleTimer = setTimeout(() => want(1, eventAt), IDLE_MS);
}

function want(downsample, eventAt) {
  const query = settingsQuery();
  query.set('frame', state.frame);
  query.set('downsample', downsample);
  waiting = { query, downsample, eventAt };
  window.velkoPreview.lastWanted = query.toString();
  pump();
}

async function pump() {
  if (inFlight || !waiting) return;
  const request = waiting;
  waiting = null;
  const key = request.query.toString();
  if (key === shownKey) return;
  inFlight = true;
  try {
    const response = await fetch('/frame?' + key, { cache: 'no-store' });
    if (response.status === 204) return;  // superseded on the server
    if (!response.ok) {
      showError(await refusalText(response));
      return;
    }
    const width = Number(response.headers.get('X-Velko-Width'));
    const height = Number(response.headers.get('X-Velko-Height'));
    const pixels = new Uint8ClampedArray(await response.arrayBuffer());
    draw(pixels, width, height);
    shownKey = key;
    const downsample = Number(response.headers.get('X-Velko-Downsample'));
    const drawnAt = performance.now();
    window.velkoPreview.shown = { query: key, downsample, width, height, frame: state.frame };
    window.velkoPreview.timings.push({
      downsample, ms: drawnAt - request.eventAt, renderMs: Number(response.headers.get('X-Velko-Render-Ms')),
    });
    showError('');
    $('status').textContent = (downsample > 1 ? 'preview 1/' + downsample : 'full resolution') + ' · ' +
      response.headers.get('X-Velko-Render-Ms') + ' ms render';
  } catch (error) {
    showError('the server did not answer: ' + error.message);
  } finally {
    inFlight = false;
    pump();
  }
}

function draw(pixels, width, height) {
  const canvas = $('picture');
  if (canvas.width !== width || canvas.height !== height) {
    canvas.width = width;
    canvas.height = height;
  }
  canvas.getContext('2d').putImageData(new ImageData(pixels, width, height), 0, 0);
}

// --- Dragging on the picture: the circle's edge sets the radius, anywhere else the centre.
function pictureCoordinates(event) {
  const box = $('overlay').getBoundingClientRect();
  return {
    x: (event.clientX - box.left) / box.width * info.width,
    y: (event.clientY - box.top) / box.height * info.height,
    pixelsPerCss: info.width / box.width,
  };
}

let dragging = null;
function startDrag(event) {
  const at = pictureCoordinates(event);
  const r = state.radius / 100 * Math.hypot(info.width, info.height);
  dragging = Math.abs(reachOf(at.x, at.y) - r) <= GRAB_RING_PX * at.pixelsPerCss ? 'radius' : 'center';
  $('overlay').setPointerCapture(event.pointerId);
  moveDrag(event);
}

function moveDrag(event) {
  if (!dragging) return;
  const at = pictureCoordinates(event);
  if (dragging === 'center') {
    const x = Math.min(Math.max(at.x, 0), info.width);
    const y = Math.min(Math.max(at.y, 0), info.height);
    setParam('center', [Number(x.toFixed(1)), Number(y.toFixed(1))]);
  } else {
    const percent = reachOf(at.x, at.y) / Math.hypot(info.width, info.height) * 100;
    setParam('radius', Number(Math.min(percent, 100).toFixed(2)));
  }
  showControls();
  settingsChanged('preview', event.timeStamp || performance.now());
}

function endDrag(event) {
  if (!dragging) return;
  dragging = null;
  $('overlay').releasePointerCapture(event.pointerId);
  settingsChanged('full');
}

// --- Wiring.
function numberFrom(input, minimum, maximum) {
  const value = Number(input.value);
  if (input.value === '' || !Number.isFinite(value)) return null;
  return Math.min(Math.max(value, minimum), maximum);
}

function wireSlider(param, minimum, maximum) {
  const slider = $(param + '-slider'), field = $(param + '-field');
  slider.addEventListener('input', (event) => {
    setParam(param, Number(slider.value));
    showControls();
    settingsChanged('preview', event.timeStamp);
  });
  slider.addEventListener('change', (event) => settingsChanged('full', event.timeStamp));
  field.addEventListener('change', (event) => {
    const value = numberFrom(field, minimum, maximum);
    if (value === null) return showControls();
    setParam(param, value);
    showControls();
    settingsChanged('full', event.timeStamp);
  });
}

function wire() {
  wireSlider('angle', -32767, 32767);
  wireSlider('radius', 0, 100);
  for (const axis of ['x', 'y']) {
    $('center-' + axis).addEventListener('change', (event) => {
      const value = numberFrom($('center-' + axis), -32767, 32767);
      if (value === null) return showControls();
      const center = centerNow().slice();
      center[axis === 'x' ? 0 : 1] = value;
      setParam('center', center);
      showControls();
      settingsChanged('full', event.timeStamp);
    });
  }
  for (const button of document.querySelectorAll('.key-button')) {
    button.addEventListener('click', () => toggleKey(button.dataset.param));
  }
  const overlay = $('overlay');
  overlay.addEventListener('pointerdown', startDrag);
  overlay.addEventListener('pointermove', moveDrag);
  overlay.addEventListener('pointerup', endDrag);
  overlay.addEventListener('pointercancel', endDrag);

  const goToFrame = (frame, quality, eventAt) => {
    state.frame = Math.min(Math.max(Math.round(frame), info.firstFrame), info.lastFrame);
    valuesAtFrame();
    showControls();
    settingsChanged(quality, eventAt);
  };
  $('frame-slider').addEventListener('input', (event) => goToFrame(Number($('frame-slider').value), 'preview', event.timeStamp));
  $('frame-slider').addEventListener('change', (event) => goToFrame(Number($('frame-slider').value), 'full', event.timeStamp));
  $('frame-field').addEventListener('change', (event) => goToFrame(Number($('frame-field').value), 'full', event.timeStamp));
  $('edge').addEventListener('change', (event) => {
    state.edge = $('edge').value;
    settingsChanged('full', event.timeStamp);
  });

  $('copy-command').addEventListener('click', copyCommand);
  $('render').addEventListener('click', startRender);
}

async function copyCommand() {
  const response = await fetch('/command?' + settingsQuery(), { cache: 'no-store' });
  if (!response.ok) return showError(await refusalText(response));
  const text = (await response.text()).trim();
  $('command').textContent = text;
  try {
    await navigator.clipboard.writeText(text);
    $('copy-command').textContent = 'Copied';
  } catch {
    $('copy-command').textContent = 'Select the text to copy';
  }
  setTimeout(() => { $('copy-command').textContent = 'Copy command'; }, 1500);
}

async function startRender() {
  const response = await fetch('/render?' + settingsQuery(), { method: 'POST' });
  if (!response.ok) return showError(await refusalText(response));
  $('render').disabled = true;
  $('render-result').hidden = true;
  $('render-progress').hidden = false;
  followRender();
}

async function followRender() {
  const status = await (await fetch('/render', { cache: 'no-store' })).json();
  const progress = $('render-progress');
  progress.value = status.totalFrames > 0 ? status.framesDone / status.totalFrames : 0;
  $('render-status').textContent = status.state === 'failed' ? status.message :
    status.framesDone + ' of ' + status.totalFrames + (status.totalFrames === 1 ? ' frame' : ' frames');
  if (status.state === 'running') return setTimeout(followRender, 200);
  $('render').disabled = false;
  if (status.state === 'done') {
    $('render-status').textContent = 'done: ' + info.output;
    if (status.result) {
      const link = $('render-result');
      link.href = status.result + '?' + Date.now();
      link.download = info.output.split('/').pop();
      link.hidden = false;
    }
  }
}

async function start() {
  info = await (await fetch('/info', { cache: 'no-store' })).json();
  state.frame = info.firstFrame;
  $('input-name').textContent = (info.kind === 'pattern' ? 'test pattern' : info.input) + ' · ' + info.width + '×' + info.height;
  $('overlay').setAttribute('viewBox', '0 0 ' + info.width + ' ' + info.height);
  $('picture-box').style.aspectRatio = info.width + ' / ' + info.height;
  if (info.lastFrame > info.firstFrame) {
    $('timeline').hidden = false;
    for (const id of ['frame-slider', 'frame-field']) {
      $(id).min = info.firstFrame;
      $(id).max = info.lastFrame;
    }
    $('frame-range').textContent = info.firstFrame + '–' + info.lastFrame;
  }
  if (info.edgeModes) {
    $('edge-set').hidden = false;
    state.edge = info.defaultEdge;
    $('edge').value = state.edge;
  }
  $('render').disabled = !info.canRender;
  if (!info.canRender) $('render').title = 'start velko-preview with --output FILE to render';
  wire();
  showControls();
  settingsChanged('full');
  window.velkoPreview.ready = true;
}

start().catch((error) => showError('cannot start: ' + error.message));
