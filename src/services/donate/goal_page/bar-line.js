// The straight bar of bar-h and bar-v: a track with a fill growing from its
// start and a runner picture riding on it. Before the shared page code.
function lineBar(vertical, positions) {
  const ROOM_ALONG = 16;
  const ROOM_ACROSS = 28;
  const OUTER = 28;
  let track, fill, runner;
  return {
    positions,
    defaultPos: 'center',
    mount(area) {
      area.classList.add(vertical ? 'line-v' : 'line-h');
      track = document.createElement('div');
      track.className = 'track';
      fill = document.createElement('div');
      fill.className = 'fill';
      track.appendChild(fill);
      runner = document.createElement('img');
      runner.className = 'runner';
      runner.alt = '';
      area.append(track, runner);
    },
    draw(s) {
      const L = Math.max(0, s.barLength - 2);
      const size = s.runnerPos === 'center' ? Math.max(s.barThickness - 2, 8) : OUTER;
      const shown = !!s.runner;
      const n = Math.min(size, L);
      const full = s.percent >= 100;
      const length = shown && s.runnerPos === 'center' && !full ? n + ((L - n) * s.percent) / 100 : (L * s.percent) / 100;
      track.style.setProperty(vertical ? 'height' : 'width', s.barLength + 'px');
      track.style.setProperty(vertical ? 'width' : 'height', s.barThickness + 'px');
      fill.style.setProperty(vertical ? 'height' : 'width', length + 'px');
      fill.style.setProperty(vertical ? 'width' : 'height', '100%');
      fill.classList.toggle('full', full);
      fill.dataset.length = String(length);
      document.body.classList.toggle('bounce', !!s.bounce);
      runner.hidden = !shown;
      if (!shown) return;
      if (runner.getAttribute('src') !== s.runner) runner.src = s.runner;
      runner.style.width = size + 'px';
      runner.style.height = size + 'px';
      const along = s.runnerPos === 'center' ? ROOM_ALONG + 1 + (length - n / 2) : ROOM_ALONG + 1 + (L * s.percent) / 100;
      const axis = ROOM_ACROSS + s.barThickness / 2;
      let across = axis;
      if (s.runnerPos === positions[1]) across = ROOM_ACROSS - size / 2;
      else if (s.runnerPos === positions[2]) across = ROOM_ACROSS + s.barThickness + size / 2;
      runner.dataset.along = String(along);
      runner.dataset.across = String(across);
      if (vertical) {
        runner.style.bottom = along - size / 2 + 'px';
        runner.style.left = across - size / 2 + 'px';
      } else {
        runner.style.left = along - size / 2 + 'px';
        runner.style.top = across - size / 2 + 'px';
      }
    },
  };
}
