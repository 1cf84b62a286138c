// The achievements popup page: one card at a time from a queue of
// "achievement:show" events, drawn in units of a 520 × 140 card, with a
// chime made here. Every text of a popup is put in as text, never as markup:
// viewer names and the streamer's own texts reach this page.
(function () {
  'use strict';

  var CARD_W = 520;
  var CARD_H = 140;
  var MAX_WAITING = 50;
  var SLIDE_MS = 450;
  var LEAVE_MS = 500;
  var BAND_AFTER_MS = 350;
  var TIER_LABELS = { bronze: 'Бронза', silver: 'Серебро', gold: 'Золото' };
  var DEFAULT_FONT = '"Segoe UI", Arial, sans-serif';

  var params = new URLSearchParams(location.search);
  var demo = params.get('demo') === '1';
  var sampleID = params.get('sample') || '';
  var stage = document.getElementById('stage');
  var reduced = window.matchMedia ? window.matchMedia('(prefers-reduced-motion: reduce)') : { matches: false };

  var settings = null; // the last settings that loaded
  var queue = [];
  var current = null; // the popup on screen
  var connected = false;
  var received = 0; // "achievement:show" events taken in, shown or not

  function resize() {
    var w = window.innerWidth || CARD_W;
    var h = window.innerHeight || CARD_H;
    var u = Math.min(w / CARD_W, h / CARD_H);
    document.documentElement.style.setProperty('--u', u + 'px');
  }
  window.addEventListener('resize', resize);
  resize();

  function quoted(family) {
    return '"' + String(family).replace(/["\\]/g, '') + '"';
  }

  function applyLook(look) {
    look = look || {};
    var root = document.documentElement.style;
    var vars = {
      '--bg': look.background,
      '--text': look.textColor,
      '--muted': look.mutedColor,
      '--plain': look.plainColor,
      '--bronze': look.bronzeColor,
      '--silver': look.silverColor,
      '--gold': look.goldColor,
    };
    Object.keys(vars).forEach(function (k) {
      if (vars[k]) root.setProperty(k, vars[k]);
    });
    root.setProperty('--font', look.fontFamily ? quoted(look.fontFamily) + ', ' + DEFAULT_FONT : DEFAULT_FONT);
    stage.setAttribute('data-position', look.position || 'bottom-right');
  }

  function configURL() {
    var u = '/overlay/achievements/config';
    if (sampleID) u += '?sample=' + encodeURIComponent(sampleID);
    return u;
  }

  function loadSettings() {
    return fetch(configURL(), { cache: 'no-store' }).then(function (r) {
      if (!r.ok) throw new Error('HTTP ' + r.status);
      return r.json();
    }).then(function (cfg) {
      settings = cfg || {};
      applyLook(settings.look);
      return settings;
    });
  }

  // ---- sound ----

  function chime(look) {
    if (!look || !look.sound) return;
    var Ctx = window.AudioContext || window.webkitAudioContext;
    if (!Ctx) return;
    try {
      var ctx = new Ctx();
      var v = (look.volume == null ? 60 : Number(look.volume)) / 100;
      var t0 = ctx.currentTime + 0.02;
      var gain = ctx.createGain();
      gain.gain.setValueAtTime(0.0001, t0);
      gain.gain.exponentialRampToValueAtTime(Math.max(0.0002, 0.35 * v), t0 + 0.03);
      gain.gain.exponentialRampToValueAtTime(0.0001, t0 + 1.1);
      gain.connect(ctx.destination);
      [659.25, 987.77, 1318.5].forEach(function (freq, i) {
        var osc = ctx.createOscillator();
        osc.type = 'sine';
        osc.frequency.value = freq;
        osc.connect(gain);
        osc.start(t0 + i * 0.09);
        osc.stop(t0 + 1.2);
      });
      setTimeout(function () {
        ctx.close().catch(function () {});
      }, 1500);
    } catch (e) {
      // A page that cannot make sound shows the card silently.
    }
  }

  // ---- the card ----

  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text != null) e.textContent = String(text);
    return e;
  }

  function rarityText(p, look) {
    if (!look.showRarity || p.streamer || !(Number(p.rarity) > 0)) return '';
    return ' · есть у ' + String(p.rarity).replace('.', ',') + '% зрителей';
  }

  function buildCard(p, look) {
    var tier = TIER_LABELS[p.tier] ? p.tier : '';
    var card = el('div', 'card' + (tier ? ' tier-' + tier : ''));
    card.appendChild(el('div', 'wash'));
    card.appendChild(el('div', 'ring'));

    var icon = el('div', 'icon');
    if (p.iconUrl) {
      var img = document.createElement('img');
      img.alt = '';
      img.src = p.iconUrl;
      icon.appendChild(img);
    } else {
      icon.textContent = p.icon || '🏆';
    }
    card.appendChild(icon);

    var text = el('div', 'text');
    var head = el('div', 'head');
    head.appendChild(el('span', 'title', look.title || 'Достижение получено'));
    if (tier) head.appendChild(el('span', 'tier', TIER_LABELS[tier]));
    text.appendChild(head);
    text.appendChild(el('div', 'name', p.name));
    if (look.showDescription && p.description) text.appendChild(el('div', 'desc', p.description));
    var holder = el('div', 'holder');
    holder.appendChild(el('span', 'user', p.user || ''));
    var rarity = rarityText(p, look);
    if (rarity) holder.appendChild(el('span', 'rarity', rarity));
    text.appendChild(holder);
    card.appendChild(text);

    var band = el('div', 'band');
    card.appendChild(band);
    return { card: card, band: band };
  }

  function show(p) {
    var look = (settings && settings.look) || {};
    var built = buildCard(p, look);
    current = p;
    stage.appendChild(built.card);
    chime(look);
    requestAnimationFrame(function () {
      requestAnimationFrame(function () {
        built.card.classList.add('in');
      });
    });
    if (!reduced.matches) {
      setTimeout(function () {
        built.band.classList.add('sweep');
      }, BAND_AFTER_MS);
    }
    var d = Number(look.durationSec) || 6;
    setTimeout(function () {
      built.card.classList.remove('in');
      setTimeout(function () {
        built.card.remove();
        current = null;
        next();
      }, reduced.matches ? 1 : LEAVE_MS);
    }, Math.max(2, d) * 1000);
  }

  function next() {
    if (!settings || current || queue.length === 0) return;
    show(queue.shift());
  }

  function enqueue(p) {
    if (demo || !p || !p.name) return;
    if (queue.length > MAX_WAITING) queue.shift();
    queue.push(p);
    next();
  }

  function onEvent(name, data) {
    if (name === 'achievement:show') {
      received++;
      return enqueue(data);
    }
    if (name === 'achievement:config') {
      // Waiting popups start with the next one that arrives.
      loadSettings().catch(function (e) {
        console.warn('achievements: settings', e);
      });
    }
  }

  loadSettings().then(function (cfg) {
    if (demo && cfg.sample) {
      current = null;
      queue = [];
      show(cfg.sample);
      return;
    }
    next();
  }).catch(function (e) {
    console.warn('achievements: settings', e);
  });

  if (typeof window.connectOverlay === 'function') {
    window.connectOverlay(onEvent, {
      onOpen: function () {
        connected = true;
      },
    });
  }

  // What a browser source shows, for whoever watches the page from outside.
  window.AchievementsOverlay = {
    connected: function () {
      return connected;
    },
    received: function () {
      return received;
    },
    showing: function () {
      return current ? current.name : '';
    },
    waiting: function () {
      return queue.map(function (p) {
        return p.name;
      });
    },
  };
})();
