// One counter's overlay page: loads the counter's configuration, renders
// its number or timer in its design, animates changes, ticks a running
// timer, and at zero shows its text and plays its sound or the chime.
(function () {
  'use strict';

  var ROOT = '/overlay/counter/';
  var TICK_MS = 250;
  var ROW = { plate: 0.36, big: 0.3, neon: 0.4, board: 0.28, custom: 0.35 };

  var rest = location.pathname.indexOf(ROOT) === 0 ? location.pathname.slice(ROOT.length) : '';
  var slash = rest.indexOf('/');
  var id = '';
  try {
    id = decodeURIComponent(slash < 0 ? rest : rest.slice(0, slash));
  } catch (e) {
    id = '';
  }
  // Every request goes to the page folder, with or without a final "/".
  var base = ROOT + encodeURIComponent(id) + '/';

  var stage = document.getElementById('stage');
  var reduced = window.matchMedia ? window.matchMedia('(prefers-reduced-motion: reduce)') : { matches: false };

  var cfg = null;
  var value = 0;
  var timer = null;
  // Each load is numbered; only the newest one's answer is used. loading is
  // true until the newest load has been applied (or has failed).
  var loadSeq = 0;
  var loading = false;
  var tick = null;
  var shown = '';
  var fontURL = '';
  var fontReady = Promise.resolve();
  var sound = null;

  function pad(n) {
    n = String(n);
    return n.length < 2 ? '0' + n : n;
  }

  function formatMs(ms, format) {
    var total = Math.floor(Math.max(0, ms) / 1000);
    var h = Math.floor(total / 3600);
    var m = Math.floor((total % 3600) / 60);
    var s = total % 60;
    if (format === 'ms') return pad(Math.floor(total / 60)) + ':' + pad(s);
    if (format === 'words') {
      if (h > 0) return h + ' ч ' + m + ' мин';
      if (m > 0) return m + ' мин ' + s + ' с';
      return s + ' с';
    }
    return pad(h) + ':' + pad(m) + ':' + pad(s);
  }

  function timerMs() {
    if (!timer) return 0;
    var ms = Number(timer.ms) || 0;
    if (timer.running) {
      var passed = Date.now() - (Number(timer.at) || 0);
      ms = timer.mode === 'countdown' || timer.mode === 'subathon' ? ms - passed : ms + passed;
    }
    return Math.max(0, ms);
  }

  function isTimer() {
    return !!cfg && cfg.kind === 'timer' && !!timer;
  }

  function numberText() {
    return isTimer() ? formatMs(timerMs(), timer.format) : String(value);
  }

  function schedule() {
    if (tick) clearInterval(tick);
    tick = null;
    if (!isTimer() || !timer.running || timer.zero) return;
    tick = setInterval(function () {
      var text = numberText();
      if (text === shown) return;
      var el = stage.querySelector('.number');
      if (el) fillNumber(el, text);
      fitContent();
    }, TICK_MS);
  }

  function setFont() {
    var look = cfg.look || {};
    if (cfg.fontUrl) {
      var url = base + cfg.fontUrl;
      if (url !== fontURL && window.FontFace) {
        fontURL = url;
        var face = new FontFace('QELMCounterFont', 'url("' + url + '")');
        fontReady = face
          .load()
          .then(function (f) {
            document.fonts.add(f);
          })
          .catch(function (e) {
            console.warn('counter: font failed to load', e);
          });
      }
      stage.style.setProperty('--font', 'QELMCounterFont, sans-serif');
      return fontReady;
    }
    if (look.fontFamily) {
      stage.style.setProperty('--font', '"' + String(look.fontFamily).replace(/"/g, '') + '", sans-serif');
    } else {
      stage.style.removeProperty('--font');
    }
    return Promise.resolve();
  }

  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function fillNumber(node, text) {
    shown = text;
    if (!stage.classList.contains('d-board')) {
      node.textContent = text;
      return;
    }
    node.textContent = '';
    Array.from(text).forEach(function (ch) {
      node.appendChild(el('span', 'tile', ch));
    });
  }

  function fitContent() {
    var content = stage.querySelector('.content, .zero');
    if (!content || !cfg) return;
    content.style.zoom = '';
    var room = cfg.look && cfg.look.design === 'custom' ? 1 : 0.96;
    var w = content.offsetWidth;
    var h = content.offsetHeight;
    if (!w || !h) return;
    var zoom = Math.min(1, (cfg.width * room) / w, (cfg.height * room) / h);
    if (zoom < 1) content.style.zoom = String(zoom);
  }

  function render() {
    if (!cfg) return;
    var look = cfg.look || {};
    var design = look.design || 'plate';
    stage.className = 'stage d-' + design;
    stage.style.setProperty('--text', look.textColor || '#fff');
    stage.style.setProperty('--accent', look.accentColor || '#ff5c7a');
    stage.style.setProperty('--stroke', look.strokeColor || '#000');
    stage.style.setProperty('--stroke-w', (Number(look.strokeWidth) || 0) + 'px');
    stage.style.setProperty('--size', (Number(look.fontSize) || 72) + 'px');
    stage.style.setProperty('--row', String(ROW[design] || 0.36));
    stage.style.setProperty('--nx', (Number(look.numberX) || 0) + '%');
    stage.style.setProperty('--ny', (Number(look.numberY) || 0) + '%');
    window.applyOverlaySize(cfg.width, cfg.height);

    stage.textContent = '';
    if (design === 'custom' && cfg.backgroundUrl) {
      var img = el('img', 'bg');
      img.alt = '';
      img.src = base + cfg.backgroundUrl;
      stage.appendChild(img);
    }
    if (isTimer() && timer.zero) {
      stage.classList.add('is-zero');
      stage.appendChild(el('div', 'zero', timer.zero));
      stage.hidden = false;
      fitContent();
      return;
    }
    var caption = look.showLabel ? look.label || cfg.name || '' : '';
    var icon = design === 'custom' ? '' : look.icon || '';
    var content = el('div', 'content');
    var number = el('span', 'number');
    fillNumber(number, numberText());
    if (design === 'board') {
      var head = el('div', 'head');
      if (icon) head.appendChild(el('span', 'icon', icon));
      if (caption) head.appendChild(el('span', 'label', caption));
      if (head.childNodes.length) content.appendChild(head);
    } else {
      if (icon) content.appendChild(el('span', 'icon', icon));
      if (caption) content.appendChild(el('span', 'label', caption));
    }
    content.appendChild(number);
    stage.appendChild(content);
    stage.hidden = false;
    fitContent();
  }

  function floatTag(text, minus, ms) {
    if (reduced.matches) return;
    var content = stage.querySelector('.content');
    if (!content) return;
    var tag = el('span', 'tag' + (minus ? ' minus' : ''), text);
    content.appendChild(tag);
    setTimeout(function () {
      tag.remove();
    }, ms);
  }

  function bump() {
    if (reduced.matches) return;
    var number = stage.querySelector('.number');
    if (!number) return;
    number.classList.remove('bump');
    void number.offsetWidth;
    number.classList.add('bump');
  }

  function load() {
    var seq = ++loadSeq;
    loading = true;
    return fetch(base + 'config', { cache: 'no-store' })
      .then(function (r) {
        if (!r.ok) throw new Error('HTTP ' + r.status);
        return r.json();
      })
      .then(function (next) {
        if (seq !== loadSeq) return;
        cfg = next;
        value = Number(next.value) || 0;
        timer = next.timer || null;
        schedule();
        return setFont().then(function () {
          if (seq !== loadSeq) return;
          loading = false;
          render();
        });
      })
      .catch(function (e) {
        if (seq === loadSeq) loading = false;
        console.warn('counter: configuration failed to load', e);
      });
  }

  // Four falling tones at 0.18 s apart.
  function chime() {
    var Ctx = window.AudioContext || window.webkitAudioContext;
    if (!Ctx) return;
    var ctx = new Ctx();
    [1318.5, 1046.5, 784, 1046.5].forEach(function (freq, i) {
      var t = ctx.currentTime + i * 0.18;
      var osc = ctx.createOscillator();
      var gain = ctx.createGain();
      osc.type = 'sine';
      osc.frequency.value = freq;
      gain.gain.setValueAtTime(0, t);
      gain.gain.linearRampToValueAtTime(0.3, t + 0.02);
      gain.gain.exponentialRampToValueAtTime(0.001, t + 0.5);
      osc.connect(gain);
      gain.connect(ctx.destination);
      osc.start(t);
      osc.stop(t + 0.55);
    });
  }

  function playZero(data) {
    if (!data.soundUrl) return chime();
    if (sound) sound.pause();
    sound = new Audio(base + data.soundUrl);
    var p = sound.play();
    if (p && p.catch)
      p.catch(function (e) {
        console.warn('counter: sound refused', e);
      });
  }

  function onEvent(name, data) {
    data = data || {};
    if (name === 'counter:config') {
      if (!data.id || data.id === id) load();
      return;
    }
    if (data.id !== id) return;
    if (name === 'counter:update') {
      // The socket and the configuration come over different connections:
      // an answer still on its way may have been taken before this update
      // and would put the older state back (a timer running past its zero),
      // and before the first answer there is nothing to apply it to. Asking
      // again now drops that answer; the new one is at least this new.
      if (loading || !cfg) load();
      if (!cfg) return;
      value = Number(data.value) || 0;
      if (data.timer) timer = data.timer;
      schedule();
      render();
      var delta = Number(data.delta) || 0;
      if (!data.timer && delta !== 0 && cfg.kind !== 'timer' && cfg.look && cfg.look.animate) {
        bump();
        floatTag((delta > 0 ? '+' : '-') + Math.abs(delta), delta < 0, 1200);
      }
      if (data.timer && delta !== 0) {
        floatTag((delta > 0 ? '+' : '\u2212') + formatMs(Math.abs(delta) * 1000, 'words'), delta < 0, 1600);
      }
      return;
    }
    if (name === 'counter:zero' && data.sound && cfg) playZero(data);
  }

  window.addEventListener('resize', fitContent);
  window.connectOverlay(onEvent, { onOpen: load });
  load();
})();
