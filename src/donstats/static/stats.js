// One statistics widget in an OBS browser source: fetches the widget's data
// document, draws the current slide in the widget's design, turns the
// carousel and fetches again when the statistics change. Every figure and
// text comes ready in the document; names and messages come from donors, so
// they are only ever inserted as text.
(function () {
  'use strict';

  var stage = document.getElementById('stage');
  var widgetId = '';
  try {
    widgetId = decodeURIComponent(location.pathname.split('/')[4] || '');
  } catch (e) {
    widgetId = '';
  }

  var LOAD_DELAY = 250;
  var RELOAD_EVERY = 60000;
  var HEX = /^#([0-9a-f]{3}|[0-9a-f]{4}|[0-9a-f]{6}|[0-9a-f]{8})$/i;
  var FONT = /^[\p{L}\p{N} _.-]{1,60}$/u;
  var DESIGNS = ['list', 'card', 'line', 'podium', 'ticker'];

  var doc = null; // the last document drawn
  var index = 0; // the slide shown
  var timer = null; // the carousel
  var seq = 0; // the newest load
  var wait = null; // the delayed load
  var shown = null; // the slide element on screen
  var memory = {}; // per slide key: the first name and the name/amount pairs of the last drawing

  // ---- loading ----

  function dataURL() {
    return '/overlay/donate/stats/' + encodeURIComponent(widgetId) + '/data';
  }

  function load() {
    var mine = ++seq;
    fetch(dataURL(), { cache: 'no-store' })
      .then(function (r) {
        if (!r.ok) throw new Error('status ' + r.status);
        return r.json();
      })
      .then(function (d) {
        if (mine !== seq) return; // a newer load has started
        apply(d);
      })
      .catch(function (e) {
        console.warn('donate stats: load failed', e);
      });
  }

  // A burst of triggers within the delay costs one request.
  function loadSoon() {
    if (wait) clearTimeout(wait);
    wait = setTimeout(function () {
      wait = null;
      load();
    }, LOAD_DELAY);
  }

  function apply(d) {
    var slides = d && Array.isArray(d.slides) ? d.slides : [];
    if (!slides.length) return; // nothing new to draw; what is shown stays
    applyLook(d.look || {}, d.design);
    var fresh = !doc || !doc.slides || doc.slides.length !== slides.length;
    doc = d;
    stage.hidden = false;
    if (fresh) {
      index = 0;
      show(false);
      restartTimer();
    } else {
      if (index >= slides.length) index = 0;
      show(false);
    }
  }

  // ---- the look ----

  function colour(value, fallback) {
    return typeof value === 'string' && HEX.test(value) ? value : fallback;
  }

  function rgba(hex, opacity) {
    var h = hex.slice(1);
    if (h.length === 3 || h.length === 4) {
      h = h
        .split('')
        .map(function (c) {
          return c + c;
        })
        .join('');
    }
    var r = parseInt(h.slice(0, 2), 16);
    var g = parseInt(h.slice(2, 4), 16);
    var b = parseInt(h.slice(4, 6), 16);
    return 'rgba(' + r + ', ' + g + ', ' + b + ', ' + opacity / 100 + ')';
  }

  function number(v, fallback) {
    var n = Number(v);
    return v === undefined || v === null || v === '' || !isFinite(n) ? fallback : n;
  }

  function applyLook(look, design) {
    var s = document.documentElement.style;
    s.setProperty('--text', colour(look.textColor, '#fff'));
    s.setProperty('--accent', colour(look.accentColor, '#ffc24b'));
    var opacity = Math.min(100, Math.max(0, number(look.bgOpacity, 70)));
    s.setProperty('--bg', rgba(colour(look.bgColor, '#101522'), opacity));
    s.setProperty('--size', Math.max(1, number(look.fontSize, 28)) + 'px');
    var align = look.align === 'center' || look.align === 'right' ? look.align : 'left';
    s.setProperty('--align', align);
    if (typeof look.fontFamily === 'string' && FONT.test(look.fontFamily)) {
      s.setProperty('--font', '"' + look.fontFamily + '", "Segoe UI", Arial, sans-serif');
    } else {
      s.removeProperty('--font');
    }
    stage.className = 'stage design-' + (DESIGNS.indexOf(design) >= 0 ? design : 'list');
  }

  function lookOf() {
    return (doc && doc.look) || {};
  }

  // ---- texts ----

  // A sum never breaks across lines: the space inside "12 500" and before
  // "₽" or a currency code becomes a no-break space.
  function noBreak(text) {
    return String(text)
      .replace(/(\d) (?=\d)/g, '$1\u00A0')
      .replace(/ (?=₽)/g, '\u00A0')
      .replace(/ (?=[A-Z]{3}(?![A-Za-z]))/g, '\u00A0');
  }

  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined && text !== null) e.textContent = String(text);
    return e;
  }

  function partsInto(target, parts) {
    (parts || []).forEach(function (p) {
      var span = el('span', p && p.accent ? 'accent' : '', noBreak(p && p.text != null ? p.text : ''));
      target.appendChild(span);
    });
    return target;
  }

  // ---- drawing ----

  function slideKey(i, s) {
    return i + ':' + s.type + ':' + s.period;
  }

  function draw(s, i) {
    var look = lookOf();
    var animate = look.animate !== false;
    var design = doc.design;
    var rows = Array.isArray(s.rows) ? s.rows : [];
    var key = slideKey(i, s);
    var before = memory[key];
    var node = el('div', 'slide');
    if (look.showTitle !== false && Array.isArray(s.title) && s.title.length) {
      node.appendChild(partsInto(el('div', 'title'), s.title));
    }
    var isNew = function (r) {
      return animate && before && before.pairs.length > 0 && before.pairs.indexOf(r.name + '|' + r.amount) < 0;
    };
    var firstChanged =
      animate && s.type === 'top' && before && rows.length > 0 && before.first !== rows[0].name;
    if (!rows.length) {
      node.appendChild(el('div', 'empty', s.empty));
    } else if (design === 'ticker') {
      node.appendChild(ticker(rows, look));
    } else if (design === 'line') {
      node.appendChild(line(rows));
    } else if (design === 'podium' && s.type === 'top') {
      node.appendChild(podium(rows, look, isNew, firstChanged));
    } else if (design === 'card' || s.type === 'biggest' || s.type === 'last' || s.type === 'total') {
      node.appendChild(card(rows[0]));
    } else {
      node.appendChild(list(rows, isNew, firstChanged));
    }
    memory[key] = {
      first: rows.length ? rows[0].name : '',
      pairs: rows.map(function (r) {
        return r.name + '|' + r.amount;
      }),
    };
    return node;
  }

  function list(rows, isNew, highlightFirst) {
    var box = el('div', 'list');
    rows.forEach(function (r, n) {
      var row = el('div', 'row' + (n === 0 ? ' first' : ''));
      if (isNew(r)) row.classList.add('enter');
      if (n === 0 && highlightFirst) row.classList.add('highlight');
      row.appendChild(partsInto(el('div', 'text'), r.parts));
      if (r.message) row.appendChild(el('div', 'message', r.message));
      box.appendChild(row);
    });
    return box;
  }

  function card(r) {
    var box = el('div', 'card');
    box.appendChild(partsInto(el('div', 'big'), r.parts));
    if (r.message) box.appendChild(el('div', 'message', r.message));
    return box;
  }

  function line(rows) {
    var box = el('div', 'line');
    rows.forEach(function (r, n) {
      if (n > 0) box.appendChild(el('span', 'sep', '·'));
      box.appendChild(partsInto(el('span', 'item'), r.parts));
    });
    return box;
  }

  function ticker(rows, look) {
    var box = el('div', 'ticker');
    var track = el('div', 'track');
    rows.forEach(function (r, n) {
      if (n > 0) track.appendChild(el('span', 'sep', '★'));
      track.appendChild(partsInto(el('span', 'item'), r.parts));
    });
    box.appendChild(track);
    box._speed = Math.max(10, number(look.tickerSpeed, 80));
    return box;
  }

  // From the right edge of the box until its end has left on the left,
  // at the set speed, over and over.
  function runTicker(node) {
    var box = node.querySelector('.ticker');
    if (!box) return;
    var track = box.querySelector('.track');
    if (track._run) track._run.cancel();
    var from = box.clientWidth;
    var to = -track.scrollWidth;
    var ms = ((from - to) / box._speed) * 1000;
    track._run = track.animate([{ transform: 'translateX(' + from + 'px)' }, { transform: 'translateX(' + to + 'px)' }], {
      duration: Math.max(ms, 1),
      iterations: Infinity,
    });
  }

  function podium(rows, look, isNew, highlightFirst) {
    var box = el('div', 'podium');
    var steps = el('div', 'steps');
    [1, 0, 2].forEach(function (n) {
      var r = rows[n];
      if (!r) return;
      var step = el('div', 'step place-' + (n + 1));
      if (n === 0 && highlightFirst) step.classList.add('highlight');
      step.appendChild(el('div', 'name', r.name));
      if (look.showAmounts !== false) step.appendChild(el('div', 'amount', r.amount));
      step.appendChild(el('div', 'block', String(r.place || n + 1)));
      steps.appendChild(step);
    });
    box.appendChild(steps);
    if (rows.length > 3) box.appendChild(list(rows.slice(3), isNew, false)).classList.add('small');
    return box;
  }

  // ---- fitting ----

  function overflows(node) {
    var d = doc && doc.design;
    if (node.scrollHeight > node.clientHeight + 1) return true;
    return d !== 'line' && d !== 'ticker' && node.scrollWidth > node.clientWidth + 1;
  }

  function fit(node) {
    if (!node) return;
    var base = Math.max(1, number(lookOf().fontSize, 28));
    node.style.fontSize = base + 'px';
    for (var f = 0.94; overflows(node) && f >= 0.4 - 1e-9; f -= 0.06) {
      node.style.fontSize = Math.round(base * f) + 'px';
    }
    node.querySelectorAll('.step .name').forEach(function (name) {
      name.style.fontSize = '';
      var need = name.scrollWidth;
      var room = name.clientWidth;
      if (need <= room || need === 0) return;
      var ratio = Math.max(0.55, Math.floor((room / need) * 50) / 50);
      name.style.fontSize = ratio + 'em';
      name.classList.add('cut'); // what still does not fit ends in "…"
    });
    runTicker(node);
  }

  window.addEventListener('resize', function () {
    fit(shown);
  });

  // ---- slides and the carousel ----

  function show(animated) {
    var slides = doc.slides;
    var s = slides[index];
    var node = draw(s, index);
    var old = shown;
    stage.appendChild(node);
    shown = node;
    fit(node);
    if (!old) return;
    if (animated && lookOf().animate !== false) {
      node.classList.add('in');
      old.classList.add('out');
      setTimeout(function () {
        if (old.parentNode) old.parentNode.removeChild(old);
      }, 520);
    } else {
      old.parentNode && old.parentNode.removeChild(old);
    }
  }

  function restartTimer() {
    if (timer) clearInterval(timer);
    timer = null;
    if (!doc || doc.slides.length < 2) return;
    var sec = Math.max(2, number(doc.slideSec, 8));
    timer = setInterval(function () {
      if (!doc || doc.slides.length < 2) return;
      index = (index + 1) % doc.slides.length;
      show(true);
    }, sec * 1000);
  }

  // ---- start ----

  window.connectOverlay(
    function (name, data) {
      if (name === 'donate:stats') return loadSoon();
      if (name === 'donate:stats-config') {
        var id = data && data.id != null ? String(data.id) : '';
        if (id !== '' && id !== widgetId) return;
        doc = null; // start again from the first slide
        loadSoon();
      }
    },
    { onOpen: loadSoon }
  );
  load();
  setInterval(load, RELOAD_EVERY);

  window.QelmDonateStats = {
    // For tests and the preview: the shown slide's position.
    slideIndex: function () {
      return index;
    },
  };
})();
