// The OBS dock panel: polls the state document, draws the AI queue, the
// quote book and the counters, and posts the streamer's button presses.
// Every value that comes from the state (viewer names, prompts, results,
// quotes, error texts) goes through esc() before it joins the markup: the
// page holds the key that posts actions, so viewer text must never become
// markup. Picture addresses are built from numeric ids only.
(function () {
  'use strict';

  var SECTIONS = ['dade', 'zareriva', 'counters'];
  var TITLES = { dade: 'Duva', zareriva: 'Dedidaza', counters: 'Счётчики и таймеры' };
  var FEATURES = { draw: 'Картинка', ask: 'Ответ', fact: 'Проверка факта' };

  var params = new URLSearchParams(location.search);
  var key = params.get('key') || '';
  var panel = location.pathname.replace(/^\/dock\/?/, '').replace(/\/+$/, '');
  var shown = panel && TITLES[panel] ? [panel] : SECTIONS;
  if (panel && TITLES[panel]) document.title = 'QELM — ' + TITLES[panel];

  var banner = document.getElementById('banner');
  var main = document.getElementById('main');
  var toast = document.getElementById('toast');

  var state = null;
  var offset = 0; // server clock minus ours
  var expanded = Object.create(null); // expanded texts and enlarged pictures
  var opened = Object.create(null); // open "recent" lists
  var confirming = ''; // the reset button waiting for its second press
  var confirmTimer = 0;
  var busy = ''; // the button whose action runs
  var lastMarkup = null;
  var pollTimer = 0;
  var toastTimer = 0;

  function esc(v) {
    return String(v == null ? '' : v)
      .replace(/&/g, '&amp;')
      .replace(/</g, '&lt;')
      .replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;')
      .replace(/'/g, '&#39;');
  }

  function showBanner(text) {
    banner.textContent = text;
    banner.hidden = !text;
  }

  function showToast(text) {
    toast.textContent = text;
    toast.hidden = false;
    clearTimeout(toastTimer);
    toastTimer = setTimeout(function () {
      toast.hidden = true;
    }, 5000);
  }

  function errorText(body) {
    return body && typeof body.error === 'string' && body.error ? body.error : '';
  }

  function readJSON(res) {
    return res.json().catch(function () {
      return null;
    });
  }

  // ---- polling ----

  function schedule() {
    clearTimeout(pollTimer);
    pollTimer = setTimeout(poll, document.hidden ? 5000 : 1500);
  }

  function poll() {
    clearTimeout(pollTimer);
    pollTimer = 0;
    return fetch('/dock/api/state', { headers: { 'X-Qelm-Dock-Key': key }, cache: 'no-store' })
      .then(function (res) {
        if (res.status === 403) {
          showBanner('Ссылка панели устарела. Добавьте панель заново: QELM → Настройки → Панели в OBS.');
          return;
        }
        return readJSON(res).then(function (body) {
          if (!res.ok) {
            showBanner(errorText(body) || 'QELM ещё запускается…');
            return;
          }
          state = body || {};
          offset = typeof state.now === 'number' ? state.now - Date.now() : 0;
          showBanner('');
          draw();
        });
      })
      .catch(function () {
        showBanner('Нет связи с QELM. Запустите приложение, панель подключится сама.');
      })
      .then(schedule);
  }

  document.addEventListener('visibilitychange', function () {
    if (!document.hidden) poll();
    else schedule();
  });

  // ---- actions ----

  function send(btn) {
    var action = {
      plugin: btn.getAttribute('data-plugin'),
      op: btn.getAttribute('data-op'),
      id: btn.getAttribute('data-id') || '',
    };
    if (btn.hasAttribute('data-delta')) action.delta = Number(btn.getAttribute('data-delta'));
    if (btn.hasAttribute('data-paused')) action.paused = btn.getAttribute('data-paused') === 'true';
    busy = btn.getAttribute('data-key');
    draw();
    fetch('/dock/api/action', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Qelm-Dock-Key': key },
      body: JSON.stringify(action),
    })
      .then(function (res) {
        if (res.ok) return;
        return readJSON(res).then(function (body) {
          showToast(errorText(body) || (res.status === 403 ? 'Ссылка панели устарела' : 'Не получилось'));
        });
      })
      .catch(function () {
        showToast('Нет связи с QELM');
      })
      .then(function () {
        busy = '';
        poll();
      });
  }

  main.addEventListener('click', function (ev) {
    var t = ev.target;
    var toggle = t.closest('[data-expand]');
    if (toggle) {
      var k = toggle.getAttribute('data-expand');
      if (expanded[k]) delete expanded[k];
      else expanded[k] = true;
      draw();
      return;
    }
    var btn = t.closest('button[data-op]');
    if (!btn || btn.disabled) return;
    var bkey = btn.getAttribute('data-key');
    if (btn.hasAttribute('data-confirm') && confirming !== bkey) {
      confirming = bkey;
      clearTimeout(confirmTimer);
      confirmTimer = setTimeout(function () {
        confirming = '';
        draw();
      }, 3000);
      draw();
      return;
    }
    if (confirming === bkey) {
      confirming = '';
      clearTimeout(confirmTimer);
    }
    send(btn);
  });

  main.addEventListener('toggle', function (ev) {
    var d = ev.target;
    if (d.tagName !== 'DETAILS') return;
    var k = d.getAttribute('data-list');
    if (d.open) opened[k] = true;
    else delete opened[k];
  }, true);

  // ---- drawing ----

  function button(label, plugin, op, id, extra) {
    extra = extra || {};
    var bkey = plugin + '|' + op + '|' + id + '|' + (extra.delta == null ? '' : extra.delta);
    var confirm = !!extra.confirm;
    var text = confirm && confirming === bkey ? 'Точно?' : label;
    var cls = (extra.cls || '') + (confirm && confirming === bkey ? ' confirm' : '');
    var attrs =
      ' data-key="' + esc(bkey) + '" data-plugin="' + esc(plugin) + '" data-op="' + esc(op) + '" data-id="' + esc(id) + '"';
    if (extra.delta != null) attrs += ' data-delta="' + esc(extra.delta) + '"';
    if (extra.paused != null) attrs += ' data-paused="' + (extra.paused ? 'true' : 'false') + '"';
    if (confirm) attrs += ' data-confirm="1"';
    if (extra.title) attrs += ' title="' + esc(extra.title) + '"';
    if (busy === bkey) attrs += ' disabled';
    return '<button type="button" class="' + esc(cls.trim()) + '"' + attrs + '>' + esc(text) + '</button>';
  }

  function clip(text, k) {
    return '<div class="clip' + (expanded[k] ? ' open' : '') + '" data-expand="' + esc(k) + '">' + esc(text) + '</div>';
  }

  function numericID(v) {
    var n = Number(v);
    return Number.isSafeInteger(n) ? String(n) : '';
  }

  function dadeCard(item, recent) {
    var id = numericID(item.id);
    var feature = FEATURES[item.feature] || item.feature || '';
    var h = '<div class="card"><div class="meta"><span class="tag">' + esc(feature) + '</span>';
    h += '<span class="user">' + esc(item.user) + '</span>';
    if (item.verdict) h += '<span class="tag verdict">' + esc(item.verdict) + '</span>';
    h += '</div>' + clip(item.prompt, 'p' + id);
    if (item.image && id) {
      var big = expanded['i' + id];
      h +=
        '<img class="pic' + (big ? ' big' : '') + '" data-expand="i' + id + '" alt="" src="/dock/api/dade-img/' + id +
        '?key=' + encodeURIComponent(key) + '">';
    }
    if (item.feature !== 'draw' && item.result) h += clip(item.result, 'r' + id);
    h += '<div class="row">';
    if (recent) h += button('Показать снова', 'dade', 'again', id);
    else h += button('Одобрить', 'dade', 'approve', id, { cls: 'primary' }) + button('Отклонить', 'dade', 'reject', id, { cls: 'danger' });
    return h + '</div></div>';
  }

  function dadeBody(d) {
    var h = '';
    var queue = (d && d.queue) || [];
    var recent = (d && d.shown) || [];
    if (!queue.length) h += '<p class="muted">Ничего не ждёт одобрения.</p>';
    for (var i = 0; i < queue.length; i++) h += dadeCard(queue[i], false);
    if (recent.length) {
      h += '<details data-list="dade"' + (opened.dade ? ' open' : '') + '><summary>Недавно показано (' + recent.length + ')</summary>';
      for (var j = 0; j < recent.length; j++) h += dadeCard(recent[j], true);
      h += '</details>';
    }
    return h;
  }

  function jobStatus(s) {
    if (s === 'queued') return 'ждёт';
    if (s === 'playing') return 'на экране';
    if (s === 'skipped') return 'пропущено';
    if (s === 'failed' || s === 'error') return 'ошибка';
    return s || 'показано';
  }

  function jobCard(job, recent) {
    var h = '<div class="card"><div class="meta"><span class="tag">' + esc(jobStatus(job.status)) + '</span>';
    h += '<span class="user">' + esc(job.user) + '</span>';
    if (job.author) h += '<span class="muted">' + esc(job.author) + '</span>';
    h += '</div>';
    if (job.text) h += clip(job.text, 'q' + job.id);
    if (recent && job.error) h += '<p class="err">' + esc(job.error) + '</p>';
    h += '<div class="row">';
    h += recent ? button('Повторить', 'zareriva', 'repeat', job.id) : button('Пропустить', 'zareriva', 'skip', job.id);
    return h + '</div></div>';
  }

  function quoteBody(z) {
    var h = '';
    if (z.paused) h += '<p class="muted">Очередь на паузе: новые показы ждут.</p>';
    if (z.error) h += '<p class="err">' + esc(z.error) + '</p>';
    var jobs = z.jobs || [];
    var active = [],
      done = [];
    for (var i = 0; i < jobs.length; i++) (jobs[i].status === 'queued' || jobs[i].status === 'playing' ? active : done).push(jobs[i]);
    if (!active.length) h += '<p class="muted">Очередь пуста.</p>';
    for (var a = 0; a < active.length; a++) h += jobCard(active[a], false);
    if (done.length) {
      h += '<details data-list="zareriva"' + (opened.zareriva ? ' open' : '') + '><summary>Недавние (' + done.length + ')</summary>';
      for (var d = 0; d < done.length; d++) h += jobCard(done[d], true);
      h += '</details>';
    }
    return h;
  }

  function signed(n) {
    return (n > 0 ? '+' : n < 0 ? '−' : '') + Math.abs(n);
  }

  function counterBody(list) {
    if (!list || !list.length) return '<p class="muted">Счётчиков пока нет. Создайте их в QELM → Счётчики.</p>';
    var h = '';
    for (var i = 0; i < list.length; i++) {
      var c = list[i];
      var step = Math.max(1, Number(c.step) || 1);
      h += '<div class="counter"><span class="name">' + esc(c.name) + '</span>';
      if (c.kind === 'timer') {
        var running = !!(c.timer && c.timer.running);
        h += '<span class="value" data-timer="' + esc(c.id) + '"></span>';
        h += running ? button('⏸', 'counters', 'pause', c.id) : button('▶', 'counters', 'start', c.id);
        h += button('↺', 'counters', 'timer-reset', c.id, { confirm: true });
      } else {
        h += button('−', 'counters', 'add', c.id, { delta: -step, title: signed(-step) });
        h += '<span class="value">' + esc(c.value) + '</span>';
        h += button('+', 'counters', 'add', c.id, { delta: step, title: signed(step) });
        h += button('↺', 'counters', 'reset', c.id, { confirm: true });
      }
      h += '</div>';
    }
    return h;
  }

  function sectionMarkup(name) {
    var plugins = state.plugins || {};
    var single = shown.length === 1;
    if (!(name in plugins)) {
      var t = single ? '' : '<div class="head"><h2>' + esc(TITLES[name]) + '</h2></div>';
      return '<section>' + t + '<p class="muted">Плагин недоступен в этой версии QELM.</p></section>';
    }
    var tools = '';
    var body = '';
    if (name === 'dade') {
      tools = button('Убрать с экрана', 'dade', 'skip', '');
      body = dadeBody(state.dade);
    } else if (name === 'zareriva') {
      var z = state.zareriva || {};
      tools = z.paused
        ? button('Продолжить', 'zareriva', 'pause', '', { paused: false })
        : button('Пауза', 'zareriva', 'pause', '', { paused: true });
      body = quoteBody(z);
    } else {
      body = counterBody(state.counters);
    }
    var h = '<section>';
    if (!single || tools) h += '<div class="head"><h2>' + (single ? '' : esc(TITLES[name])) + '</h2>' + tools + '</div>';
    if (!plugins[name]) h += '<p class="off">' + esc('Плагин выключен. Включите «' + TITLES[name] + '» в QELM.') + '</p>';
    return h + body + '</section>';
  }

  function draw() {
    if (!state) return;
    var markup = '';
    for (var i = 0; i < shown.length; i++) markup += sectionMarkup(shown[i]);
    if (markup !== lastMarkup) {
      main.innerHTML = markup;
      lastMarkup = markup;
    }
    updateTimers();
  }

  // ---- timers ----

  function pad(n) {
    return (n < 10 ? '0' : '') + n;
  }

  function formatMs(ms) {
    var s = Math.floor(Math.max(0, ms) / 1000);
    var h = Math.floor(s / 3600);
    var m = Math.floor((s % 3600) / 60);
    var sec = s % 60;
    return h > 0 ? h + ':' + pad(m) + ':' + pad(sec) : pad(m) + ':' + pad(sec);
  }

  function timerMs(t) {
    if (!t) return 0;
    var ms = Number(t.ms) || 0;
    if (!t.running) return Math.max(0, ms);
    var passed = Date.now() + offset - (Number(t.at) || 0);
    var down = t.mode === 'countdown' || t.mode === 'subathon';
    return Math.max(0, down ? ms - passed : ms + passed);
  }

  function updateTimers() {
    if (!state || !state.counters) return;
    var views = Object.create(null);
    for (var i = 0; i < state.counters.length; i++) views[state.counters[i].id] = state.counters[i].timer;
    var els = main.querySelectorAll('[data-timer]');
    for (var j = 0; j < els.length; j++) {
      var text = formatMs(timerMs(views[els[j].getAttribute('data-timer')]));
      if (els[j].textContent !== text) els[j].textContent = text;
    }
  }

  setInterval(updateTimers, 250);

  if (!key) {
    showBanner('В ссылке нет ключа. Добавьте панель из QELM → Настройки → Панели в OBS.');
    return;
  }
  poll();
})();
