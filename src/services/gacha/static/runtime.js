// The gacha overlay page's runtime: the queue of pull presentations, the
// link to the server, typography, motions and the helpers styles use.
// Inside OBS (window.obsstudio) a stored presentation is reported with
// "gacha:played" only after it played while the source stayed visible, and
// reported again until the server acknowledges it.
(function () {
  'use strict';

  var GAP_MS = 280;
  var SYNC_MS = 5000;
  var ACKED_LIMIT = 2048;
  var DEFAULT_FONT = '"Segoe UI", system-ui, sans-serif';
  var STACKS = [
    DEFAULT_FONT,
    'Arial, Helvetica, sans-serif',
    'Tahoma, Geneva, sans-serif',
    'Verdana, Geneva, sans-serif',
    '"Trebuchet MS", sans-serif',
    'Georgia, serif',
    '"Times New Roman", Times, serif',
    'Impact, Haettenschweiler, sans-serif',
    '"Comic Sans MS", cursive, sans-serif',
    '"Courier New", Courier, monospace',
    'system-ui, sans-serif',
  ];

  var styles = {};
  var queue = [];
  var playing = false;
  var gapTimer = null;
  var started = false;
  var stage = null;
  var filterStyle = '';
  var states = {}; // animationId -> "queued" | "done"
  var awaitingAck = {};
  var acked = [];
  var pendingTypography = null;
  var idleWaiters = [];
  var listeners = [];
  var visibleDuringPlay = false;
  var conn = null;

  function insideOBS() {
    return typeof window.obsstudio !== 'undefined' && window.obsstudio !== null;
  }
  function hidden() {
    return document.visibilityState === 'hidden';
  }

  function escapeHtml(s) {
    return String(s === undefined || s === null ? '' : s)
      .replace(/&/g, '&amp;')
      .replace(/</g, '&lt;')
      .replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;');
  }

  function assetURL(path) {
    var p = String(path || '');
    if (!p) return '';
    if (/^https?:\/\//i.test(p) || p.charAt(0) === '/') return p;
    p = p.replace(/^\/+/, '');
    var name = p.slice(p.lastIndexOf('/') + 1);
    var dot = name.lastIndexOf('.');
    if (dot > 0) name = name.slice(0, dot);
    return '/media/' + p + '?v=' + encodeURIComponent(name);
  }

  function textVisible(typo, key) {
    return !(typo && typo[key] && typo[key].visible === false);
  }

  function wrapText(cls, html, visible) {
    if (!visible || !html) return '';
    return '<div class="' + cls + '">' + html + '</div>';
  }

  function captionHTML(typo, title, sub) {
    var inner = wrapText('name', title, textVisible(typo, 'title')) + wrapText('sub', sub, textVisible(typo, 'sub'));
    return inner ? '<div class="meta">' + inner + '</div>' : '';
  }

  function onceStyle(id, css) {
    if (document.getElementById(id)) return;
    var el = document.createElement('style');
    el.id = id;
    el.textContent = css;
    (document.head || document.documentElement).appendChild(el);
  }

  var FLAGS_CSS =
    '.gacha-dup{filter:saturate(0.45)}' +
    '.gacha-stamp{position:absolute;left:50%;top:50%;transform:translate(-50%,-50%) rotate(-18deg);z-index:5;' +
    'font-size:13px;font-weight:800;color:#ffd0d0;letter-spacing:.14em;text-shadow:0 1px 3px #000;padding:5px 10px;' +
    'border:2px solid rgba(255,120,120,.95);border-radius:6px;background:rgba(24,8,8,.78);white-space:nowrap;' +
    'pointer-events:none}' +
    '.gacha-complete{position:absolute;left:50%;bottom:100%;margin-bottom:10px;transform:translateX(-50%);' +
    'text-align:center;font-size:18px;font-weight:800;line-height:1.25;color:#ffd24a;' +
    'text-shadow:0 0 16px rgba(255,210,74,.45),0 2px 6px #000;width:max-content;max-width:320px;' +
    'padding:0 8px;box-sizing:border-box;pointer-events:none}';

  function positioned(el) {
    if (getComputedStyle(el).position === 'static') el.style.position = 'relative';
  }

  function attachFlags(host, data, options) {
    onceStyle('gacha-flags', FLAGS_CSS);
    data = data || {};
    var stampHost = (options && options.stampHost) || host;
    if (!data.isNew && stampHost && !stampHost.querySelector(':scope > .gacha-stamp')) {
      positioned(stampHost);
      stampHost.classList.add('gacha-dup');
      var stamp = document.createElement('div');
      stamp.className = 'gacha-stamp';
      stamp.textContent = 'ПОВТОР';
      stampHost.appendChild(stamp);
    }
    if (data.collectionComplete && host && !host.querySelector(':scope > .gacha-complete')) {
      positioned(host);
      var banner = document.createElement('div');
      banner.className = 'gacha-complete';
      banner.textContent = data.completeText || 'Коллекция собрана!';
      host.appendChild(banner);
    }
  }

  function holdMs(data, ms) {
    return ms + (data && data.collectionComplete ? 1500 : 0);
  }

  function wait(ms) {
    return new Promise(function (done) {
      setTimeout(done, ms);
    });
  }

  function readyImages(el, limit) {
    limit = limit === undefined ? 800 : limit;
    var imgs = el ? Array.prototype.slice.call(el.querySelectorAll('img')) : [];
    return Promise.all(
      imgs
        .filter(function (img) {
          return !!img.getAttribute('src');
        })
        .map(function (img) {
          var ready = new Promise(function (done) {
            function decoded() {
              if (typeof img.decode === 'function') img.decode().then(done, done);
              else done();
            }
            if (img.complete) {
              if (img.naturalWidth > 0) decoded();
              else done();
              return;
            }
            img.addEventListener('load', decoded, { once: true });
            img.addEventListener('error', done, { once: true });
          });
          return Promise.race([ready, wait(limit)]);
        })
    );
  }

  var MOTION_CSS =
    '.gacha-motion{will-change:opacity,transform}' +
    '.gacha-enter-fade{opacity:0;transition:opacity .35s ease}' +
    '.gacha-enter-slide{opacity:0;transform:translateY(28px);transition:opacity .4s ease,transform .45s cubic-bezier(.2,.9,.2,1)}' +
    '.gacha-enter-zoom{opacity:0;transform:scale(.55);transition:opacity .35s ease,transform .4s cubic-bezier(.2,.9,.2,1)}' +
    '.gacha-enter-bounce{opacity:0;transform:translateY(48px) scale(.86);transition:opacity .2s ease,transform .55s cubic-bezier(.2,1.4,.3,1)}' +
    '.gacha-motion.gacha-in{opacity:1;transform:none}' +
    '.gacha-motion.gacha-exit-fade{opacity:0;transition:opacity .36s ease}' +
    '.gacha-motion.gacha-exit-slide{opacity:0;transform:translateY(-36px);transition:opacity .36s ease,transform .4s ease}' +
    '.gacha-motion.gacha-exit-shrink{opacity:0;transform:scale(.2);transition:opacity .42s ease,transform .42s cubic-bezier(.4,0,.2,1)}';
  var ENTER_MS = { fade: 380, slide: 420, zoom: 420, bounce: 560 };
  var EXIT_MS = { fade: 370, slide: 370, shrink: 430 };

  var motion = {
    in: function (el, kind) {
      onceStyle('gacha-motion', MOTION_CSS);
      kind = kind || 'fade';
      if (!el) return Promise.resolve();
      el.classList.add('gacha-motion', 'gacha-enter-' + kind);
      void el.offsetWidth;
      el.classList.add('gacha-in');
      return wait(ENTER_MS[kind] || 380);
    },
    out: function (el, kind) {
      onceStyle('gacha-motion', MOTION_CSS);
      kind = kind || 'fade';
      if (!el) return Promise.resolve();
      el.classList.add('gacha-motion');
      el.classList.remove('gacha-in');
      el.classList.add('gacha-exit-' + kind);
      return wait(EXIT_MS[kind] || 370);
    },
  };

  // ---- typography ----

  function validColor(c, fallback) {
    var s = String(c || '').trim();
    return /^#[0-9a-fA-F]{6}$/.test(s) ? s.toLowerCase() : fallback;
  }
  function validFont(f) {
    var s = String(f || '').trim();
    if (STACKS.indexOf(s) >= 0) return s;
    var m = /^"([^"\\;{}<>]{1,60})", (.*)$/.exec(s);
    if (m && m[2] === DEFAULT_FONT) return s;
    return DEFAULT_FONT;
  }
  function validSize(v, def, lo, hi) {
    var n = Math.round(Number(v));
    if (!isFinite(n) || n === 0) n = def;
    return Math.min(hi, Math.max(lo, n));
  }

  function applyTypography(typo, target, rarityColor) {
    var el = target || document.documentElement;
    typo = typo && typeof typo === 'object' ? typo : {};
    var t = typo.title && typeof typo.title === 'object' ? typo.title : {};
    var s = typo.sub && typeof typo.sub === 'object' ? typo.sub : {};
    var titleFont = validFont(t.fontFamily);
    var subFont = validFont(s.fontFamily);
    var titleColor;
    if (t.colorMode === 'custom') titleColor = t.color;
    else titleColor = rarityColor || t.color;
    titleColor = validColor(titleColor, '#ffffff');
    var subColor = validColor(s.color, '#ffffff');
    function shadow(g) {
      return g.shadow === false ? 'none' : '0 1px 4px ' + validColor(g.shadowColor, '#000000');
    }
    var st = el.style;
    st.setProperty('--gacha-title-font', titleFont);
    st.setProperty('--gacha-sub-font', subFont);
    st.setProperty('--gacha-title-size', validSize(t.size, 22, 12, 48) + 'px');
    st.setProperty('--gacha-sub-size', validSize(s.size, 13, 10, 28) + 'px');
    st.setProperty('--gacha-title-color', titleColor);
    st.setProperty('--gacha-sub-color', subColor);
    st.setProperty('--gacha-title-shadow', shadow(t));
    st.setProperty('--gacha-sub-shadow', shadow(s));
    st.setProperty('--gacha-font', titleFont);
    st.setProperty('--gacha-color', subColor);
  }

  // ---- the queue ----

  function busy() {
    return playing || queue.length > 0;
  }

  function onIdle(fn) {
    if (typeof fn !== 'function') return;
    if (!busy()) fn();
    else idleWaiters.push(fn);
  }

  function forget(id) {
    if (id) delete states[id];
  }

  function receiveSpin(data) {
    if (!data || typeof data !== 'object' || !data.item) return;
    if (filterStyle && data.style && data.style !== filterStyle) return;
    var id = data.animationId;
    if (id && (states[id] === 'queued' || states[id] === 'done')) return;
    if (id) states[id] = 'queued';
    queue.push(data);
    playNext();
  }

  function styleFor(id) {
    var s = styles[id] || styles.items || styles.cards;
    return s && typeof s.play === 'function' ? s : null;
  }

  function playNext() {
    if (playing || gapTimer || !started) return;
    if (insideOBS() && hidden()) return;
    while (queue.length) {
      var data = queue.shift();
      var styleID = data.style || 'items';
      if (filterStyle && styleID !== filterStyle) {
        forget(data.animationId);
        continue;
      }
      var style = styleFor(styleID);
      if (!style) {
        forget(data.animationId);
        continue;
      }
      present(style, styleID, data);
      return;
    }
    settle();
  }

  function present(style, styleID, data) {
    playing = true;
    visibleDuringPlay = insideOBS() && !hidden();
    stage.innerHTML = '';
    if (typeof window.applyOverlaySize === 'function') window.applyOverlaySize(data.width, data.height);
    applyTypography(data.overlay, stage, data.rarityColor);
    var run;
    try {
      run = Promise.resolve(style.play(stage, { data: data, assetURL: assetURL, escapeHtml: escapeHtml }));
    } catch (e) {
      run = Promise.reject(e);
    }
    run.then(
      function () {
        var completed = visibleDuringPlay && insideOBS() && !hidden();
        var id = data.animationId;
        if (completed && id) {
          states[id] = 'done';
          awaitingAck[id] = true;
          send('gacha:played', { animationId: id });
        } else forget(id);
        finish();
      },
      function (err) {
        console.warn('gacha style failed', {
          userId: data.userId,
          collection: data.collection,
          item: data.item && data.item.id,
          style: styleID,
          error: String(err && err.message ? err.message : err),
        });
        stage.innerHTML = '';
        forget(data.animationId);
        finish();
      }
    );
  }

  function finish() {
    playing = false;
    gapTimer = setTimeout(function () {
      gapTimer = null;
      playNext();
    }, GAP_MS);
    if (!queue.length) settle();
  }

  function settle() {
    if (busy()) return;
    if (pendingTypography) {
      var t = pendingTypography;
      pendingTypography = null;
      try {
        applyTypography(t);
      } catch (e) {
        console.warn('gacha overlay settings failed', e);
      }
    }
    var waiters = idleWaiters;
    idleWaiters = [];
    waiters.forEach(function (fn) {
      try {
        fn();
      } catch (e) {
        console.warn('gacha idle', e);
      }
    });
  }

  // ---- the link ----

  function send(event, data) {
    if (!insideOBS() || !conn || typeof conn.send !== 'function') return false;
    return conn.send(event, data);
  }

  function syncPlayback() {
    if (!insideOBS() || !conn) return;
    Object.keys(awaitingAck).forEach(function (id) {
      send('gacha:played', { animationId: id });
    });
    send('gacha:pending', { style: filterStyle });
  }

  function acknowledge(id) {
    delete awaitingAck[id];
    acked.push(id);
    while (acked.length > ACKED_LIMIT) forget(acked.shift());
  }

  function dispatch(event, data) {
    if (event === 'gacha:pending') {
      if (insideOBS() && Array.isArray(data)) data.forEach(receiveSpin);
      return;
    }
    if (event === 'gacha:ack' && data && awaitingAck[data.animationId]) {
      acknowledge(data.animationId);
      return;
    }
    listeners.forEach(function (fn) {
      try {
        fn(event, data);
      } catch (e) {
        console.warn('gacha overlay listener', e);
      }
    });
    if (event === 'gacha:overlay') {
      if (playing) pendingTypography = data;
      else {
        pendingTypography = null;
        applyTypography(data);
      }
    } else if (event === 'gacha:result') {
      receiveSpin(data);
    }
  }

  function onVisibility() {
    if (hidden()) {
      visibleDuringPlay = false;
      return;
    }
    playNext();
    syncPlayback();
  }

  function start(el, options) {
    if (started) return;
    stage = el || document.getElementById('stage');
    filterStyle = (options && options.style) || '';
    started = true;
    document.addEventListener('visibilitychange', onVisibility);
    fetch('/overlay/gacha/config', { cache: 'no-store' })
      .then(function (r) {
        return r.json();
      })
      .then(
        function (cfg) {
          applyTypography(cfg);
          if (cfg && typeof window.applyOverlaySize === 'function') window.applyOverlaySize(cfg.width, cfg.height);
        },
        function () {
          applyTypography({});
        }
      );
    if (typeof window.connectOverlay === 'function') {
      conn = window.connectOverlay(dispatch, { onOpen: syncPlayback });
      if (insideOBS()) {
        syncPlayback();
        setInterval(syncPlayback, SYNC_MS);
      }
    }
    playNext();
  }

  window.GachaOverlay = {
    registerStyle: function (style) {
      if (style && style.id) styles[style.id] = style;
    },
    onEvent: function (fn) {
      if (typeof fn === 'function') listeners.push(fn);
    },
    assetURL: assetURL,
    escapeHtml: escapeHtml,
    textVisible: textVisible,
    wrapText: wrapText,
    captionHTML: captionHTML,
    attachFlags: attachFlags,
    holdMs: holdMs,
    wait: wait,
    readyImages: readyImages,
    busy: busy,
    onIdle: onIdle,
    motion: motion,
    applyTypography: applyTypography,
    start: start,
  };
})();
