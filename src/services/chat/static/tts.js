// The chat voice player: plays the chat speech clips one after another.
// The speech page and the chat overlay page both load it; only the speech
// page opens the overlay WebSocket itself, the chat page hands it the
// speech events it receives.
(function () {
  'use strict';

  var MAX_QUEUE = 30;
  var queue = [];
  var taken = new Set();
  var current = null; // { item, audio }

  function volumeOf(item) {
    var v = item.volume == null || item.volume === '' ? 80 : Number(item.volume);
    if (!isFinite(v)) v = 80;
    return Math.min(100, Math.max(0, v)) / 100;
  }

  function playNext() {
    if (current || queue.length === 0) return;
    var item = queue.shift();
    var audio = new Audio();
    var entry = { item: item, audio: audio };
    current = entry;
    function finished() {
      if (current !== entry) return;
      current = null;
      playNext();
    }
    audio.onended = finished;
    audio.onerror = finished;
    audio.volume = volumeOf(item);
    audio.src = item.voice;
    var started;
    try {
      started = audio.play();
    } catch (e) {
      finished();
      return;
    }
    // A refused playback (no autoplay, a clip that is gone) moves on too.
    if (started && typeof started.catch === 'function') started.catch(finished);
  }

  function take(item) {
    if (!item || typeof item !== 'object' || !item.voice) return;
    var id = item.id == null ? '' : String(item.id);
    if (id !== '') {
      if (taken.has(id)) return;
      taken.add(id);
    }
    queue.push(item);
    while (queue.length > MAX_QUEUE) queue.shift();
    playNext();
  }

  function skip() {
    if (!current) return;
    var audio = current.audio;
    audio.onended = null;
    audio.onerror = null;
    try {
      audio.pause();
    } catch (e) {
      /* a clip that never started */
    }
    audio.removeAttribute('src');
    current = null;
    playNext();
  }

  window.QelmVoice = {
    take: take,
    skip: skip,
    // What plays and what waits, by id.
    state: function () {
      return {
        playing: current ? String(current.item.id == null ? '' : current.item.id) : null,
        queued: queue.map(function (it) {
          return String(it.id == null ? '' : it.id);
        }),
      };
    },
  };

  if (location.pathname.indexOf('/overlay/tts') === 0 && typeof window.connectOverlay === 'function') {
    window.connectOverlay(function (event, data) {
      if (event === 'tts:speak') take(data);
      else if (event === 'tts:skip') skip();
    });
  }
})();
