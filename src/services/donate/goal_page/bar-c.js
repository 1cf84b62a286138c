// The ring of bar-c: a 220 px ring with a 16 px stroke whose fill runs
// clockwise from the top, the runner riding on, outside or inside it, and
// the percentage in its middle. Before the shared page code.
window.GoalBar = (function () {
  const SIZE = 220;
  const STROKE = 16;
  const R = 102;
  const C = 2 * Math.PI * R;
  const ROOM = 28;
  const NS = 'http://www.w3.org/2000/svg';
  let svg, fillCircle, runner, stopsEl, shownPercent = 0, tween = null, last = null;
  function place(p) {
    shownPercent = p;
    fillCircle.setAttribute('stroke-dasharray', `${(C * p) / 100} ${C}`);
    fillCircle.dataset.percent = String(p);
    if (!last || !last.runner) return;
    const a = ((-90 + p * 3.6) * Math.PI) / 180;
    const off = last.runnerPos === 'right' ? 0.75 * STROKE : last.runnerPos === 'left' ? -0.75 * STROKE : 0;
    const size = last.runnerPos === 'center' ? STROKE : 28;
    const x = ROOM + SIZE / 2 + (R + off) * Math.cos(a);
    const y = ROOM + SIZE / 2 + (R + off) * Math.sin(a);
    runner.style.width = size + 'px';
    runner.style.height = size + 'px';
    runner.style.left = x - size / 2 + 'px';
    runner.style.top = y - size / 2 + 'px';
    runner.dataset.x = String(x);
    runner.dataset.y = String(y);
  }
  function gradient() {
    const css = getComputedStyle(document.documentElement).getPropertyValue('--fill-stops').trim();
    const parts = css ? css.split(/,(?![^(]*\))/).map((s) => s.trim()) : [];
    stopsEl.replaceChildren();
    for (const part of parts) {
      const m = /^(\S+)\s+([\d.]+)%$/.exec(part);
      if (!m) continue;
      const stop = document.createElementNS(NS, 'stop');
      stop.setAttribute('offset', m[2] + '%');
      stop.setAttribute('stop-color', m[1]);
      stopsEl.appendChild(stop);
    }
  }
  return {
    positions: ['center', 'right', 'left'],
    defaultPos: 'right',
    mount(area, el) {
      area.classList.add('ring');
      svg = document.createElementNS(NS, 'svg');
      svg.setAttribute('width', String(SIZE));
      svg.setAttribute('height', String(SIZE));
      svg.setAttribute('viewBox', `0 0 ${SIZE} ${SIZE}`);
      const defs = document.createElementNS(NS, 'defs');
      stopsEl = document.createElementNS(NS, 'linearGradient');
      stopsEl.id = 'ring-fill';
      for (const [k, v] of [['x1', '0'], ['y1', '0'], ['x2', '1'], ['y2', '1']]) stopsEl.setAttribute(k, v);
      defs.appendChild(stopsEl);
      const trackCircle = document.createElementNS(NS, 'circle');
      trackCircle.setAttribute('class', 'ring-track');
      fillCircle = document.createElementNS(NS, 'circle');
      fillCircle.setAttribute('class', 'ring-fill');
      fillCircle.setAttribute('stroke', 'url(#ring-fill)');
      fillCircle.setAttribute('stroke-linecap', 'round');
      fillCircle.setAttribute('transform', `rotate(-90 ${SIZE / 2} ${SIZE / 2})`);
      for (const c of [trackCircle, fillCircle]) {
        c.setAttribute('cx', String(SIZE / 2));
        c.setAttribute('cy', String(SIZE / 2));
        c.setAttribute('r', String(R));
        c.setAttribute('fill', 'none');
        c.setAttribute('stroke-width', String(STROKE));
      }
      svg.append(defs, trackCircle, fillCircle);
      runner = document.createElement('img');
      runner.className = 'runner';
      runner.alt = '';
      area.append(svg, runner, el.percent);
      el.percent.classList.add('ring-center');
    },
    draw(s) {
      last = s;
      gradient();
      runner.hidden = !s.runner;
      if (s.runner && runner.getAttribute('src') !== s.runner) runner.src = s.runner;
      if (tween) cancelAnimationFrame(tween);
      tween = null;
      const from = shownPercent;
      const to = s.percent;
      if (!s.animate || from === to) {
        place(to);
        return;
      }
      const start = performance.now();
      const step = (now) => {
        const t = Math.min(1, (now - start) / 600);
        const e = 1 + Math.pow(t - 1, 3);
        place(from + (to - from) * e);
        tween = t < 1 ? requestAnimationFrame(step) : null;
      };
      tween = requestAnimationFrame(step);
    },
  };
})();
