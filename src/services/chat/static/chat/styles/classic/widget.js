// The built-in "classic" chat design: a viewer line and a log of messages
// and events, newest at the bottom.
(function () {
  'use strict';

  var log = document.getElementById('log');
  var stats = document.getElementById('stats');
  var esc = QelmChat.escapeHtml;

  function color(c) {
    return /^#[0-9a-fA-F]{3,8}$/.test(c) ? c : '#ffffff';
  }

  var bridge = QelmChat.createBridge({
    onMessage: onMessage,
    onEvent: onEvent,
    onDeleteMessage: onDeleteMessage,
    onDeleteUserMessages: onDeleteUserMessages,
    onStats: onStats,
  });
  var fields = bridge.getConfig().fields || {};
  var limit = parseInt(fields.messagesLimit, 10);
  if (!(limit > 0)) limit = 20;
  var showStats = fields.showStats !== 'false';

  function add(el) {
    log.appendChild(el);
    while (log.children.length > limit) log.removeChild(log.firstElementChild);
  }

  function onMessage(m) {
    var el = document.createElement('div');
    el.className = 'msg' + (m.announcement ? ' announcement ann-' + m.announcement : '');
    el.dataset.id = m.id;
    el.dataset.login = m.login;
    var c = color(m.color);
    var html = m.announcement ? '<span class="ann-label">Объявление</span>' : '';
    m.badgeList.forEach(function (b) {
      html += '<img class="badge" src="' + esc(b.url) + '" alt="' + esc(b.title || b.type) + '">';
    });
    html += '<span class="name" style="color:' + c + '">' + esc(m.username) + '</span>';
    if (m.isAction) html += ' <span class="text" style="color:' + c + '">' + m.html + '</span>';
    else html += '<span class="sep">: </span><span class="text">' + m.html + '</span>';
    el.innerHTML = html;
    add(el);
  }

  function onEvent(e) {
    var el = document.createElement('div');
    el.className = 'event kind-' + String(e.kind).replace(/[^a-z_]/gi, '');
    var user = e.username || (e.kind === 'donation' ? 'Аноним' : '');
    var html;
    var shown = '';
    if (e.labelHtml) {
      html = (user ? '<span class="user">' + esc(user) + '</span> — ' : '') +
        '<span class="label' + (e.kind === 'donation' ? ' amount' : '') + '">' + e.labelHtml + '</span>';
    } else {
      html = esc(e.kind) + ': ' + e.html;
      shown = e.text;
    }
    if (e.kind === 'watch_streak' && e.channelPointsAwarded > 0) {
      var p = e.channelPointsAwarded;
      html += ' (+' + esc(p) + ' ' + QelmChat.plural(p, 'балл', 'балла', 'баллов') + ' канала)';
    }
    if (e.message && e.kind !== 'redemption' && e.kind !== 'online' && e.message !== shown) {
      html += ': <span class="text">' + esc(e.message) + '</span>';
    }
    el.innerHTML = html;
    add(el);
  }

  function remove(test) {
    Array.prototype.slice.call(log.children).forEach(function (el) {
      if (test(el)) log.removeChild(el);
    });
  }

  function onDeleteMessage(id) {
    remove(function (el) {
      return el.dataset.id === id;
    });
  }

  function onDeleteUserMessages(login) {
    var who = String(login || '').toLowerCase();
    remove(function (el) {
      return who === '' || el.dataset.login === who;
    });
  }

  function onStats(s) {
    if (!showStats || !s || s.live !== true) {
      stats.textContent = '';
      return;
    }
    var n = Number(s.viewers);
    stats.textContent = (isFinite(n) ? n : 0) + ' зрителей';
  }
})();
