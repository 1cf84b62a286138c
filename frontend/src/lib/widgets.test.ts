import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import Groups from '../test/Groups.test.svelte';
import Pagination from './widgets/Pagination.svelte';
import SaveIndicator from './widgets/SaveIndicator.svelte';
import Switch from './widgets/Switch.svelte';
import ConfirmDialog from './widgets/ConfirmDialog.svelte';
import Toast from './widgets/Toast.svelte';
import { reactive } from '../test/reactive.svelte';

let target: HTMLElement;
let mounted: Record<string, any>[] = [];
function render(component: any, props: Record<string, any> = {}) {
  const c = mount(component, { target, props });
  mounted.push(c);
  flushSync();
  return c;
}
const buttons = () => [...target.querySelectorAll('button')].map((b) => b.textContent?.trim());
const tick = () => new Promise((r) => setTimeout(r, 0));

beforeEach(() => {
  target = document.createElement('div');
  document.body.appendChild(target);
  localStorage.clear();
});
afterEach(() => {
  mounted.forEach((c) => unmount(c));
  mounted = [];
  target.remove();
  vi.useRealTimers();
});

describe('settings groups', () => {
  it('offers expand and collapse all only for more than one group in the panel', async () => {
    render(Groups, { count: 1 });
    await tick();
    expect(buttons()).not.toContain('Развернуть всё');
    unmount(mounted.pop()!);
    render(Groups, { count: 2 });
    await tick();
    flushSync();
    expect(buttons()).toContain('Свернуть всё');
    [...target.querySelectorAll('button')].find((b) => b.textContent === 'Свернуть всё')!.click();
    flushSync();
    const panel = target.querySelector('.plugin-panel')!;
    expect([...panel.querySelectorAll('[data-collapsible]')].map((g) => g.getAttribute('data-collapsible'))).toEqual([
      'closed',
      'closed',
    ]);
    // The group in another panel is not touched; closed states are remembered.
    expect(target.querySelector('.other [data-collapsible]')!.getAttribute('data-collapsible')).toBe('open');
    expect(localStorage.getItem('qelm.group.g0')).toBe('0');
  });

  it('takes the stored open state over the initial flag', () => {
    localStorage.setItem('qelm.group.g1', '0');
    render(Groups, { count: 2 });
    const states = [...target.querySelectorAll('.plugin-panel:not(.other) [data-collapsible]')].map((g) =>
      g.getAttribute('data-collapsible'),
    );
    expect(states).toEqual(['open', 'closed']);
    const body = target.querySelectorAll('.group-body')[1] as HTMLElement;
    expect(body.hidden).toBe(true);
  });
});

describe('small widgets', () => {
  it('save indicator toasts "Сохранено" after saving and offers a retry on error', () => {
    render(Toast);
    const retry = vi.fn();
    const props = reactive({ state: 'saving' as string, message: '', retry });
    render(SaveIndicator, props);
    props.state = 'saved';
    flushSync();
    expect(target.querySelector('[role=status]')!.textContent).toContain('✓ Сохранено');
    props.state = 'error';
    props.message = 'диск полон';
    flushSync();
    expect(target.textContent).toContain('Не удалось сохранить: диск полон');
    [...target.querySelectorAll('button')].find((b) => b.textContent === 'Повторить')!.click();
    expect(retry).toHaveBeenCalledOnce();
    props.message = '';
    flushSync();
    expect(target.textContent).toContain('Не удалось сохранить.');
  });

  it('switch asks for the opposite state and keeps its own', () => {
    const seen: boolean[] = [];
    render(Switch, { on: true, label: 'Автозапуск', onchange: (v: boolean) => seen.push(v) });
    const sw = target.querySelector('[role=switch]') as HTMLButtonElement;
    sw.click();
    flushSync();
    expect(seen).toEqual([false]);
    expect(sw.getAttribute('aria-checked')).toBe('true');
    expect(sw.title).toBe('Автозапуск');
  });

  it('pagination shows the first of two pages for 51 records', () => {
    render(Pagination, { page: 0, size: 50, total: 51 });
    const nav = target.querySelector('nav[aria-label="Страницы списка"]')!;
    expect(nav.textContent).toContain('1 / 2 · 51 запись');
    expect((nav.querySelector('button') as HTMLButtonElement).disabled).toBe(true);
  });

  it('confirm dialog closes before it runs the action, and cancel only closes', () => {
    const order: string[] = [];
    const props = reactive({ open: true, title: 'Удалить коллекцию?', onconfirm: () => order.push(`confirm, open=${props.open}`) });
    render(ConfirmDialog, props);
    const dialog = target.querySelector('dialog')!;
    expect(dialog.open).toBe(true);
    const byText = (t: string) => [...dialog.querySelectorAll('button')].find((b) => b.textContent === t)!;
    byText('Удалить').click();
    flushSync();
    expect(order).toEqual(['confirm, open=false']);
    expect(dialog.open).toBe(false);
    props.open = true;
    flushSync();
    byText('Отмена').click();
    flushSync();
    expect(props.open).toBe(false);
    expect(order).toHaveLength(1);
  });
});
