// Built-in style "figurines": a shelf of the collection with the drawn
// figurine lit up, filled with colour, risen or assembled from shards.
(function () {
  'use strict';
  var G = window.GachaOverlay;
  if (!G) return;

  var CSS =
    '.gf-root{position:absolute;inset:0;--rarity:#ffd24a}' +
    '.gf-board{position:absolute;left:0;top:0;width:100%;box-sizing:border-box;padding:18px 18px 28px;border-radius:18px;' +
    'background:linear-gradient(180deg,rgba(42,28,18,.82),rgba(18,12,8,.88));box-shadow:0 18px 48px rgba(0,0,0,.5);' +
    'border:1px solid rgba(255,210,140,.18)}' +
    '.gf-heading{text-transform:uppercase;letter-spacing:.12em;opacity:.7;text-align:center;margin-bottom:10px;' +
    'font-family:var(--gacha-sub-font,var(--gacha-font,"Segoe UI",system-ui,sans-serif));font-size:var(--gacha-sub-size,13px);' +
    'color:var(--gacha-sub-color,#fff);text-shadow:var(--gacha-sub-shadow,0 1px 4px #000)}' +
    '.gf-row{display:flex;flex-wrap:wrap;justify-content:center;gap:18px 22px}' +
    '.gf-slot{width:92px;display:flex;flex-direction:column;align-items:center;gap:6px}' +
    '.gf-slot.gf-missing{opacity:.42}' +
    '.gf-slot.gf-missing .gf-figure{transform:scale(.96)}' +
    '.gf-figure{position:relative;width:84px;height:110px;display:flex;align-items:center;justify-content:center;font-size:36px;border-radius:8px}' +
    '.gf-figure img{width:100%;height:100%;object-fit:contain;display:block}' +
    '.gf-label{width:92px;white-space:nowrap;overflow:hidden;text-overflow:ellipsis;text-align:center;' +
    'font-family:var(--gacha-title-font,var(--gacha-font,"Segoe UI",system-ui,sans-serif));font-size:11px;' +
    'color:var(--gacha-title-color,#fff);text-shadow:0 1px 3px #000}' +
    '.gf-plank{height:10px;margin-top:4px;border-radius:4px;background:linear-gradient(180deg,#8a5a32,#5a3518);' +
    'box-shadow:0 6px 10px rgba(0,0,0,.35)}' +
    '.gf-caption{margin-top:12px;text-align:center}' +
    '.gf-root .meta .name{font-family:var(--gacha-title-font,var(--gacha-font,"Segoe UI",system-ui,sans-serif));' +
    'font-size:var(--gacha-title-size,15px);font-weight:700;color:var(--gacha-title-color,#fff);' +
    'text-shadow:var(--gacha-title-shadow,0 1px 4px #000)}' +
    '.gf-root .meta .sub{margin-top:4px;font-family:var(--gacha-sub-font,var(--gacha-font,"Segoe UI",system-ui,sans-serif));' +
    'font-size:var(--gacha-sub-size,13px);color:var(--gacha-sub-color,#fff);text-shadow:var(--gacha-sub-shadow,0 1px 4px #000)}' +
    '.gf-fresh .gf-figure{filter:drop-shadow(0 10px 16px rgba(0,0,0,.4))}' +
    '.gf-spotlight .gf-figure::before{content:"";position:absolute;inset:-10px;border-radius:16px;pointer-events:none;' +
    'animation:gf-spot 1.2s ease forwards}' +
    '@keyframes gf-spot{0%{box-shadow:0 0 0 0 transparent;opacity:1}40%{box-shadow:0 0 22px 8px var(--rarity);opacity:1}' +
    '100%{box-shadow:0 0 12px 2px var(--rarity);opacity:.28}}' +
    '.gf-color-fill .gf-figure::after{content:"";position:absolute;inset:0;border-radius:8px;background:#1a140f;' +
    'pointer-events:none;animation:gf-fill 1.4s ease forwards}' +
    '@keyframes gf-fill{0%{opacity:.88}100%{opacity:0}}' +
    '.gf-rise .gf-figure{animation:gf-rise .7s cubic-bezier(.2,.9,.2,1) both}' +
    '@keyframes gf-rise{0%{transform:translateY(70px);opacity:0}100%{transform:none;opacity:1}}' +
    '.gf-board.gf-board-rise{animation:gf-board .7s cubic-bezier(.2,.85,.2,1) both}' +
    '@keyframes gf-board{0%{transform:translateY(80px)}100%{transform:none}}' +
    '.gf-shatter .gf-figure{animation:gf-shatter 1.1s ease both}' +
    '@keyframes gf-shatter{0%{transform:scale(.4) rotate(-12deg);opacity:0}35%{transform:scale(1.12) rotate(4deg);opacity:1}' +
    '100%{transform:none;opacity:1}}';

  function inject() {
    if (document.getElementById('gacha-style-figurines')) return;
    var el = document.createElement('style');
    el.id = 'gacha-style-figurines';
    el.textContent = CSS;
    document.head.appendChild(el);
  }

  G.registerStyle({
    id: 'figurines',
    play: function (root, ctx) {
      inject();
      var d = ctx.data || {};
      var item = d.item || {};
      var reveal = d.reveal || 'spotlight';
      var shelf =
        Array.isArray(d.catalog) && d.catalog.length
          ? d.catalog
          : [{ id: item.id, name: item.name, rarity: item.rarity, assets: item.assets, owned: true }];
      var holder = document.createElement('div');
      holder.className = 'gf-root';
      holder.style.setProperty('--rarity', d.rarityColor || '#ffd24a');
      var showTitle = G.textVisible(d.overlay, 'title');
      var showSub = G.textVisible(d.overlay, 'sub');
      var slots = '';
      shelf.forEach(function (e, i) {
        var fresh = e.id === item.id;
        var owned = e.owned || fresh;
        var a = e.assets || {};
        var url = ctx.assetURL(a.figure || a.image);
        var pic = url ? '<img src="' + ctx.escapeHtml(url) + '" alt="">' : owned ? '◆' : '◇';
        slots +=
          '<div class="gf-slot' +
          (owned ? '' : ' gf-missing') +
          (fresh ? ' gf-fresh gf-' + ctx.escapeHtml(reveal) : '') +
          '" data-index="' +
          i +
          '"><div class="gf-figure">' +
          pic +
          '</div>' +
          (showTitle ? '<div class="gf-label">' + ctx.escapeHtml(e.name || '') + '</div>' : '') +
          '</div>';
      });
      var heading = d.collectionName || d.collection || 'Gacha';
      var sub = ctx.escapeHtml(d.user || '') + (d.rarityName ? ' · ' + ctx.escapeHtml(d.rarityName) : '');
      holder.innerHTML =
        '<div class="gf-board' +
        (reveal === 'rise' ? ' gf-board-rise' : '') +
        '">' +
        (showSub ? '<div class="gf-heading">' + ctx.escapeHtml(heading) + '</div>' : '') +
        '<div class="gf-row">' +
        slots +
        '</div><div class="gf-plank"></div><div class="gf-caption">' +
        G.captionHTML(d.overlay, ctx.escapeHtml(item.name || ''), sub) +
        '</div></div>';
      root.appendChild(holder);
      var board = holder.querySelector('.gf-board');
      var freshSlot = holder.querySelector('.gf-fresh');
      var stampHost = freshSlot ? freshSlot.querySelector('.gf-figure') || freshSlot : board;
      G.attachFlags(holder.querySelector('.gf-caption') || board, d, { stampHost: stampHost });
      var enter = d.enter || 'fade';
      if (reveal === 'rise' && enter === 'slide') enter = 'fade';
      return G.readyImages(holder, 800)
        .then(function () {
          return G.motion.in(board, enter);
        })
        .then(function () {
          return G.wait(G.holdMs(d, 5600));
        })
        .then(function () {
          return G.motion.out(board, d.exit);
        });
    },
  });
})();
