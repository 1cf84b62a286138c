// The AI cards page: pictures, answers, fact checks and donation comments
// from "dade:show", one at a time, each for its time, with a short sound
// made here. Viewer prompts and names and the AI's answers reach this page:
// every text is put in as text, never as markup.
(function () {
  'use strict';

  var MAX_WAITING = 20;
  var LEAVE_MS = 500;
  var GAP_MS = 300;
  var DEMO_SEC = 3600;
  var POSITIONS = ['center', 'top', 'bottom', 'top-left', 'top-right', 'bottom-left', 'bottom-right'];

  var params = new URLSearchParams(location.search);
  var demo = params.get('demo') || '';
  var stage = document.getElementById('stage');

  var look = null; // the last settings read
  var queue = [];
  var current = null; // { card, el }
  var hideTimer = null;
  var removeTimer = null;
  var audio = null;
  var connected = false;

  // ---- the look ----

  function quoted(family) {
    return '"' + String(family).replace(/["\\]/g, '') + '"';
  }

  function applyLook() {
    if (!look) return;
    var root = document.documentElement.style;
    if (look.textColor) root.setProperty('--text', look.textColor);
    if (look.accentColor) root.setProperty('--accent', look.accentColor);
    if (look.cardColor) root.setProperty('--card', look.cardColor);
    var h = window.innerHeight || 720;
    var size = Math.max(8, Math.round((Number(look.fontSize) || 30) * h / 720));
    root.setProperty('--size', size + 'px');
    root.setProperty('--img-h', (Number(look.imageHeight) || 80) + 'vh');
    if (look.fontFamily) root.setProperty('--font', quoted(look.fontFamily) + ', "Segoe UI", Arial, sans-serif');
    else root.removeProperty('--font');
    var pos = POSITIONS.indexOf(look.position) >= 0 ? look.position : 'center';
    stage.className = 'stage ' + pos;
  }
  window.addEventListener('resize', applyLook);

  function loadLook() {
    return fetch('/overlay/dade/config', { cache: 'no-store' }).then(function (r) {
      if (!r.ok) throw new Error('HTTP ' + r.status);
      return r.json();
    }).then(function (cfg) {
      look = (cfg && cfg.look) || null;
      applyLook();
    });
  }

  // ---- sound ----

  var SOUNDS = {
    bell: { notes: [[880, 0], [1108.7, 0.07], [1318.5, 0.14], [1760, 0.21]], amp: 0.16, decay: 0.35, soft: true },
    tones: { notes: [[880, 0], [1318.5, 0.09]], amp: 0.18, decay: 0.35, soft: true },
    coins: { notes: [[1568, 0], [2093, 0.08], [1568, 0.16], [2637, 0.24]], amp: 0.12, decay: 0.09, soft: false },
    pop: { notes: [[1320, 0, 0.18, 0.04], [1760, 0, 0.08, 0.03]], soft: false },
  };

  function note(ctx, wave, freq, at, amp, decay, volume) {
    var osc = ctx.createOscillator();
    if (wave) osc.setPeriodicWave(wave);
    else osc.type = 'sine';
    osc.frequency.value = freq;
    var gain = ctx.createGain();
    gain.gain.setValueAtTime(0.0001, at);
    gain.gain.linearRampToValueAtTime(amp * 2 * volume, at + 0.004);
    gain.gain.setTargetAtTime(0, at + 0.004, decay);
    osc.connect(gain);
    gain.connect(ctx.destination);
    osc.start(at);
    osc.stop(at + decay * 8 + 0.05);
  }

  function play(card) {
    if (!look || !look.sound) return;
    var volume = (look.volume == null ? 60 : Number(look.volume)) / 100;
    if (!(volume > 0)) return;
    var name = SOUNDS[look.soundName] ? look.soundName : card.kind === 'image' ? 'bell' : card.kind === 'comment' ? 'coins' : 'tones';
    var s = SOUNDS[name];
    try {
      var Ctx = window.AudioContext || window.webkitAudioContext;
      if (!Ctx) return;
      if (!audio) audio = new Ctx();
      // Sine terms only: the fundamental and two soft harmonics.
      var wave = s.soft ? audio.createPeriodicWave(new Float32Array([0, 0, 0, 0]), new Float32Array([0, 0.7, 0.2, 0.1])) : null;
      var t0 = audio.currentTime + 0.02;
      s.notes.forEach(function (n) {
        note(audio, wave, n[0], t0 + n[1], n[2] != null ? n[2] : s.amp, n[3] != null ? n[3] : s.decay, volume);
      });
    } catch (e) {
      // A page that cannot make sound shows its cards silently.
    }
  }

  // ---- cards ----

  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text != null) e.textContent = String(text);
    return e;
  }

  function build(card) {
    var name = card.user || '';
    if (card.kind === 'image') {
      var box = el('div', 'card image');
      var img = document.createElement('img');
      img.alt = card.prompt || '';
      img.src = card.imageUrl || '';
      box.appendChild(img);
      if (!look || look.showCaption !== false) {
        var cap = el('div', 'caption');
        cap.appendChild(document.createTextNode('«' + (card.prompt || '') + '» — '));
        cap.appendChild(el('span', 'user', name || 'зритель'));
        box.appendChild(cap);
      }
      return { el: box, img: img };
    }
    var bubble = el('div', 'card bubble ' + (card.kind || 'answer'));
    var q = el('div', 'question');
    q.appendChild(el('span', 'user', name));
    if (card.kind === 'comment') q.appendChild(document.createTextNode(' — донат'));
    else if (card.kind === 'fact') q.appendChild(document.createTextNode(': «' + (card.prompt || '') + '»'));
    else q.appendChild(document.createTextNode(' спрашивает: ' + (card.prompt || '')));
    bubble.appendChild(q);
    if (card.kind === 'fact') {
      var v = card.verdict === 'true' || card.verdict === 'false' ? card.verdict : 'disputed';
      bubble.appendChild(el('div', 'verdict ' + v, card.verdictLabel || 'Спорно'));
    }
    bubble.appendChild(el('div', 'answer', card.text || ''));
    if (card.label) bubble.appendChild(el('div', 'label', card.label));
    return { el: bubble, img: null };
  }

  function hide() {
    if (!current) return;
    clearTimeout(hideTimer);
    hideTimer = null;
    var shown = current;
    shown.el.classList.remove('in');
    shown.el.classList.add('out');
    clearTimeout(removeTimer);
    removeTimer = setTimeout(function () {
      shown.el.remove();
      if (current === shown) current = null;
      removeTimer = setTimeout(next, GAP_MS);
    }, LEAVE_MS);
  }

  function ready(shown) {
    requestAnimationFrame(function () {
      requestAnimationFrame(function () {
        shown.el.classList.add('in');
      });
    });
    play(shown.card);
    var sec = Number(shown.card.durationSec) || (look && Number(look.durationSec)) || 12;
    hideTimer = setTimeout(hide, Math.max(2, sec) * 1000);
  }

  function next() {
    if (current || queue.length === 0) return;
    var card = queue.shift();
    var built = build(card);
    var shown = { card: card, el: built.el };
    current = shown;
    stage.appendChild(built.el);
    if (built.img && !built.img.complete) {
      built.img.addEventListener('load', function () {
        if (current === shown) ready(shown);
      });
      built.img.addEventListener('error', function () {
        // A picture the server will not give: drop the card, go on.
        built.el.remove();
        if (current === shown) {
          current = null;
          next();
        }
      });
      return;
    }
    if (built.img && built.img.naturalWidth === 0) {
      built.el.remove();
      current = null;
      return next();
    }
    ready(shown);
  }

  function enqueue(card) {
    if (demo || !card) return;
    queue.push(card);
    while (queue.length > MAX_WAITING) queue.shift();
    next();
  }

  // ---- demo cards ----

  var SUNSET =
    'data:image/svg+xml;charset=utf-8,' +
    encodeURIComponent(
      '<svg xmlns="http://www.w3.org/2000/svg" width="1280" height="720" viewBox="0 0 1280 720">' +
        '<defs><linearGradient id="sky" x1="0" y1="0" x2="0" y2="1">' +
        '<stop offset="0" stop-color="#2b1055"/><stop offset="0.55" stop-color="#d5486a"/><stop offset="1" stop-color="#ffb347"/>' +
        '</linearGradient></defs>' +
        '<rect width="1280" height="720" fill="url(#sky)"/>' +
        '<circle cx="640" cy="470" r="120" fill="#ffd86b"/>' +
        '<path d="M0 720 L0 520 L220 330 L400 500 L560 360 L760 560 L940 300 L1120 480 L1280 380 L1280 720 Z" fill="#3a2150"/>' +
        '<path d="M0 720 L0 600 L260 470 L480 620 L700 500 L900 640 L1100 520 L1280 600 L1280 720 Z" fill="#1d1030"/>' +
        '<text x="40" y="680" font-family="Arial" font-size="36" fill="#ffffff" opacity="0.85">пример картинки</text>' +
        '</svg>'
    );

  var DEMO = {
    answer: { id: 0, kind: 'answer', user: 'Зритель', prompt: 'почему небо голубое?', text: 'Воздух сильнее рассеивает синий свет Солнца, поэтому небо кажется голубым.', label: 'мнение нейросети' },
    fact: { id: 0, kind: 'fact', user: 'Зритель', prompt: 'Луна больше Марса', text: 'Марс почти вдвое больше Луны в поперечнике.', verdict: 'false', verdictLabel: 'Неверно', label: 'мнение нейросети' },
    comment: { id: 0, kind: 'comment', user: 'Щедрый_зритель', prompt: '', text: 'Вот это щедрость! Стример уже выбирает, куда повесить медаль.' },
    image: { id: 0, kind: 'image', user: 'Зритель', prompt: 'закат над горами в стиле аниме', text: '', imageUrl: SUNSET },
  };

  function startDemo() {
    if (!demo) return;
    var card = Object.assign({}, DEMO[demo] || DEMO.image, { durationSec: DEMO_SEC });
    queue = [card];
    next();
  }

  // ---- events ----

  function onEvent(name, data) {
    if (name === 'dade:show') return enqueue(data);
    if (name === 'dade:skip') return hide();
    if (name === 'dade:config') {
      loadLook().catch(function () {});
    }
  }

  loadLook().catch(function () {
    look = null;
  }).then(startDemo);

  if (typeof window.connectOverlay === 'function') {
    window.connectOverlay(onEvent, {
      onOpen: function () {
        connected = true;
      },
    });
  }

  // What a browser source shows, for whoever watches the page from outside.
  window.DadeOverlay = {
    connected: function () {
      return connected;
    },
    showing: function () {
      return current ? current.card : null;
    },
    waiting: function () {
      return queue.slice();
    },
  };
})();
