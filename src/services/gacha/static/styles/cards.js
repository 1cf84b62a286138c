// Built-in style "cards": a card that turns over (flip, deal, envelope) or
// a reel of the collection's cards that stops on the drawn one.
(function () {
  'use strict';
  var G = window.GachaOverlay;
  if (!G) return;

  var CSS =
    '.gc-root{position:absolute;inset:0;--rarity:#ffd24a}' +
    '.gc-block{position:absolute;left:28px;top:28px;display:flex;flex-direction:column;align-items:center;gap:12px}' +
    '.gc-scene{width:180px;height:252px;perspective:900px}' +
    '.gc-scene.gc-deal{animation:gc-deal .55s cubic-bezier(.2,.85,.2,1) both}' +
    '@keyframes gc-deal{0%{transform:translate(160px,-28px) rotate(-18deg)}58%{transform:translate(-10px,8px) rotate(5deg)}100%{transform:none}}' +
    '.gc-card{position:relative;width:100%;height:100%;border-radius:14px;box-shadow:0 16px 40px rgba(0,0,0,.45);' +
    'transform-style:preserve-3d;transition:transform .7s cubic-bezier(.2,.8,.2,1)}' +
    '.gc-card.gc-turned{transform:rotateY(180deg)}' +
    '.gc-face{position:absolute;inset:0;box-sizing:border-box;border:3px solid var(--rarity);border-radius:14px;' +
    'background:#161b2c;overflow:hidden;backface-visibility:hidden;display:flex;align-items:center;justify-content:center}' +
    '.gc-face img{width:100%;height:100%;object-fit:cover;display:block}' +
    '.gc-front{transform:rotateY(180deg)}' +
    '.gc-ph{font-weight:bold;font-size:18px;padding:12px;text-align:center}' +
    '.gc-root .meta{max-width:240px;text-align:center}' +
    '.gc-root .meta .name{font-family:var(--gacha-title-font,var(--gacha-font,"Segoe UI",system-ui,sans-serif));' +
    'font-size:var(--gacha-title-size,22px);font-weight:700;color:var(--gacha-title-color,#fff);' +
    'text-shadow:var(--gacha-title-shadow,0 1px 4px #000)}' +
    '.gc-root .meta .sub{margin-top:4px;font-family:var(--gacha-sub-font,var(--gacha-font,"Segoe UI",system-ui,sans-serif));' +
    'font-size:var(--gacha-sub-size,13px);opacity:.85;color:var(--gacha-sub-color,#fff);' +
    'text-shadow:var(--gacha-sub-shadow,0 1px 4px #000)}' +
    '.gc-envelope{width:168px;height:220px;border-radius:16px;background:linear-gradient(160deg,#2a3348,#121722);' +
    'border:3px solid var(--rarity);box-shadow:0 16px 36px rgba(0,0,0,.45);display:flex;align-items:center;' +
    'justify-content:center;font-size:48px;animation:gc-shake .7s ease both}' +
    '@keyframes gc-shake{20%{transform:translateY(4px) rotate(-8deg) scale(1.04)}40%{transform:rotate(9deg) scale(1.04)}' +
    '60%{transform:rotate(-6deg) scale(1.04)}80%{transform:rotate(4deg)}100%{transform:none}}' +
    '.gc-reel{position:absolute;inset:0;display:flex;flex-direction:column;align-items:center;padding:18px 0 28px;box-sizing:border-box}' +
    '.gc-ptr{width:0;height:0;border-left:14px solid transparent;border-right:14px solid transparent}' +
    '.gc-ptr-down{border-top:18px solid var(--rarity);margin-bottom:6px}' +
    '.gc-ptr-up{border-bottom:18px solid var(--rarity);margin-top:6px}' +
    '.gc-window{position:relative;width:100%;height:196px;overflow:hidden;' +
    '-webkit-mask-image:linear-gradient(90deg,transparent,#000 12%,#000 88%,transparent);' +
    'mask-image:linear-gradient(90deg,transparent,#000 12%,#000 88%,transparent)}' +
    '.gc-strip{position:absolute;left:0;top:0;display:flex;gap:12px}' +
    '.gc-cell{flex:none;width:140px;height:196px;box-sizing:border-box;border-radius:12px;border:3px solid rgba(255,255,255,.18);' +
    'background:#161b2c;box-shadow:0 10px 24px rgba(0,0,0,.4);overflow:hidden;display:flex;align-items:center;' +
    'justify-content:center;font-weight:bold;text-align:center;transition:opacity .3s ease}' +
    '.gc-cell img{width:100%;height:100%;object-fit:cover;display:block}' +
    '.gc-cell.gc-win{border-color:var(--rarity)}' +
    '.gc-landed .gc-cell{opacity:.5}' +
    '.gc-landed .gc-cell.gc-win{opacity:1;box-shadow:0 0 0 3px var(--rarity),0 16px 40px rgba(0,0,0,.5)}' +
    '.gc-frame{position:absolute;left:50%;top:0;width:140px;height:196px;margin-left:-70px;box-sizing:border-box;' +
    'border:3px solid var(--rarity);border-radius:14px;box-shadow:0 0 0 2px rgba(0,0,0,.45);pointer-events:none;z-index:2}' +
    '.gc-reel-caption{margin-top:14px;text-align:center}' +
    '.gc-reel-caption .gc-rn{color:var(--rarity);font-size:22px;font-weight:700}' +
    '.gc-reel-caption .gc-rs{opacity:.85}';

  function inject() {
    if (document.getElementById('gacha-style-cards')) return;
    var el = document.createElement('style');
    el.id = 'gacha-style-cards';
    el.textContent = CSS;
    document.head.appendChild(el);
  }

  function img(ctx, path) {
    var url = ctx.assetURL(path);
    return url ? '<img src="' + ctx.escapeHtml(url) + '" alt="">' : '';
  }

  function subLine(ctx, d, rarityFallback) {
    var rarity = d.rarityName || (rarityFallback ? (d.item && d.item.rarity) || '' : '');
    return ctx.escapeHtml(d.user || '') + (rarity ? ' · ' + ctx.escapeHtml(rarity) : '');
  }

  function cardBlock(root, ctx, envelope) {
    var d = ctx.data;
    var item = d.item || {};
    var assets = item.assets || {};
    var name = item.name || '—';
    var block = document.createElement('div');
    block.className = 'gc-block';
    var back = img(ctx, assets.back) || '<div class="gc-ph">★</div>';
    var front = img(ctx, assets.face) || '<div class="gc-ph">' + ctx.escapeHtml(name) + '</div>';
    var scene =
      '<div class="gc-scene"><div class="gc-card"><div class="gc-face gc-back">' +
      back +
      '</div><div class="gc-face gc-front">' +
      front +
      '</div></div></div>';
    block.innerHTML =
      (envelope ? '<div class="gc-envelope">✉</div>' : scene) +
      G.captionHTML(d.overlay, ctx.escapeHtml(name), subLine(ctx, d, true));
    root.appendChild(block);
    return { block: block, sceneHTML: scene };
  }

  function turn(block, d) {
    var card = block.querySelector('.gc-card');
    card.classList.add('gc-turned');
    G.attachFlags(block, d, { stampHost: block.querySelector('.gc-front') });
  }

  function flip(root, ctx, deal) {
    var d = ctx.data;
    var b = cardBlock(root, ctx, false).block;
    return G.readyImages(b, 800)
      .then(function () {
        if (deal) b.querySelector('.gc-scene').classList.add('gc-deal');
        G.motion.in(b, d.enter);
        return G.wait(deal ? 560 : 40);
      })
      .then(function () {
        turn(b, d);
        return G.wait(G.holdMs(d, 3200));
      })
      .then(function () {
        return G.motion.out(b, d.exit);
      });
  }

  function pack(root, ctx) {
    var d = ctx.data;
    var made = cardBlock(root, ctx, true);
    var b = made.block;
    return G.readyImages(b, 800)
      .then(function () {
        return G.motion.in(b, d.enter || 'zoom');
      })
      .then(function () {
        return G.wait(700);
      })
      .then(function () {
        var env = b.querySelector('.gc-envelope');
        var holder = document.createElement('div');
        holder.innerHTML = made.sceneHTML;
        env.replaceWith(holder.firstChild);
        return G.readyImages(b, 800);
      })
      .then(function () {
        return G.wait(80);
      })
      .then(function () {
        turn(b, d);
        return G.wait(G.holdMs(d, 3200));
      })
      .then(function () {
        return G.motion.out(b, d.exit);
      });
  }

  // The reel's cells: the catalog three times, then whole copies until
  // there are at least 24; cell 18 holds the drawn card.
  function reelCells(d) {
    var pool = Array.isArray(d.catalog) && d.catalog.length ? d.catalog : [d.item || {}];
    var cells = [];
    for (var i = 0; i < 3; i++) cells = cells.concat(pool);
    while (cells.length < 24) cells = cells.concat(pool);
    cells[18] = d.item || {};
    return cells;
  }

  function cellHTML(ctx, entry, win) {
    var a = entry.assets || {};
    var pic = img(ctx, a.face || a.image || a.figure) || ctx.escapeHtml(entry.name || '★');
    return '<div class="gc-cell' + (win ? ' gc-win' : '') + '">' + pic + '</div>';
  }

  function reel(root, ctx) {
    var d = ctx.data;
    var cells = reelCells(d);
    var wrap = document.createElement('div');
    wrap.className = 'gc-reel';
    var html = '';
    for (var i = 0; i < cells.length; i++) html += cellHTML(ctx, cells[i], i === 18);
    wrap.innerHTML =
      '<div class="gc-ptr gc-ptr-down"></div><div class="gc-window"><div class="gc-strip">' +
      html +
      '</div><div class="gc-frame"></div></div><div class="gc-ptr gc-ptr-up"></div>' +
      '<div class="gc-reel-caption"><div class="gc-rn">' +
      ctx.escapeHtml((d.item && d.item.name) || '—') +
      '</div><div class="gc-rs">' +
      subLine(ctx, d, false) +
      '</div></div>';
    root.appendChild(wrap);
    var strip = wrap.querySelector('.gc-strip');
    var win = wrap.querySelectorAll('.gc-cell')[18];
    var shift = 80;
    strip.style.transition = 'none';
    strip.style.transform = 'translateX(' + shift + 'px)';
    return G.readyImages(wrap, 1200)
      .then(function () {
        return G.motion.in(wrap, d.enter || 'slide');
      })
      .then(function () {
        var w = wrap.querySelector('.gc-window').getBoundingClientRect();
        var c = win.getBoundingClientRect();
        var scale = w.width ? wrap.querySelector('.gc-window').offsetWidth / w.width : 1;
        var target = Math.round(shift + (w.left + w.width / 2 - (c.left + c.width / 2)) * scale);
        void strip.offsetWidth;
        strip.style.transition = 'transform 1.9s cubic-bezier(.2,.7,.15,1)';
        strip.style.transform = 'translateX(' + target + 'px)';
        return G.wait(2000);
      })
      .then(function () {
        wrap.classList.add('gc-landed');
        G.attachFlags(wrap, d, { stampHost: win });
        return G.wait(G.holdMs(d, 1600));
      })
      .then(function () {
        return G.motion.out(wrap, d.exit);
      });
  }

  G.registerStyle({
    id: 'cards',
    reelCells: reelCells,
    play: function (root, ctx) {
      inject();
      var d = ctx.data || {};
      var holder = document.createElement('div');
      holder.className = 'gc-root';
      holder.style.setProperty('--rarity', d.rarityColor || '#ffd24a');
      root.appendChild(holder);
      var reveal = d.reveal || 'flip';
      if (reveal === 'reel') return reel(holder, ctx);
      if (reveal === 'pack') return pack(holder, ctx);
      return flip(holder, ctx, reveal === 'deal');
    },
  });
})();
