// The chat overlay page's runtime: loads the chat overlay settings, puts the
// chosen design (markup, style sheet, script) into the page, and hands the
// design's script the chat events through the bridge QelmChat, after the
// streamer's behaviour switches (hidden commands, bots and users, auto-hide,
// emote and GIF switches, event texts) have been applied.
(function () {
  'use strict';

  var DEFAULT_TEMPLATES = {
    follow: 'Новый фолловер',
    subscribe: 'Новая подписка',
    resub: 'Подписка уже {months} {months|месяц|месяца|месяцев}',
    subgift: 'Дарит {amount} {amount|подписку|подписки|подписок}',
    raid: 'Рейд: {viewers} {viewers|зритель|зрителя|зрителей}',
    cheer: '{amount} {amount|бит|бита|битов}',
    donation: 'Донат {amount}',
    redemption: 'Награда «{reward}»',
    watch_streak: 'Смотрит {streak} {streak|стрим|стрима|стримов} подряд',
    hype_train: 'Хайп-трейн!',
    shoutout: 'Шаутаут',
    online: 'Стрим начался',
    offline: 'Стрим закончился',
  };

  var BUILTIN_CLASSIC = {
    id: 'classic',
    html: '/overlay/chat/styles/classic/widget.html',
    css: '/overlay/chat/styles/classic/widget.css',
    script: '/overlay/chat/styles/classic/widget.js',
    width: 400,
    height: 720,
    fields: [
      { key: 'messagesLimit', value: '20' },
      { key: 'showStats', value: 'true' },
    ],
  };

  var ANNOUNCEMENTS = ['primary', 'blue', 'green', 'orange', 'purple'];
  var DEFAULT_MARKUP = '<div class="viewport"><div class="log" id="log"></div></div>';

  var params = new URLSearchParams(location.search);
  var preview = params.get('preview') === '1';
  var previewOrigin = params.get('previewOrigin') || '';

  var config = { style: 'classic', fields: {}, behavior: {}, styles: [], width: 0, height: 0 };
  var handlers = {};
  var socket = null;

  function str(v) {
    return v == null ? '' : String(v);
  }

  function escapeHtml(s) {
    return str(s)
      .replace(/&/g, '&amp;')
      .replace(/</g, '&lt;')
      .replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;');
  }

  function plural(n, one, few, many) {
    var v = Math.trunc(Math.abs(Number(n) || 0));
    var m10 = v % 10;
    var m100 = v % 100;
    if (m10 === 1 && m100 !== 11) return one;
    if (m10 >= 2 && m10 <= 4 && (m100 < 10 || m100 >= 20)) return few;
    return many;
  }

  function isHttps(url) {
    return typeof url === 'string' && url.indexOf('https://') === 0;
  }

  function call(name, arg) {
    var fn = handlers[name];
    if (typeof fn !== 'function') return;
    try {
      fn(arg);
    } catch (e) {
      console.warn('chat: the design failed on ' + name, e);
    }
  }

  // ---- messages ----

  function roleOf(badges) {
    var b = badges && typeof badges === 'object' ? badges : {};
    if (b.broadcaster != null) return 'broadcaster';
    if (b.moderator != null) return 'mod';
    if (b.vip != null) return 'vip';
    if (b.subscriber != null || b.founder != null) return 'sub';
    return 'common';
  }

  // The text escaped, with the emotes that may be drawn as pictures. Emote
  // positions count code points, as Twitch does.
  function renderText(text, emotes, behavior) {
    var chars = Array.from(text);
    var list = (Array.isArray(emotes) ? emotes : [])
      .filter(function (e) {
        return e && typeof e === 'object';
      })
      .map(function (e) {
        return { e: e, start: Math.trunc(Number(e.start)), end: Math.trunc(Number(e.end)) };
      })
      .filter(function (x) {
        return isFinite(x.start) && isFinite(x.end);
      })
      .sort(function (a, b) {
        return a.start - b.start;
      });
    var html = '';
    var plain = '';
    var pictures = 0;
    var at = 0;
    list.forEach(function (x) {
      var e = x.e;
      if (x.start < at || x.end < x.start || x.end >= chars.length || !isHttps(e.url)) return;
      var gif = str(e.kind).toLowerCase() === 'gif';
      var provider = str(e.provider).toLowerCase();
      var thirdParty = provider !== '' && provider !== 'twitch';
      if (thirdParty && !gif && behavior.hideThirdPartyEmotes) return;
      var before = chars.slice(at, x.start).join('');
      html += escapeHtml(before);
      plain += before;
      at = x.end + 1;
      if (gif && behavior.hideGifs) return;
      pictures += 1;
      html +=
        '<img class="' + (gif ? 'emote-gif' : 'emote') + '" src="' + escapeHtml(e.url) + '" alt="' +
        escapeHtml(e.name || chars.slice(x.start, x.end + 1).join('')) + '">';
    });
    var rest = chars.slice(at).join('');
    html += escapeHtml(rest);
    plain += rest;
    return { html: html, empty: plain.trim() === '' && pictures === 0 };
  }

  function normalizeMessage(d, behavior) {
    d = d && typeof d === 'object' ? d : {};
    var text = str(d.message != null ? d.message : d.text);
    var rendered = renderText(text, d.emotes, behavior);
    var announcement = str(d.announcement).toLowerCase();
    return {
      msg: {
        id: str(d.id) || 'msg-' + Date.now(),
        userId: str(d.userId),
        login: str(d.login || d.user).toLowerCase(),
        username: str(d.user),
        html: rendered.html,
        text: text,
        color: str(d.color) || '#ffffff',
        role: roleOf(d.badges),
        badges: d.badges && typeof d.badges === 'object' ? d.badges : {},
        badgeList: (Array.isArray(d.badgeList) ? d.badgeList : []).filter(function (b) {
          return b && isHttps(b.url);
        }),
        emotes: Array.isArray(d.emotes) ? d.emotes : [],
        isAction: d.isAction === true,
        isBot: d.isBot === true,
        announcement: ANNOUNCEMENTS.indexOf(announcement) >= 0 ? announcement : '',
        channel: str(d.channel),
        raw: d,
      },
      emptyWithoutGifs: rendered.empty,
    };
  }

  function ignoredUsers(behavior) {
    return str(behavior.ignoredUsers)
      .split(/[\s,;]+/)
      .map(function (s) {
        return s.toLowerCase();
      })
      .filter(Boolean);
  }

  function hidden(m, emptyWithoutGifs, behavior) {
    if (behavior.hideCommands && m.text.replace(/^\s+/, '').charAt(0) === '!') return true;
    if (behavior.hideBots && m.isBot) return true;
    if (behavior.hideGifs && emptyWithoutGifs) return true;
    var ignored = ignoredUsers(behavior);
    return ignored.indexOf(m.login) >= 0 || ignored.indexOf(m.username.toLowerCase()) >= 0;
  }

  function dispatchMessage(data) {
    var behavior = config.behavior || {};
    var n = normalizeMessage(data, behavior);
    if (hidden(n.msg, n.emptyWithoutGifs, behavior)) return;
    call('onMessage', n.msg);
    var after = Number(behavior.hideAfterSec);
    if (after > 0) {
      setTimeout(function () {
        call('onDeleteMessage', n.msg.id);
      }, after * 1000);
    }
  }

  // ---- events ----

  // Fills {name} and {name|one|few|many}; a name without a value stays as
  // written. Every piece, the template's own text included, is escaped for
  // the HTML form.
  function fill(template, values, html) {
    var out = '';
    var re = /\{\s*([A-Za-z_][\w]*)\s*(?:\|([^|{}]*)\|([^|{}]*)\|([^|{}]*))?\}/g;
    var last = 0;
    var m;
    var put = html ? escapeHtml : str;
    while ((m = re.exec(template)) !== null) {
      out += put(template.slice(last, m.index));
      last = re.lastIndex;
      if (!Object.prototype.hasOwnProperty.call(values, m[1])) {
        out += put(m[0]);
      } else if (m[2] !== undefined) {
        out += put(plural(values[m[1]], m[2], m[3], m[4]));
      } else {
        out += put(values[m[1]]);
      }
    }
    return out + put(template.slice(last));
  }

  function num(v, def) {
    var n = Number(v);
    return v == null || v === '' || !isFinite(n) ? def : n;
  }

  function normalizeEvent(d) {
    d = d && typeof d === 'object' ? d : {};
    var kind = str(d.kind);
    var behavior = config.behavior || {};
    var own = behavior.eventTemplates && typeof behavior.eventTemplates === 'object' ? behavior.eventTemplates : {};
    var template = str(own[kind]) || DEFAULT_TEMPLATES[kind] || '';
    var amount = num(d.donationAmount, num(d.amount, 0));
    var values = {
      user: str(d.user),
      amount: kind === 'donation' ? str(d.amountText) || num(d.donationAmount, num(d.amount, 0)) : num(d.amount, 0),
      months: num(d.months, 1),
      viewers: num(d.viewers, 0),
      reward: kind === 'redemption' ? str(d.message) : '',
      streak: num(d.streakCount, 0),
      points: num(d.channelPointsAwarded, 0),
      message: str(d.message),
    };
    var text = str(d.system) || str(d.message) || kind;
    return {
      id: 'evt-' + Date.now() + '-' + kind,
      kind: kind,
      username: str(d.user),
      label: template ? fill(template, values, false) : '',
      labelHtml: template ? fill(template, values, true) : '',
      text: text,
      html: escapeHtml(text),
      amount: amount,
      currency: str(d.currency),
      amountText: str(d.amountText),
      provider: str(d.provider),
      message: str(d.message),
      viewers: num(d.viewers, 0),
      months: num(d.months, 0),
      streakCount: num(d.streakCount, 0),
      channelPointsAwarded: num(d.channelPointsAwarded, 0),
      raw: d,
    };
  }

  // ---- dispatch ----

  function dispatchMod(d) {
    d = d && typeof d === 'object' ? d : {};
    var kind = str(d.kind);
    var target = str(d.target);
    if (kind === 'delete') {
      if (d.messageId) call('onDeleteMessage', str(d.messageId));
      else if (target) call('onDeleteUserMessages', target);
    } else if (kind === 'clear') {
      call('onDeleteUserMessages', target);
    } else if ((kind === 'ban' || kind === 'timeout') && target) {
      call('onDeleteUserMessages', target);
    }
  }

  function dispatch(event, data) {
    switch (event) {
      case 'chat:message':
        return dispatchMessage(data);
      case 'chat:event':
        return call('onEvent', normalizeEvent(data));
      case 'chat:mod':
        return dispatchMod(data);
      case 'chat:stats':
        return call('onStats', data);
      case 'chat:button':
        return call('onButton', data && typeof data === 'object' ? str(data.field) : '');
      case 'tts:speak':
      case 'tts:skip': {
        var voice = window.QelmVoice;
        if (preview || !voice) return;
        if (event === 'tts:speak') voice.take(data);
        else voice.skip();
        return;
      }
      default:
    }
  }

  function getConfig() {
    return config;
  }

  function connect() {
    if (!socket && typeof window.connectOverlay === 'function') socket = window.connectOverlay(dispatch);
  }

  function createBridge(h) {
    handlers = h && typeof h === 'object' ? h : {};
    connect();
    return { getConfig: getConfig };
  }

  // ---- boot ----

  function fetchJSON(url) {
    return fetch(url, { cache: 'no-store' })
      .then(function (r) {
        return r.ok ? r.json() : null;
      })
      .catch(function () {
        return null;
      });
  }

  function fetchText(url) {
    if (!url) return Promise.resolve('');
    return fetch(url, { cache: 'no-store' })
      .then(function (r) {
        return r.ok ? r.text() : '';
      })
      .catch(function () {
        return '';
      });
  }

  function chooseStyle(styles, wanted) {
    function byId(id) {
      for (var i = 0; i < styles.length; i++) if (styles[i] && styles[i].id === id) return styles[i];
      return null;
    }
    return byId(wanted) || byId('classic') || styles[0] || BUILTIN_CLASSIC;
  }

  function mergeFields(style, own) {
    var out = {};
    (Array.isArray(style.fields) ? style.fields : []).forEach(function (f) {
      if (f && f.key) out[f.key] = str(f.value);
    });
    Object.keys(own || {}).forEach(function (k) {
      var v = own[k];
      if (v != null && v !== '') out[k] = str(v);
    });
    return out;
  }

  function addStyle(text) {
    var el = document.createElement('style');
    el.textContent = text;
    document.head.appendChild(el);
  }

  function startPreview() {
    if (!previewOrigin || window.parent === window) return;
    window.addEventListener('message', function (e) {
      if (e.source !== window.parent || e.origin !== previewOrigin) return;
      var d = e.data;
      if (!d || typeof d !== 'object' || d.type !== 'chat-preview' || !Array.isArray(d.items)) return;
      d.items.forEach(function (item) {
        if (item && typeof item.event === 'string' && item.event.indexOf('chat:') === 0) dispatch(item.event, item.data);
      });
    });
    window.parent.postMessage({ type: 'chat-preview-ready' }, previewOrigin);
  }

  function boot(host) {
    return fetchJSON('/overlay/chat/config').then(function (answer) {
      var cfg = answer && typeof answer === 'object' && !Array.isArray(answer) ? answer : {};
      var styles = Array.isArray(cfg.styles) ? cfg.styles : [];
      var style = chooseStyle(styles, params.get('style') || str(cfg.style) || 'classic');
      var behavior = cfg.behavior && typeof cfg.behavior === 'object' ? cfg.behavior : {};
      config = {
        style: str(style.id) || 'classic',
        fields: mergeFields(style, cfg.fields && typeof cfg.fields === 'object' ? cfg.fields : {}),
        behavior: behavior,
        styles: styles,
        width: cfg.width,
        height: cfg.height,
      };
      if (typeof window.applyOverlaySize === 'function')
        window.applyOverlaySize(Number(cfg.width) || style.width, Number(cfg.height) || style.height);
      addStyle(
        '.emote{height:1.6em;width:auto;display:inline;vertical-align:middle}' +
          '.emote-gif{display:block;max-height:120px;width:auto}',
      );
      var fade = Number(behavior.edgeFadePx);
      if (fade > 0) {
        var mask = 'linear-gradient(to bottom, transparent 0, #000 ' + fade + 'px)';
        host.style.webkitMaskImage = mask;
        host.style.maskImage = mask;
      }
      return fetchText(style.html)
        .then(function (markup) {
          host.innerHTML = markup.trim() ? markup : DEFAULT_MARKUP;
          return fetchText(style.css);
        })
        .then(function (css) {
          addStyle(
            css.replace(/\{\{\s*([^{}\s]+)\s*\}\}/g, function (_, key) {
              return Object.prototype.hasOwnProperty.call(config.fields, key) ? config.fields[key] : '';
            }),
          );
          return new Promise(function (resolve) {
            if (!style.script) return resolve();
            var s = document.createElement('script');
            s.src = style.script;
            s.onload = resolve;
            s.onerror = resolve;
            document.body.appendChild(s);
          });
        })
        .then(function () {
          // A design whose script failed still keeps the page connected
          // (speech, reloads).
          connect();
          if (preview) startPreview();
        });
    });
  }

  window.QelmChat = {
    escapeHtml: escapeHtml,
    plural: plural,
    getConfig: getConfig,
    createBridge: createBridge,
    boot: boot,
  };
})();
