// The credits page in OBS: rolls or pages the credits over a background
// with music when the service sends "credits:play", when OBS makes its
// source or its scene visible, or when opened with "?autoplay=1". Names
// come from viewers and donors, so they only ever go in as text.
(function () {
  'use strict';

  var CONFIG_URL = '/overlay/credits/config';
  var stage = document.getElementById('stage');
  var viewport = document.getElementById('viewport');
  var roll = document.getElementById('roll');
  var bgImage = document.getElementById('bg-image');
  var bgVideo = document.getElementById('bg-video');
  var dim = document.getElementById('dim');
  var music = document.getElementById('music');

  var config = null;
  var loading = null;
  var playing = false;
  var current = null; // the credits on screen
  var anim = null;
  var timers = [];
  var fadeTimer = null;
  var plays = 0;

  function setState(s) {
    document.body.dataset.state = s;
  }
  setState('idle');

  function later(fn, ms) {
    var t = setTimeout(function () {
      timers = timers.filter(function (x) {
        return x !== t;
      });
      fn();
    }, ms);
    timers.push(t);
    return t;
  }
  function clearTimers() {
    timers.forEach(clearTimeout);
    timers = [];
  }

  function num(v, fallback) {
    var n = Number(v);
    return v === undefined || v === null || v === '' || !isFinite(n) ? fallback : n;
  }

  function applyLook() {
    var look = (config && config.look) || {};
    var s = document.documentElement.style;
    if (look.textColor) s.setProperty('--text', look.textColor);
    if (look.titleColor) s.setProperty('--title', look.titleColor);
    if (look.accentColor) s.setProperty('--accent', look.accentColor);
    var base = Math.max(8, Math.round((num(look.fontSize, 40) * window.innerHeight) / 1080));
    s.setProperty('--base', base + 'px');
    dim.style.opacity = String(num(look.dim, 0) / 100);
    s.setProperty('--cols', String(num(look.columns, 0) > 0 ? look.columns : 2));
    var fallback = '"Segoe UI", Arial, sans-serif';
    s.setProperty('--font', look.fontFamily ? '"' + look.fontFamily + '", ' + fallback : fallback);
    stage.classList.toggle('pages', look.style === 'pages');

    var bgUrl = (config && config.backgroundUrl) || '';
    var video = look.backgroundKind === 'video' && bgUrl !== '';
    setSource(bgVideo, video ? bgUrl : '');
    setSource(bgImage, !video ? bgUrl : '');
    bgVideo.hidden = !video;
    bgImage.hidden = video || bgUrl === '';
    setSource(music, (config && config.musicUrl) || '');
    music.volume = Math.min(1, Math.max(0, num(look.volume, 60) / 100));
  }

  // A source is set only when it changed: setting it again restarts it.
  function setSource(el, url) {
    var now = el.getAttribute('src') || '';
    if (now === url) return;
    if (url) el.setAttribute('src', url);
    else el.removeAttribute('src');
  }

  function loadConfig() {
    if (loading) return loading;
    loading = fetch(CONFIG_URL, { cache: 'no-store' })
      .then(function (r) {
        if (!r.ok) throw new Error('HTTP ' + r.status);
        return r.json();
      })
      .then(function (c) {
        config = c;
        applyLook();
        return c;
      })
      .catch(function (e) {
        console.warn('credits: configuration not loaded', e);
        return null;
      })
      .finally(function () {
        loading = null;
      });
    return loading;
  }

  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function blocks(credits) {
    var out = [];
    if (credits.startTitle) {
      var open = el('div', 'block');
      open.appendChild(el('div', 'big', credits.startTitle));
      out.push(open);
    }
    (credits.sections || []).forEach(function (sec) {
      var b = el('div', 'block');
      b.dataset.kind = sec.kind || '';
      b.appendChild(el('div', 'block-title', String(sec.title || '').toUpperCase()));
      var items = (sec.items || []).filter(function (i) {
        return !i.hidden;
      });
      var grid = el('div', items.length < 3 ? 'names single' : 'names');
      items.forEach(function (i) {
        var it = el('div', 'item');
        it.appendChild(el('div', 'name', String(i.name || '')));
        if (i.note) it.appendChild(el('div', 'note', String(i.note)));
        grid.appendChild(it);
      });
      b.appendChild(grid);
      if (sec.more > 0) b.appendChild(el('div', 'more', 'и ещё ' + sec.more));
      out.push(b);
    });
    if (credits.endTitle || credits.endText) {
      var close = el('div', 'block');
      if (credits.endTitle) close.appendChild(el('div', 'big', credits.endTitle));
      if (credits.endText) close.appendChild(el('div', 'end-text', credits.endText));
      out.push(close);
    }
    return out;
  }

  function cancelAnim() {
    if (anim) {
      anim.onfinish = null;
      anim.cancel();
      anim = null;
    }
  }

  function run() {
    cancelAnim();
    clearTimers();
    roll.classList.remove('fade');
    roll.style.opacity = '1';
    roll.replaceChildren();
    var look = (config && config.look) || {};
    var list = blocks(current || {});
    if (look.style === 'pages') return runPages(list, look);
    list.forEach(function (b) {
      roll.appendChild(b);
    });
    var vh = viewport.clientHeight;
    var rh = roll.scrollHeight;
    var distance = vh + rh;
    var speed = Math.max(10, num(look.speed, 0) || 90);
    var secs = num(look.durationSec, 0) > 0 ? look.durationSec : distance / speed;
    anim = roll.animate([{ transform: 'translateY(' + vh + 'px)' }, { transform: 'translateY(' + -rh + 'px)' }], {
      duration: secs * 1000,
      easing: 'linear',
      fill: 'forwards',
    });
    anim.onfinish = finish;
  }

  function runPages(list, look) {
    var secs = Math.max(2, num(look.pageSec, 0) || 6);
    var i = 0;
    function show() {
      roll.replaceChildren(list[i]);
      roll.style.transform = 'translateY(-50%)';
      roll.style.opacity = '1';
      later(next, secs * 1000);
    }
    function next() {
      i++;
      if (i >= list.length) return finish();
      roll.classList.add('fade');
      roll.style.opacity = '0';
      later(show, 600);
    }
    if (list.length === 0) return later(finish, secs * 1000);
    show();
  }

  function finish() {
    if (playing && config && config.look && config.look.loop) {
      plays++;
      document.body.dataset.plays = String(plays);
      return run();
    }
    stop();
  }

  function play(credits) {
    var ready = config ? Promise.resolve(config) : loadConfig();
    return ready.then(function (c) {
      if (!c) return;
      current = credits || c.credits || {};
      playing = true;
      plays++;
      document.body.dataset.plays = String(plays);
      setState('playing');
      if (fadeTimer) clearInterval(fadeTimer);
      fadeTimer = null;
      stage.classList.add('on');
      if (!bgVideo.hidden && bgVideo.getAttribute('src')) bgVideo.play().catch(function () {});
      if (music.getAttribute('src')) {
        music.currentTime = 0;
        music.volume = Math.min(1, Math.max(0, num(c.look && c.look.volume, 60) / 100));
        music.play().catch(function () {});
      }
      run();
    });
  }

  function reloadAndPlay() {
    return loadConfig().then(function (c) {
      if (c) return play(c.credits);
    });
  }

  function stop() {
    var wasPlaying = playing;
    playing = false;
    setState('idle');
    clearTimers();
    stage.classList.remove('on');
    if (fadeTimer) clearInterval(fadeTimer);
    var start = music.volume;
    var step = 0;
    fadeTimer = setInterval(function () {
      step++;
      music.volume = Math.max(0, start * (1 - step / 20));
      if (step >= 20) {
        clearInterval(fadeTimer);
        fadeTimer = null;
        music.pause();
      }
    }, 60);
    setTimeout(function () {
      if (!playing) bgVideo.pause();
    }, 1200);
    // The roll stays where it ended while the stage fades out.
    setTimeout(function () {
      if (playing) return;
      cancelAnim();
      roll.replaceChildren();
    }, 900);
    return wasPlaying;
  }

  window.connectOverlay(function (event, data) {
    if (event === 'credits:play') {
      if (data && Array.isArray(data.sections)) play(data);
      else reloadAndPlay();
    } else if (event === 'credits:stop') {
      stop();
    } else if (event === 'credits:config') {
      if (!playing) loadConfig();
    }
  });

  // OBS's browser source, honoured only when the settings ask for it.
  window.addEventListener('obsSourceActiveChanged', function (e) {
    if (!config || !config.onVisible) return;
    var active = !!(e.detail && e.detail.active);
    if (active && !playing) reloadAndPlay();
    else if (!active && playing) stop();
  });
  window.addEventListener('obsSceneChanged', function (e) {
    if (!config || !config.onVisible || !config.scene) return;
    var name = e.detail && e.detail.name;
    if (name === config.scene && !playing) reloadAndPlay();
    else if (name !== config.scene && playing) stop();
  });

  window.addEventListener('resize', function () {
    if (config) applyLook();
  });

  window.CreditsPage = {
    playing: function () {
      return playing;
    },
    plays: function () {
      return plays;
    },
    config: function () {
      return config;
    },
  };

  loadConfig().then(function (c) {
    if (!c) return;
    if (new URLSearchParams(location.search).get('autoplay') === '1') return play(c.credits);
    var obs = window.obsstudio;
    if (c.onVisible && c.scene && obs && typeof obs.getCurrentScene === 'function') {
      obs.getCurrentScene(function (scene) {
        if (scene && scene.name === c.scene && !playing) play(c.credits);
      });
    }
  });
})();
