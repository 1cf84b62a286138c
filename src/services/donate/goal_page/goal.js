// The goal design page shared by the built-in designs: loads the look,
// follows the goal event stream, and draws the title, the bar (the design's
// own component, window.GoalBar) and the amounts; inside the Donations
// screen's frame it follows the preview percentage the window sends.
const FALLBACK_FONTS = 'system-ui, sans-serif';
const PALETTES = [
  ['#ce5b74', '#fd8c9b', '#ffc6d0', '#ffdce4', '#ffeef2'],
  ['#1e73ba', '#2da6d6', '#6dcffe', '#9ce3ff', '#c0ebfc'],
  ['#0cc601', '#55da03', '#aee100', '#f1f469', '#f9f7a5'],
  ['#dda533', '#f4c167', '#fadc96', '#fce3b1', '#fff2d7'],
  ['#524b9b', '#6f67ba', '#9c95db', '#beb9f9', '#e3e0fc'],
];
const DEFAULT_FILL = ['#ff7a97', '#ffc9d7'];

const design = window.GoalBar;
const stage = document.getElementById('stage');
const display = { title: 'Donation Goal', current: 0, target: 100, currency: '₽', runner: '', waiting: false };
let look = {};
let live = null;
let previewPercent = null;
let configLoads = 0;

export function normColor(v) {
  if (typeof v !== 'string') return '';
  let s = v.trim().replace(/^#/, '');
  if (!/^([0-9a-fA-F]{3}|[0-9a-fA-F]{4}|[0-9a-fA-F]{6}|[0-9a-fA-F]{8})$/.test(s)) return '';
  s = s.toLowerCase();
  if (s.length <= 4) s = s.split('').map((c) => c + c).join('');
  return '#' + s;
}

function fillColors(l) {
  const list = typeof l.fillGradient === 'string' ? l.fillGradient.split(/[\s,;]+/).filter(Boolean) : [];
  if (list.length > 0) {
    const norm = list.map(normColor);
    if (norm.every(Boolean)) return norm;
  }
  const c1 = normColor(l.fillcolor1) || DEFAULT_FILL[0];
  const c2 = normColor(l.fillcolor2) || DEFAULT_FILL[1];
  for (const p of PALETTES) if (p[0] === c1 && p[p.length - 1] === c2) return p.slice();
  return [c1, c2];
}

function stops(colors) {
  const list = colors.length === 1 ? [colors[0], colors[0]] : colors;
  return list.map((c, i) => `${c} ${(i / (list.length - 1)) * 100}%`).join(', ');
}

export function formatNumber(v) {
  let n = Number(v);
  if (!isFinite(n)) n = 0;
  n = Math.round(n * 100) / 100;
  const whole = Number.isInteger(n);
  let s = n.toLocaleString('ru-RU', { minimumFractionDigits: whole ? 0 : 2, maximumFractionDigits: whole ? 0 : 2 });
  s = s.replace(/\s/g, '\u00a0').replace('-', '\u2212');
  return s;
}

function currencySign(c) {
  const t = String(c == null ? '' : c).trim();
  const up = t.toUpperCase();
  if (up === 'RUB' || up === 'RUR') return '₽';
  if (up === 'USD') return '$';
  if (up === 'EUR') return '€';
  return t;
}

function runnerAddress(l) {
  let v;
  if ('runnerImageUrl' in l) v = l.runnerImageUrl;
  else if ('runner' in l) v = l.runner;
  if (typeof v === 'string' && v !== '') return v;
  const local = typeof l.runnerLocal === 'string' ? l.runnerLocal.replace(/^static\//, '') : '';
  return local ? 'static/' + local : '';
}

let fontLink = null;
function loadFont(name) {
  if (!name) return;
  const origin = document.querySelector('meta[name="qelm-webfonts"]')?.content || 'https://fonts.googleapis.com';
  const href = `${origin}/css2?family=${name.replace(/ /g, '+')}:wght@300;400;500;600;700&display=swap`;
  if (!fontLink) {
    fontLink = document.createElement('link');
    fontLink.rel = 'stylesheet';
    document.head.appendChild(fontLink);
  }
  if (fontLink.getAttribute('href') !== href) fontLink.setAttribute('href', href);
}

function num(v, d) {
  const n = Number(v);
  return v === undefined || v === null || v === '' || !isFinite(n) ? d : n;
}

// The page's own elements, built once.
const el = {};
function build() {
  el.widget = document.createElement('div');
  el.widget.className = 'widget';
  el.title = document.createElement('div');
  el.title.className = 'goal-title';
  el.bar = document.createElement('div');
  el.bar.className = 'bar-area';
  el.texts = document.createElement('div');
  el.texts.className = 'goal-texts';
  el.amounts = document.createElement('span');
  el.amounts.className = 'goal-amounts';
  el.percent = document.createElement('span');
  el.percent.className = 'goal-percent';
  el.texts.append(el.amounts, el.percent);
  el.widget.append(el.title, el.bar, el.texts);
  stage.appendChild(el.widget);
  design.mount(el.bar, el);
}

function applyLook(l) {
  look = l || {};
  const root = document.documentElement.style;
  const stageScale = num(look.scalesize, 7) / 10;
  root.setProperty('--stage-scale', String(stageScale));
  const colors = fillColors(look);
  root.setProperty('--fill-stops', stops(colors));
  root.setProperty('--fill-first', colors[0]);
  root.setProperty('--fill-last', colors[colors.length - 1]);
  root.setProperty('--track', normColor(look.trackColor) || '#1e1e2e88');
  root.setProperty('--border', normColor(look.borderColor) || '#ffffff33');
  root.setProperty('--bar-length', num(look.barLength, 280) + 'px');
  root.setProperty('--bar-thickness', num(look.barThickness, 24) + 'px');
  const family = String(look.fontName || 'Comfortaa').replace(/["']/g, '');
  root.setProperty('--font', `"${family}", ${FALLBACK_FONTS}`);
  loadFont(family);
  root.setProperty('--font-size', num(look.fontSize, 18) + 'px');
  root.setProperty('--font-weight', String(look.fontWeight || '500'));
  root.setProperty('--font-color', look.fontColor || '#FFFFFF');
  root.setProperty('--title-size', num(look.titleFontSize, 20) + 'px');
  root.setProperty('--title-weight', String(look.titleFontWeight || '600'));
  root.setProperty('--title-color', look.titleFontColor || '#FFFFFF');
  const style = ['smooth', 'bounce', 'pulse', 'wave', 'shimmer'].includes(look.animationStyle) ? look.animationStyle : 'smooth';
  document.body.dataset.fill = look.fillAnimation === 'off' ? 'off' : 'on';
  document.body.dataset.motion = look.moveAnimation === 'off' ? 'off' : style;
  document.body.dataset.style = style;
  display.runner = runnerAddress(look);
  draw();
}

function loadLook() {
  return fetch('api/widget-config', { cache: 'no-store' }).then((r) => {
    if (!r.ok) throw new Error('Failed to load config: HTTP ' + r.status);
    return r.json();
  });
}

function draw() {
  const titleText = look.goalTitle ? String(look.goalTitle) : display.title;
  el.title.textContent = titleText;
  el.title.hidden = look.showTitle === false || !titleText;
  const currency = 'cur' in look ? String(look.cur) : display.currency;
  const sign = currencySign(currency);
  // Without a target there is nothing to count towards: the sum alone.
  el.amounts.textContent =
    formatNumber(display.current) + (display.target > 0 ? ' / ' + formatNumber(display.target) : '') + (sign ? '\u00a0' + sign : '');
  el.amounts.hidden = look.showGoal === false;
  const showPercent = 'showPercent' in look && look.showPercent !== false && display.target > 0;
  el.percent.textContent = display.target > 0 ? Math.round((display.current * 100) / display.target) + '%' : '';
  el.percent.hidden = !showPercent;
  el.widget.classList.toggle('waiting', display.waiting);
  const p = display.target > 0 ? Math.min(100, Math.max(0, (display.current * 100) / display.target)) : 0;
  const positions = design.positions;
  let pos = typeof look.runnerPos === 'string' ? look.runnerPos : design.defaultPos;
  if (!positions.includes(pos)) pos = design.defaultPos;
  design.draw({
    percent: p,
    runner: look.showRunner === false ? '' : display.runner,
    runnerPos: pos,
    barLength: num(look.barLength, 280),
    barThickness: num(look.barThickness, 24),
    animate: look.fillAnimation !== 'off',
    bounce: look.animationStyle === 'bounce',
  });
}

function show(ev) {
  if (ev.title) display.title = String(ev.title);
  if (typeof ev.current === 'number') display.current = ev.current;
  if (typeof ev.target === 'number' && isFinite(ev.target)) display.target = Math.max(0, ev.target);
  if (ev.currency) display.currency = String(ev.currency);
  display.waiting = ev.active === false;
  draw();
}

function showPreview() {
  if (previewPercent !== null) {
    const base = live || {};
    const target = typeof base.target === 'number' && base.target > 0 ? base.target : 100;
    show(Object.assign({}, base, { type: 'progressUpdate', active: true, target, current: (target * previewPercent) / 100 }));
  } else if (live) {
    show(live);
  } else {
    show({ type: 'idleState', current: 0, target: 100, active: false });
  }
}

function onEvent(ev) {
  if (ev.type === 'reload') {
    location.reload();
    return;
  }
  if (ev.type === 'configUpdate') {
    const mine = ++configLoads;
    loadLook()
      .then((l) => {
        if (mine === configLoads) applyLook(l);
      })
      .catch((e) => console.error('Failed to reload config:', e));
    return;
  }
  const prev = live ? live.active : undefined;
  live = Object.assign({}, live || {}, ev);
  if ('active' in ev) live.active = ev.active;
  else if (ev.type === 'idleState') live.active = false;
  else if (ev.type === 'progressUpdate') live.active = true;
  else live.active = prev;
  if (previewPercent !== null) showPreview();
  else show(live);
}

function previewLink() {
  let framed = false;
  try {
    framed = window.self !== window.top;
  } catch (e) {
    framed = true;
  }
  const params = new URLSearchParams(location.search);
  if (!framed || params.get('goalPreview') !== '1') return;
  let origin = '';
  try {
    origin = document.referrer ? new URL(document.referrer).origin : '';
  } catch (e) {
    origin = '';
  }
  if (!origin) origin = params.get('goalPreviewOrigin') || '';
  if (!origin) return;
  window.addEventListener('message', (e) => {
    if (e.source !== window.parent || e.origin !== origin) return;
    const d = e.data;
    if (!d || d.type !== 'goal-preview-progress') return;
    if (d.percent === null) previewPercent = null;
    else if (typeof d.percent === 'number' && isFinite(d.percent)) previewPercent = Math.min(100, Math.max(0, d.percent));
    else return;
    showPreview();
  });
  window.parent.postMessage({ type: 'goal-preview-ready' }, origin === 'null' ? '*' : origin);
}

function openStream() {
  const es = new EventSource('events');
  es.onmessage = (m) => {
    let ev;
    try {
      ev = JSON.parse(m.data);
    } catch (e) {
      console.error('Failed to parse SSE message:', e);
      return;
    }
    if (ev && typeof ev === 'object') onEvent(ev);
  };
  es.onerror = () => console.warn('SSE connection error');
}

build();
draw();
loadLook()
  .then((l) => {
    applyLook(l);
    if ('cur' in l && l.cur) display.currency = String(l.cur);
    display.waiting = true;
    draw();
    previewLink();
    openStream();
  })
  .catch((e) => console.error('Failed to init goal app:', e));
