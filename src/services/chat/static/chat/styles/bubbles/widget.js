// The built-in "bubbles" chat design: each message in a bubble, the
// broadcaster with a crown and moderators with a sword when Twitch gave no
// badge pictures; selected events as bubbles of their own.
(function () {
  'use strict';

  // The page lives at /overlay/chat: the pictures are addressed from this
  // script's own folder.
  var me = document.currentScript && document.currentScript.src ? document.currentScript.src : '';
  var folder = me.slice(0, me.lastIndexOf('/') + 1);
  var PICTURES = { broadcaster: folder + 'img/crown.svg', mod: folder + 'img/sword.svg' };
  var WITH_MESSAGE = ['donation', 'resub', 'cheer', 'watch_streak', 'subscribe'];

  var log = document.getElementById('log');
  var esc = QelmChat.escapeHtml;

  function color(c, def) {
    return /^#[0-9a-fA-F]{3,8}$/.test(c) ? c : def;
  }

  var bridge = QelmChat.createBridge({
    onMessage: onMessage,
    onEvent: onEvent,
    onDeleteMessage: onDeleteMessage,
    onDeleteUserMessages: onDeleteUserMessages,
  });
  var fields = bridge.getConfig().fields || {};
  var limit = parseInt(fields.messagesLimit, 10);
  if (!(limit > 0)) limit = 15;
  var showEvents = fields.showEvents !== 'false';

  function add(el) {
    log.appendChild(el);
    var live = Array.prototype.filter.call(log.children, function (c) {
      return !c.classList.contains('gone');
    });
    while (live.length > limit) log.removeChild(live.shift());
  }

  function onMessage(m) {
    var el = document.createElement('div');
    el.className = 'bubble msg' + (m.isAction ? ' action' : '');
    el.dataset.id = m.id;
    el.dataset.login = m.login;
    var head = '';
    if (m.badgeList.length) {
      m.badgeList.forEach(function (b) {
        head += '<img class="badge" src="' + esc(b.url) + '" alt="' + esc(b.title || b.type) + '">';
      });
    } else if (PICTURES[m.role]) {
      head += '<img class="role ' + m.role + '" src="' + esc(PICTURES[m.role]) + '" alt="' + m.role + '">';
    }
    var raw = m.raw && typeof m.raw === 'object' ? m.raw : {};
    head += '<span class="name" style="color:' + color(raw.color, '#91afff') + '">' + esc(m.username) + '</span>';
    el.innerHTML = '<div class="head">' + head + '</div><div class="text">' + m.html + '</div>';
    add(el);
  }

  function onEvent(e) {
    if (!showEvents || !e.label) return;
    var el = document.createElement('div');
    el.className = 'bubble event kind-' + String(e.kind).replace(/[^a-z_]/gi, '');
    var html = (e.username ? '<span class="user">' + esc(e.username) + '</span> ' : '') + e.labelHtml;
    if (e.message && WITH_MESSAGE.indexOf(e.kind) >= 0) html += ': ' + esc(e.message);
    el.innerHTML = html;
    add(el);
  }

  function fadeOut(el) {
    if (el.classList.contains('gone')) return;
    el.classList.add('gone');
    setTimeout(function () {
      if (el.parentNode) el.parentNode.removeChild(el);
    }, 400);
  }

  function onDeleteMessage(id) {
    Array.prototype.forEach.call(log.children, function (el) {
      if (el.dataset.id === id) fadeOut(el);
    });
  }

  function onDeleteUserMessages(login) {
    var who = String(login || '').toLowerCase();
    Array.prototype.slice.call(log.children).forEach(function (el) {
      if (who === '' || el.dataset.login === who) fadeOut(el);
    });
  }
})();
