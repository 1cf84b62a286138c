// The donation alert page: plays one alert at a time from a queue of
// donation alerts, Twitch event alerts and statistics notices, each with its
// picture, title, message, sound and then its voice. Its look comes from
// the alert settings; in the window's preview frame it plays only what the
// window posts to it.
(function () {
  'use strict';

  var MAX_WAITING = 50;
  var DEFAULT_TITLE = '{user} — {amount}';
  var FAMILIES = "'Segoe UI', system-ui, sans-serif";
  var SOUND_LIMIT_MS = 10000;
  var VOICE_LIMIT_MS = 90000;
  var CHIME_MS = 900;
  var LEAVE_MS = 450;

  var stage = document.getElementById('stage');
  var root = document.documentElement;
  var settings = null;
  var queue = [];
  var showing = false;
  var seen = new Set();
  var audioContext = null;

  var params = new URLSearchParams(location.search);
  var framed = false;
  try {
    framed = window.self !== window.top;
  } catch (e) {
    framed = true;
  }
  var preview = params.get('preview') === '1' && framed;
  var previewOrigin = params.get('previewOrigin') || '';

  function clamp(v, lo, hi) {
    return Math.min(hi, Math.max(lo, v));
  }

  function num(v, fallback) {
    var n = Number(v);
    return v === undefined || v === null || v === '' || !isFinite(n) ? fallback : n;
  }

  function wait(ms) {
    return new Promise(function (resolve) {
      setTimeout(resolve, ms);
    });
  }

  function setVars(el, s) {
    el.style.setProperty('--alert-accent', s.accentColor || '#91afff');
    el.style.setProperty('--alert-text', s.textColor || '#ffffff');
    el.style.setProperty('--alert-font', num(s.fontSize, 0) ? num(s.fontSize, 32) + 'px' : '32px');
  }

  function applySettings(s) {
    settings = s;
    setVars(root, s);
    if (s.fontFamily) {
      root.style.setProperty('--alert-family', JSON.stringify(String(s.fontFamily)) + ', ' + FAMILIES);
    } else {
      root.style.removeProperty('--alert-family');
    }
    stage.setAttribute('data-layout', s.layout || 'center');
  }

  function loadSettings() {
    return fetch('/overlay/donate/alerts/config', { cache: 'no-store' })
      .then(function (r) {
        if (!r.ok) return null;
        return r.json();
      })
      .then(function (s) {
        if (s && typeof s === 'object') applySettings(s);
      })
      .catch(function () {
        /* the last good settings stay in force */
      });
  }

  // Tells the program the page is done with an alert (shown, or dropped by
  // the queue rule), so it is not kept for the next page that connects.
  function handled(item) {
    if (preview || !item || !item.id || item.notice) return;
    fetch('/overlay/donate/alerts/handled?id=' + encodeURIComponent(item.id), { method: 'POST', keepalive: true }).catch(function () {});
  }

  // The alerts sent while this page was not connected.
  function loadKept() {
    if (preview) return;
    fetch('/overlay/donate/alerts/kept', { cache: 'no-store' })
      .then(function (r) {
        return r.ok ? r.json() : [];
      })
      .then(function (list) {
        if (!Array.isArray(list)) return;
        list.forEach(function (e) {
          if (e && e.event) onEvent(e.event, e.data);
        });
      })
      .catch(function () {});
  }

  function enqueue(item) {
    if (!item) return;
    if (item.id) {
      if (seen.has(item.id)) return;
      seen.add(item.id);
    }
    queue.push(item);
    if (queue.length > MAX_WAITING) handled(queue.shift());
    if (!settings) loadSettings().then(showNext);
    else showNext();
  }

  // The template cut at every "{name}" token: the five known values become
  // elements holding their text, anything else stays literal text.
  function fillTitle(el, template, alert) {
    var values = {
      user: alert.user || 'Аноним',
      amount: alert.amountText || '',
      sum: alert.sum || '',
      currency: alert.symbol || '',
      message: alert.message || '',
    };
    var accent = { user: true, amount: true, sum: true };
    var re = /\{[a-z]+\}/g;
    var last = 0;
    var m;
    while ((m = re.exec(template)) !== null) {
      if (m.index > last) el.appendChild(document.createTextNode(template.slice(last, m.index)));
      var name = m[0].slice(1, -1);
      if (Object.prototype.hasOwnProperty.call(values, name)) {
        var span = document.createElement('span');
        if (accent[name]) span.className = 'accent';
        span.textContent = values[name];
        el.appendChild(span);
      } else {
        el.appendChild(document.createTextNode(m[0]));
      }
      last = m.index + m[0].length;
    }
    if (last < template.length) el.appendChild(document.createTextNode(template.slice(last)));
  }

  // Making the first audio context blocks the page for a while in
  // Chromium: it is made when the page has loaded, never in the step that
  // draws an alert.
  function prepareAudio() {
    if (audioContext) return;
    try {
      var Ctx = window.AudioContext || window.webkitAudioContext;
      audioContext = new Ctx();
    } catch (e) {
      /* no sound is no failure */
    }
  }

  // Runs fn once the drawn alert has had its frame.
  function afterPaint(fn) {
    requestAnimationFrame(function () {
      setTimeout(fn, 0);
    });
  }

  function chime(volume) {
    try {
      prepareAudio();
      var ctx = audioContext;
      if (ctx.state === 'suspended' && ctx.resume) ctx.resume().catch(function () {});
      var t0 = ctx.currentTime;
      [880, 1318.5, 1760].forEach(function (freq, i) {
        var start = t0 + i * 0.12;
        var osc = ctx.createOscillator();
        var gain = ctx.createGain();
        osc.type = 'sine';
        osc.frequency.value = freq;
        gain.gain.setValueAtTime(0, start);
        gain.gain.linearRampToValueAtTime(0.35 * volume, start + 0.02);
        gain.gain.exponentialRampToValueAtTime(0.001, start + 0.6);
        osc.connect(gain);
        gain.connect(ctx.destination);
        osc.start(start);
        osc.stop(start + 0.65);
      });
    } catch (e) {
      /* no sound is no failure */
    }
    return wait(CHIME_MS);
  }

  // Plays a file until it ends, fails or the limit passes; refused() runs
  // when the browser will not play it.
  function playFile(url, volume, limitMs, refused) {
    return new Promise(function (resolve) {
      var done = false;
      function finish() {
        if (done) return;
        done = true;
        resolve();
      }
      var audio;
      try {
        audio = new Audio(url);
        audio.volume = volume;
      } catch (e) {
        finish();
        return;
      }
      audio.addEventListener('ended', finish);
      audio.addEventListener('error', finish);
      setTimeout(function () {
        try {
          audio.pause();
        } catch (e) {}
        finish();
      }, limitMs);
      var p;
      try {
        p = audio.play();
      } catch (e) {
        p = Promise.reject(e);
      }
      if (p && p.catch) {
        p.catch(function () {
          if (done) return;
          if (refused) {
            done = true;
            refused().then(resolve);
          } else {
            finish();
          }
        });
      }
    });
  }

  function playSound(eff) {
    if (!eff.sound) return Promise.resolve();
    var volume = clamp(num(eff.volume, 70), 0, 100) / 100;
    if (!eff.soundUrl) return chime(volume);
    return playFile(eff.soundUrl, volume, SOUND_LIMIT_MS, function () {
      return chime(volume);
    });
  }

  function playVoice(alert) {
    var voice = settings && settings.voice;
    if (!alert.voice || !voice || voice.enabled !== true) return Promise.resolve();
    var volume = clamp(num(voice.volume, 80), 0, 100) / 100;
    return playFile(alert.voice, volume, VOICE_LIMIT_MS, null);
  }

  function showNext() {
    if (showing || queue.length === 0) return;
    showing = true;
    show(queue.shift());
  }

  function show(item) {
    var base = settings || {};
    var eff = Object.assign({}, base, item.look || {});
    var notice = item.notice === true;
    var box = document.createElement('div');
    box.className = 'alert anim-' + (eff.animation || 'pop') + (notice ? ' notice' : '');
    if (item.look) setVars(box, eff);

    var title = document.createElement('div');
    title.className = 'alert-title';
    if (notice) {
      title.textContent = item.text || '';
    } else {
      if (eff.imageUrl) {
        var img = document.createElement('img');
        img.alt = '';
        img.src = eff.imageUrl;
        box.appendChild(img);
      }
      fillTitle(title, eff.title || DEFAULT_TITLE, item);
    }
    box.appendChild(title);
    if (!notice && eff.showMessage !== false && item.message) {
      var msg = document.createElement('div');
      msg.className = 'alert-message';
      msg.textContent = item.message;
      box.appendChild(msg);
    }
    stage.replaceChildren(box);

    handled(item);
    var seconds = clamp(num(eff.durationSec, 0) || 8, 2, 60);
    var shown = wait(seconds * 1000);
    // The text is on screen before any sound is started.
    var audible = new Promise(function (resolve) {
      afterPaint(function () {
        var sound;
        if (notice) {
          sound = item.sound === true ? playSound(Object.assign({}, eff, { sound: true })) : Promise.resolve();
        } else {
          sound = playSound(eff).then(function () {
            return playVoice(item);
          });
        }
        sound.then(resolve, resolve);
      });
    });
    Promise.all([shown, audible]).then(function () {
      box.classList.add('leaving');
      setTimeout(function () {
        box.remove();
        showing = false;
        showNext();
      }, LEAVE_MS);
    });
  }

  function onEvent(name, data) {
    if (name === 'donate:config') {
      loadSettings();
      return;
    }
    if (preview) return;
    if (name === 'donate:alert') enqueue(data);
    else if (name === 'donate:notice' && data) enqueue({ id: data.id, text: data.text, sound: data.sound, notice: true });
  }

  if (preview && previewOrigin) {
    window.addEventListener('message', function (e) {
      if (e.source !== window.parent || e.origin !== previewOrigin) return;
      var data = e.data;
      if (!data || data.type !== 'donate-preview-alert' || !data.alert) return;
      loadSettings().then(function () {
        var alert = Object.assign({}, data.alert);
        if (!alert.id) alert.id = 'preview:' + Date.now();
        enqueue(alert);
      });
    });
  }

  loadSettings();
  if (document.readyState === 'complete') setTimeout(prepareAudio, 0);
  else window.addEventListener('load', function () {
    setTimeout(prepareAudio, 0);
  });
  if (window.connectOverlay) {
    window.connectOverlay(onEvent, {
      onOpen: function () {
        loadSettings();
        loadKept();
      },
    });
  }
})();
