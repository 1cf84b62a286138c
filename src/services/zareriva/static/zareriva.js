// The quote book's overlay page: plays one show at a time. In OBS it asks
// the local server for work over the overlay socket every 2 s (which also
// keeps its lease on the show it plays) and reports each show's end until
// the server acknowledges that exact report. In the desktop window's
// preview (?preview=1) it opens no socket and plays what its parent posts.
(function () {
  'use strict';

  var LOAD_TIMEOUT_MS = 20000;
  var READY_EVERY_MS = 2000;
  var MAX_ERROR = 400;
  var TEXT_TIMEOUT = 'Превышено время загрузки медиа';
  var TEXT_LOAD = 'Файл недоступен или кодек не поддерживается';
  var TEXT_PLAYING = 'Ошибка воспроизведения';
  var TEXT_PROBLEM = 'Не удалось воспроизвести медиа: ';

  var preview = new URLSearchParams(location.search).get('preview') === '1';
  var stage = document.getElementById('stage');
  var picture = document.getElementById('picture');
  var textbox = document.getElementById('textbox');
  var textEl = document.getElementById('text');
  var authorEl = document.getElementById('author');
  var problem = document.getElementById('problem');

  var current = null; // {job, media: [], timers: []}
  var pending = null; // the report not acknowledged yet
  var link = null;

  function same(a, b) {
    return !!a && !!b && a.id === b.id && a.attempt === b.attempt;
  }

  function setProblem(text) {
    problem.textContent = text;
    problem.hidden = !text;
  }

  function isVideo(address) {
    var path = String(address);
    try {
      path = new URL(address, location.href).pathname;
    } catch (e) {
      /* a plain path is read as it is */
    }
    return /\.(mp4|webm)$/i.test(path);
  }

  function volume(v) {
    var n = Number(v);
    if (!isFinite(n)) return 1;
    return Math.min(100, Math.max(0, n)) / 100;
  }

  function unload(show) {
    show.timers.forEach(clearTimeout);
    show.timers = [];
    show.media.forEach(function (el) {
      try {
        el.pause();
      } catch (e) {
        /* nothing more to stop */
      }
      el.removeAttribute('src');
      try {
        el.load();
      } catch (e) {
        /* unloaded already */
      }
    });
    show.media = [];
  }

  function stopShow() {
    if (!current) return;
    var show = current;
    current = null;
    unload(show);
    stage.hidden = true;
    picture.textContent = '';
  }

  function send(event, data) {
    if (link) link.send(event, data);
  }

  function report(show, error) {
    if (current !== show) return;
    stopShow();
    var text = String(error || '').slice(0, MAX_ERROR);
    if (text) setProblem(TEXT_PROBLEM + text);
    if (preview) {
      window.parent.postMessage({ type: 'zareriva-preview-result', error: text }, '*');
      return;
    }
    var job = show.job;
    pending = { event: text ? 'zareriva:error' : 'zareriva:played', id: job.id, attempt: job.attempt, error: text };
    sendPending();
  }

  function sendPending() {
    if (pending) send(pending.event, { id: pending.id, attempt: pending.attempt, error: pending.error });
  }

  function play(job) {
    stopShow();
    setProblem('');
    var look = job.look || {};
    var show = { job: job, media: [], timers: [] };
    current = show;

    var layout = look.layout === 'bottom' || look.layout === 'background' ? look.layout : 'top';
    stage.className = 'layout-' + layout;
    // Viewers' and authors' words are text, never markup.
    textEl.textContent = job.text || '';
    authorEl.textContent = job.author ? '— ' + job.author : '';
    authorEl.hidden = !job.author;
    textbox.classList.toggle('empty', !job.text && !job.author);
    textbox.style.fontSize = (Number(look.fontSize) || 36) + 'px';
    picture.textContent = '';
    picture.hidden = !look.visual;

    var waiting = 0;
    function failed(text) {
      report(show, text);
    }
    function loaded() {
      if (current !== show) return;
      waiting -= 1;
      if (waiting > 0) return;
      begin();
    }
    function begin() {
      show.timers.forEach(clearTimeout);
      show.timers = [];
      var starts = show.media.map(function (el) {
        return Promise.resolve(el.play());
      });
      Promise.all(starts).then(
        function () {
          if (current !== show) return;
          stage.hidden = false;
          show.timers.push(
            setTimeout(function () {
              report(show, '');
            }, (Number(look.durationSec) || 8) * 1000),
          );
        },
        function (e) {
          failed((e && e.message) || String(e));
        },
      );
    }
    function watch(el, firstData) {
      waiting += 1;
      el.addEventListener(firstData, loaded, { once: true });
      el.addEventListener(
        'error',
        function () {
          if (current !== show) return;
          failed(el.__started ? TEXT_PLAYING : TEXT_LOAD);
        },
      );
      el.addEventListener('playing', function () {
        el.__started = true;
      });
    }

    if (look.visual) {
      if (isVideo(look.visual)) {
        var v = document.createElement('video');
        v.playsInline = true;
        v.preload = 'auto';
        v.volume = volume(look.videoVolume);
        watch(v, 'loadeddata');
        v.src = look.visual;
        show.media.push(v);
        picture.appendChild(v);
      } else {
        var img = document.createElement('img');
        img.alt = '';
        waiting += 1;
        img.addEventListener('load', loaded, { once: true });
        img.addEventListener('error', function () {
          if (current === show) failed(TEXT_LOAD);
        });
        img.src = look.visual;
        picture.appendChild(img);
      }
    }
    if (look.audio) {
      var a = new Audio();
      a.preload = 'auto';
      a.volume = volume(look.audioVolume);
      watch(a, 'loadeddata');
      a.src = look.audio;
      show.media.push(a);
    }
    show.timers.push(
      setTimeout(function () {
        failed(TEXT_TIMEOUT);
      }, LOAD_TIMEOUT_MS),
    );
    if (waiting === 0) begin();
  }

  function onShow(job) {
    if (!job) {
      stopShow();
      return;
    }
    if (pending && same(pending, job)) {
      sendPending();
      return;
    }
    if (current && same(current.job, job)) return;
    pending = null;
    play(job);
  }

  function onAck(data) {
    if (!pending || !same(pending, data)) return;
    pending = null;
    send('zareriva:ready', {});
  }

  function onStop(data) {
    if (current && same(current.job, data)) stopShow();
  }

  function tick() {
    sendPending();
    send('zareriva:ready', {});
  }

  fetch('/overlay/zareriva/config')
    .then(function (r) {
      return r.ok ? r.json() : {};
    })
    .catch(function () {
      return {};
    })
    .then(function (size) {
      window.applyOverlaySize((size && size.width) || 960, (size && size.height) || 540);
    });

  if (preview) {
    window.addEventListener('message', function (e) {
      if (e.source !== window.parent) return;
      var msg = e.data;
      if (!msg || msg.type !== 'zareriva-preview') return;
      if (!msg.job) return stopShow();
      if (current && same(current.job, msg.job)) return;
      play(msg.job);
    });
    window.parent.postMessage({ type: 'zareriva-preview-ready' }, '*');
    return;
  }

  link = window.connectOverlay(
    function (name, data) {
      if (name === 'zareriva:show') onShow(data);
      else if (name === 'zareriva:ack') onAck(data);
      else if (name === 'zareriva:stop') onStop(data);
    },
    { onOpen: tick },
  );
  setInterval(tick, READY_EVERY_MS);
  window.ZarerivaOverlay = {
    pending: function () {
      return pending;
    },
  };
})();
