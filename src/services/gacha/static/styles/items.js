// Built-in style "items": an item picture that drops, bursts, bounces,
// zooms or pops with confetti, with its caption beneath.
(function () {
  'use strict';
  var G = window.GachaOverlay;
  if (!G) return;

  var CSS =
    '.gi-root{position:absolute;inset:0;--rarity:#5b9dff}' +
    '.gi-block{position:absolute;left:28px;top:28px;display:flex;flex-direction:column;align-items:flex-start;gap:10px}' +
    '.gi-art{position:relative;width:160px;height:160px;box-sizing:border-box;border-radius:24px;border:3px solid var(--rarity);' +
    'background:rgba(12,16,28,.72);box-shadow:0 18px 40px rgba(0,0,0,.4);display:flex;align-items:center;justify-content:center}' +
    '.gi-art img{width:100%;height:100%;object-fit:contain;display:block;border-radius:21px}' +
    '.gi-ph{font-size:42px}' +
    '.gi-root .name{font-family:var(--gacha-title-font,var(--gacha-font,"Segoe UI",system-ui,sans-serif));' +
    'font-size:var(--gacha-title-size,26px);font-weight:800;color:var(--gacha-title-color,#fff);' +
    'text-shadow:var(--gacha-title-shadow,0 2px 8px #000)}' +
    '.gi-root .sub{font-family:var(--gacha-sub-font,var(--gacha-font,"Segoe UI",system-ui,sans-serif));' +
    'font-size:var(--gacha-sub-size,14px);opacity:.85;color:var(--gacha-sub-color,#fff);' +
    'text-shadow:var(--gacha-sub-shadow,0 1px 4px #000)}' +
    '.gi-drop{animation:gi-drop .7s cubic-bezier(.2,.9,.25,1.05) both}' +
    '@keyframes gi-drop{0%{transform:translateY(-140px) scale(.92)}70%{transform:translateY(8px) scale(1.04)}100%{transform:none}}' +
    '.gi-bounce{animation:gi-bounce .7s cubic-bezier(.2,1.4,.3,1) both}' +
    '@keyframes gi-bounce{0%{transform:translateY(-80px) scale(.7)}55%{transform:translateY(10px) scale(1.08)}' +
    '75%{transform:translateY(-8px)}100%{transform:none}}' +
    '.gi-burst{animation:gi-burst .7s ease both}' +
    '@keyframes gi-burst{0%{transform:scale(.4)}60%{transform:scale(1.16)}100%{transform:none}}' +
    '.gi-flash{position:absolute;inset:0;border-radius:21px;background:#fff;pointer-events:none;animation:gi-flash .7s ease both}' +
    '@keyframes gi-flash{0%{opacity:.55}100%{opacity:0}}' +
    '.gi-zoom{animation:gi-zoom .65s ease both}' +
    '@keyframes gi-zoom{0%{transform:scale(2.2)}100%{transform:none}}' +
    '.gi-pop{animation:gi-pop .55s cubic-bezier(.2,1.3,.3,1) both}' +
    '@keyframes gi-pop{0%{transform:scale(.2) rotate(-12deg)}55%{transform:scale(1.12) rotate(8deg)}100%{transform:none}}' +
    '.gi-confetti{position:absolute;left:-24px;top:-24px;right:-24px;bottom:-24px;pointer-events:none}' +
    '.gi-piece{position:absolute;left:50%;top:50%;width:8px;height:8px;margin:-4px 0 0 -4px;border-radius:50%;' +
    'background:var(--rarity);animation:gi-fly 1.1s ease-out both}' +
    '@keyframes gi-fly{0%{transform:translate(0,0) scale(1);opacity:1}' +
    '100%{transform:translate(var(--dx),var(--dy)) scale(.4);opacity:0}}';

  function inject() {
    if (document.getElementById('gacha-style-items')) return;
    var el = document.createElement('style');
    el.id = 'gacha-style-items';
    el.textContent = CSS;
    document.head.appendChild(el);
  }

  // 12 pieces plus 6 for every rarity step.
  function confettiCount(order) {
    var n = Number(order) || 0;
    return 12 + 6 * Math.max(0, Math.floor(n));
  }

  function throwConfetti(art, order) {
    var box = document.createElement('div');
    box.className = 'gi-confetti';
    var count = confettiCount(order);
    for (var i = 0; i < count; i++) {
      var p = document.createElement('div');
      p.className = 'gi-piece';
      var angle = (2 * Math.PI * i) / count;
      var dist = 48 + Math.random() * 70;
      p.style.setProperty('--dx', Math.round(Math.cos(angle) * dist) + 'px');
      p.style.setProperty('--dy', Math.round(Math.sin(angle) * dist) + 'px');
      p.style.animationDelay = Math.round(Math.random() * 120) + 'ms';
      box.appendChild(p);
    }
    art.appendChild(box);
    return count;
  }

  function enterKind(d) {
    var reveal = d.reveal || 'drop';
    if (reveal === 'drop') return 'fade';
    if (reveal === 'bounce' && d.enter === 'bounce') return 'fade';
    return d.enter || 'fade';
  }

  G.registerStyle({
    id: 'items',
    confettiCount: confettiCount,
    play: function (root, ctx) {
      inject();
      var d = ctx.data || {};
      var item = d.item || {};
      var assets = item.assets || {};
      var reveal = d.reveal || 'drop';
      var holder = document.createElement('div');
      holder.className = 'gi-root';
      holder.style.setProperty('--rarity', d.rarityColor || '#5b9dff');
      var url = ctx.assetURL(assets.image || assets.face);
      var pic = url ? '<img src="' + ctx.escapeHtml(url) + '" alt="">' : '<div class="gi-ph">✦</div>';
      var sub = ctx.escapeHtml(d.user || '') + (d.rarityName ? ' · ' + ctx.escapeHtml(d.rarityName) : '');
      holder.innerHTML =
        '<div class="gi-block"><div class="gi-art">' +
        pic +
        '</div>' +
        G.wrapText('name', ctx.escapeHtml(item.name || '—'), G.textVisible(d.overlay, 'title')) +
        G.wrapText('sub', sub, G.textVisible(d.overlay, 'sub')) +
        '</div>';
      root.appendChild(holder);
      var block = holder.querySelector('.gi-block');
      var art = holder.querySelector('.gi-art');
      return G.readyImages(holder, 800)
        .then(function () {
          if (reveal === 'drop') art.classList.add('gi-drop');
          if (reveal === 'bounce') art.classList.add('gi-bounce');
          return G.motion.in(block, enterKind(d));
        })
        .then(function () {
          if (reveal === 'burst') {
            art.classList.add('gi-burst');
            var flash = document.createElement('div');
            flash.className = 'gi-flash';
            art.appendChild(flash);
          } else if (reveal === 'zoom') {
            art.classList.add('gi-zoom');
          } else if (reveal === 'confetti') {
            art.classList.add('gi-pop');
            throwConfetti(art, d.rarityOrder);
          }
          G.attachFlags(block, d, { stampHost: art });
          return G.wait(G.holdMs(d, 3200));
        })
        .then(function () {
          return G.motion.out(block, d.exit);
        });
    },
  });
})();
