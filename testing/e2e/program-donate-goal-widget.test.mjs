// The goal fed by a service's goal widget, against the real program and the
// local DonateX and DonationAlerts goal-widget peers: the streamer picks the
// widget source on the goal tab and pastes a widget link; the state block,
// GetGoalState and the goal stream of the pages follow what the peer
// pushes; a refused subscription shows as "Не обновляется" with its text;
// and the widget token never reaches the state, the events or the log.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { callProgram, dataRoot, freePort, programWalks, screenshot, startPeer, startProgram, streamHead } from './harness.mjs';
import { menu, skipWelcome, waitFor } from './pages.mjs';

const walks = programWalks();
const { PROGRAM, skip } = walks;
const WIDGET = '0f8fad5b-d9cb-469f-a165-70867728950e';
const TOKEN = 'wt-secret-e2e-77';

test('goal from a DonateX and a DonationAlerts goal widget', { skip, timeout: 170000 }, async () => {
  const dx = await startPeer('goalwidget_donatex.js');
  const da = await startPeer('goalwidget_donationalerts.js', ['--widget-token', TOKEN]);
  const port = await freePort();
  const prog = await startProgram(
    PROGRAM,
    {
      QELM_ENDPOINT_DONATEX_SITE: dx.base,
      QELM_ENDPOINT_DONATIONALERTS_API: da.base,
      QELM_ENDPOINT_DONATIONALERTS_SOCKET: `ws://127.0.0.1:${da.port}/connection/websocket`,
      // The DonationAlerts peer serves the widget page itself, so its host
      // stands for the DonationAlerts site.
      QELM_ENDPOINT_DONATIONALERTS_DOMAIN: '127.0.0.1',
    },
    {
      prepare: async (home) => {
        const cfg = join(dataRoot(home), 'config');
        mkdirSync(cfg, { recursive: true });
        writeFileSync(join(cfg, 'app.json'), JSON.stringify({ httpPort: port, enabledPlugins: ['donations'] }) + '\n');
      },
    },
  );
  const donate = () => {
    try {
      return JSON.parse(readFileSync(join(dataRoot(prog.home), 'config', 'donate.json'), 'utf8'));
    } catch {
      return { goal: {} };
    }
  };
  const goalState = async () => (await callProgram(prog.url, 'GetGoalState')).result ?? {};
  const events = `/overlay/goal/d/bar-h/events`;
  try {
    const page = await walks.browser.newPage();
    await page.setViewportSize({ width: 1400, height: 1000 });
    const seen = [];
    page.on('websocket', (ws) => ws.on('framereceived', (f) => typeof f.payload === 'string' && seen.push(f.payload)));
    await page.goto(prog.url);
    await skipWelcome(page);
    await menu(page).locator('.nav-item.plugin', { hasText: 'Донаты' }).click();
    const screen = page.locator('.donate-screen');
    await screen.waitFor();
    await screen.getByRole('tab', { name: 'Цель сбора' }).click();
    const tab = screen.getByRole('tabpanel', { name: 'Цель сбора' });
    const state = tab.locator('section.state');

    // DonateX: the widget source, then the link.
    await tab.locator('select[name="goalSource"]').selectOption('widget');
    await waitFor(() => donate().goal.source === 'widget', 5000, 'the widget source saved');
    await state.getByText('Вставьте ссылку виджета цели.').waitFor();
    assert.match((await streamHead(port, events, 'idleState')).body, /"type":"idleState"/);
    await tab.locator('textarea[name="goalWidgetUrl"]').fill(`https://donatex.gg/widgets/donation-goal/${WIDGET}`);
    await waitFor(() => (donate().goal.widgetUrl || '').endsWith(WIDGET), 5000, 'the widget link saved');
    await state.locator('.amount', { hasText: '1000 / 5000 ₽' }).waitFor({ timeout: 10000 });
    await state.locator('.badge', { hasText: 'Обновляется' }).waitFor();
    await waitFor(() => dx.output().includes(`join ${WIDGET}`), 5000, 'the join of the goal group');
    assert.match((await streamHead(port, events, '"current":1000')).body, /"title":"Новый микрофон","current":1000,"target":5000/);

    await dx.control('push', { target: 'UpdateGoalAmount', arguments: ['1500.50'] });
    await state.locator('.amount', { hasText: '1500,5 / 5000 ₽' }).waitFor({ timeout: 5000 });
    await state.locator('.goal-line', { hasText: 'Собрано 30%.' }).waitFor();
    const g = await goalState();
    assert.equal(g.current, 1500.5);
    assert.equal(g.provider, 'donatex');
    assert.equal(g.connected, true);
    assert.match((await streamHead(port, events, '1500.5')).body, /"current":1500\.5/);
    await screenshot(page, 'donate-goal-widget-donatex.png');

    // The goal page in OBS follows the same stream.
    const obs = await walks.browser.context.newPage();
    await obs.setViewportSize({ width: 800, height: 300 });
    await obs.goto(`http://127.0.0.1:${port}/overlay/goal`);
    // bar-h: the 22 px runner plus 30 % of the 256 px left of the track.
    await obs.waitForFunction(() => Math.abs(Number(document.querySelector('.fill')?.dataset.length) - (22 + 256 * 0.3001)) < 0.5,
      null, { timeout: 10000 });
    await screenshot(obs, 'donate-goal-widget-page.png');
    await obs.close();

    // DonationAlerts: a new link replaces the watcher.
    await tab.locator('textarea[name="goalWidgetUrl"]').fill(`${da.base}/widget/goal/42?token=${TOKEN}`);
    await state.locator('.amount', { hasText: '300 / 1000 ₽' }).waitFor({ timeout: 10000 });
    await waitFor(async () => (await goalState()).provider === 'donationalerts' && (await goalState()).connected, 5000, 'connected');
    await waitFor(async () => (await da.log()).frames.length >= 2, 5000, 'the subscribe');
    await da.control('goal', { id: 43, raised_amount: 5 });
    await da.control('goal', { id: 42, raised_amount: 777 });
    await state.locator('.amount', { hasText: '777 / 1000 ₽' }).waitFor({ timeout: 5000 });
    assert.equal((await goalState()).current, 777);

    // A refused subscription: not updating, with the reason.
    await da.control('config', { subscribeStatus: 401 });
    await da.control('drop');
    await state.locator('.badge', { hasText: 'Не обновляется' }).waitFor({ timeout: 10000 });
    await state.locator('.goal-line', { hasText: 'Собрано 78%. subscribe channels: API POST /centrifuge/subscribe returned 401' }).waitFor();
    await waitFor(() => /subscribe 401\npage \d+\n/.test(da.output()), 5000, 'the page fetched again after the refusal');
    assert.equal((await goalState()).current, 777);
    await screenshot(page, 'donate-goal-widget-refused.png');

    // The token stays out of the state, the events and the log.
    assert.ok(!JSON.stringify(await goalState()).includes(TOKEN));
    assert.ok(!(await state.innerText()).includes(TOKEN));
    assert.ok(seen.length > 0);
    for (const f of seen) if (f.includes('donate:goal')) assert.ok(!f.includes(TOKEN), f);
    const logs = join(dataRoot(prog.home), 'logs');
    let logText = prog.output();
    try {
      for (const f of readdirSync(logs)) logText += readFileSync(join(logs, f), 'utf8');
    } catch {}
    assert.ok(logText.includes('goal widget'), 'the failures were logged');
    assert.ok(!logText.includes(TOKEN), 'no log line holds the widget token');
  } finally {
    await prog.stop();
  }
});
