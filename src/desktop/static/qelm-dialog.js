// Questions of the program in the browser back end: it asks through an event,
// the page answers with the chosen button, or with the path of the file to
// open ("" to cancel), or puts the program's text on the browser's clipboard.
(() => {
  const base = location.pathname.replace(/\/[^/]*$/, '');
  const answer = (id, button) =>
    fetch(`${base}/call`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ name: 'runtime.dialogAnswer', args: [id, button] }),
    });
  const ask = (d) => {
    const buttons = d.buttons && d.buttons.length ? d.buttons : ['OK'];
    const text = d.title ? `${d.title}\n\n${d.message}` : d.message;
    if (buttons.length === 1) {
      window.alert(text);
      return buttons[0];
    }
    const first = buttons.find((b) => b !== d.cancelButton) || buttons[0];
    return window.confirm(text) ? first : d.cancelButton || buttons[buttons.length - 1];
  };
  const askFile = (d) => {
    const kinds = (d.filters || []).map((f) => f.displayName).join(', ');
    // A save dialog offers its suggested name to start from.
    const path = window.prompt(kinds ? `${d.title}\n${kinds}` : d.title, d.mode === 'save' ? d.defaultName || '' : '');
    return path == null ? '' : String(path);
  };
  const connect = (delay) => {
    const ws = new WebSocket(`${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}${base}/events?only=runtime`);
    ws.onopen = () => (delay = 250);
    ws.onmessage = (ev) => {
      let m;
      try {
        m = JSON.parse(String(ev.data));
      } catch {
        return;
      }
      if (!m || !m.data) return;
      if (m.event === 'runtime:dialog') setTimeout(() => answer(m.data.id, ask(m.data)), 0);
      if (m.event === 'runtime:openFile') setTimeout(() => answer(m.data.id, askFile(m.data)), 0);
      if (m.event === 'runtime:clipboard') {
        const write = navigator.clipboard ? navigator.clipboard.writeText(String(m.data.text)) : Promise.reject(new Error('no clipboard'));
        write.then(
          () => answer(m.data.id, 'ok'),
          (err) => answer(m.data.id, String((err && err.message) || err)),
        );
      }
    };
    ws.onclose = () => setTimeout(() => connect(Math.min(delay * 2, 5000)), delay);
  };
  connect(250);
})();
