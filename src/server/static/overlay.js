// The page client every overlay page loads first: user fonts, the preview
// volume inside the desktop window, fitting the page to its OBS source, and
// the WebSocket to the local server with reconnects.
(function () {
  'use strict';

  var FONTS_HREF = '/overlay/fonts/fonts.css';

  function linkFonts() {
    if (document.getElementById('qelm-fonts')) return;
    var link = document.createElement('link');
    link.id = 'qelm-fonts';
    link.rel = 'stylesheet';
    link.href = FONTS_HREF;
    (document.head || document.documentElement).appendChild(link);
  }

  window.reloadOverlayFonts = function () {
    linkFonts();
    document.getElementById('qelm-fonts').href = FONTS_HREF + '?_t=' + Date.now();
  };

  linkFonts();

  // Preview volume: only inside a frame of the desktop window, which adds
  // qelmVolume to the address; OBS sources never carry it.
  (function previewVolume() {
    var framed;
    try {
      framed = window.self !== window.top;
    } catch (e) {
      framed = true;
    }
    var params = new URLSearchParams(location.search);
    if (!framed || !params.has('qelmVolume')) return;

    function clamp(v) {
      var n = Number(v);
      if (v === null || v === '' || !isFinite(n)) return 1;
      return Math.min(1, Math.max(0, n));
    }
    var level = clamp(params.get('qelmVolume'));
    var wanted = new WeakMap();
    var known = new Set();
    var gains = [];
    var volume = Object.getOwnPropertyDescriptor(HTMLMediaElement.prototype, 'volume');

    function remember(el) {
      if (!wanted.has(el)) wanted.set(el, volume.get.call(el));
      known.add(el);
    }
    function apply(el) {
      remember(el);
      volume.set.call(el, wanted.get(el) * level);
    }

    Object.defineProperty(HTMLMediaElement.prototype, 'volume', {
      configurable: true,
      enumerable: volume.enumerable,
      get: function () {
        return wanted.has(this) ? wanted.get(this) : volume.get.call(this);
      },
      set: function (v) {
        var n = Math.min(1, Math.max(0, Number(v) || 0));
        wanted.set(this, n);
        known.add(this);
        volume.set.call(this, n * level);
      },
    });
    var play = HTMLMediaElement.prototype.play;
    HTMLMediaElement.prototype.play = function () {
      apply(this);
      return play.apply(this, arguments);
    };
    document.addEventListener(
      'play',
      function (e) {
        if (e.target instanceof HTMLMediaElement) apply(e.target);
      },
      true
    );

    var Base = window.BaseAudioContext || window.AudioContext;
    var dest = Base && Object.getOwnPropertyDescriptor(Base.prototype, 'destination');
    if (dest) {
      var gainOf = new WeakMap();
      Object.defineProperty(Base.prototype, 'destination', {
        configurable: true,
        get: function () {
          var g = gainOf.get(this);
          if (!g) {
            var real = dest.get.call(this);
            g = this.createGain();
            g.gain.value = level;
            g.connect(real);
            gainOf.set(this, g);
            gains.push(g);
          }
          return g;
        },
      });
    }

    window.addEventListener('message', function (e) {
      if (e.source !== window.parent) return;
      var d = e.data;
      if (!d || typeof d !== 'object' || d.type !== 'qelm-preview-volume') return;
      level = clamp(d.volume);
      known.forEach(function (el) {
        volume.set.call(el, (wanted.has(el) ? wanted.get(el) : 1) * level);
      });
      gains.forEach(function (g) {
        g.gain.value = level;
      });
      var p = new URLSearchParams(location.search);
      p.set('qelmVolume', String(level));
      history.replaceState(history.state, '', location.pathname + '?' + p.toString() + location.hash);
    });
  })();

  // Size fitting.
  var design = { w: 0, h: 0 };

  function fit() {
    var style = document.documentElement.style;
    var w = window.innerWidth;
    var h = window.innerHeight;
    var body = document.body;
    var scaled = !!body && body.getAttribute('data-fit') === 'scale';
    function setVars(width, height) {
      if (width > 0) style.setProperty('--overlay-width', width + 'px');
      if (height > 0) style.setProperty('--overlay-height', height + 'px');
    }
    if (!w || !h || (scaled && !(design.w > 0 && design.h > 0))) {
      setVars(design.w, design.h);
      return;
    }
    if (!scaled) {
      setVars(w, h);
      return;
    }
    setVars(design.w, design.h);
    var stage = document.getElementById('stage');
    if (!stage) return;
    var s = Math.min(w / design.w, h / design.h);
    stage.style.transformOrigin = '0 0';
    if (Math.abs(s - 1) < 0.001) {
      stage.style.transform = '';
      return;
    }
    var dx = (w - design.w * s) / 2;
    var dy = (h - design.h * s) / 2;
    stage.style.transform = 'translate(' + dx + 'px, ' + dy + 'px) scale(' + s + ')';
  }

  window.applyOverlaySize = function (width, height) {
    width = Number(width);
    height = Number(height);
    if (width > 0) design.w = width;
    if (height > 0) design.h = height;
    fit();
  };
  window.fitOverlayToSource = fit;
  window.addEventListener('resize', fit);

  // The WebSocket.
  var KINDS = [
    ['/overlay/gacha', 'gacha'],
    ['/overlay/viewers', 'viewers'],
    ['/overlay/chat', 'chat'],
    ['/overlay/donate', 'donate'],
    ['/overlay/tts', 'tts'],
    ['/overlay/counter', 'counter'],
    ['/overlay/credits', 'credits'],
    ['/overlay/achievements', 'achievements'],
    ['/overlay/dade', 'dade'],
    ['/overlay/zareriva', 'zareriva'],
  ];

  function pageKind() {
    var path = location.pathname;
    for (var i = 0; i < KINDS.length; i++) {
      if (path.indexOf(KINDS[i][0]) === 0) return KINDS[i][1];
    }
    return '';
  }

  window.connectOverlay = function (onEvent, options) {
    options = options || {};
    var kind = pageKind();
    var ws = null;
    var retry = null;
    var reloadWait = null;

    function address() {
      return (
        (location.protocol === 'https:' ? 'wss://' : 'ws://') +
        location.host +
        '/ws' +
        (kind ? '?overlay=' + encodeURIComponent(kind) : '')
      );
    }

    function reconnectLater() {
      if (retry) clearTimeout(retry);
      retry = setTimeout(function () {
        retry = null;
        open();
      }, 2000);
    }

    function reloadNow() {
      var u = new URL(location.href);
      u.searchParams.set('_t', String(Date.now()));
      location.replace(u.toString());
    }

    function scheduleReload(data) {
      var target = data && data.overlay != null ? String(data.overlay) : '';
      if (target !== '' && target !== '*' && kind && target !== kind) return;
      if (reloadWait) clearTimeout(reloadWait);
      reloadWait = setTimeout(function () {
        reloadWait = null;
        var g = window.GachaOverlay;
        var busy = g && (typeof g.busy === 'function' ? g.busy() : g.busy);
        if (busy && typeof g.onIdle === 'function') {
          g.onIdle(reloadNow);
          return;
        }
        reloadNow();
      }, 400);
    }

    function open() {
      var sock;
      try {
        sock = new WebSocket(address());
      } catch (e) {
        reconnectLater();
        return;
      }
      ws = sock;
      sock.onopen = function () {
        if (typeof options.onOpen === 'function') {
          try {
            options.onOpen();
          } catch (e) {
            console.warn('overlay: onOpen failed', e);
          }
        }
      };
      sock.onmessage = function (ev) {
        try {
          var msg = JSON.parse(ev.data);
          var name = msg && msg.event;
          if (name === 'overlay:reload') return scheduleReload(msg.data);
          if (name === 'overlay:fonts') return window.reloadOverlayFonts();
          if (typeof onEvent === 'function') onEvent(name, msg.data);
        } catch (e) {
          console.warn('overlay: message dropped', e);
        }
      };
      sock.onerror = function () {
        try {
          sock.close();
        } catch (e) {
          /* closing leads to the reconnect */
        }
      };
      sock.onclose = function () {
        if (ws === sock) ws = null;
        reconnectLater();
      };
    }

    open();

    return {
      send: function (event, data) {
        if (!ws || ws.readyState !== WebSocket.OPEN) return false;
        try {
          ws.send(JSON.stringify({ event: event, data: data === undefined ? null : data }));
          return true;
        } catch (e) {
          return false;
        }
      },
    };
  };
})();
