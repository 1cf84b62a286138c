import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import OBSLinkCard from './widgets/OBSLinkCard.svelte';
import { OverlayPageURL } from './models';
import { fakeBridge } from '../test/fake-bridge';

let target: HTMLElement;
let c: Record<string, any> | null = null;
const settle = async () => {
  for (let i = 0; i < 4; i++) {
    await new Promise((r) => setTimeout(r, 0));
    flushSync();
  }
};

beforeEach(() => {
  target = document.createElement('div');
  document.body.appendChild(target);
});
afterEach(() => {
  if (c) unmount(c);
  c = null;
  target.remove();
});

function type(input: HTMLInputElement, value: string) {
  input.value = value;
  input.dispatchEvent(new Event('input', { bubbles: true }));
  flushSync();
}

describe('OBS link card and size editor', () => {
  it('tells when there is no address yet', () => {
    c = mount(OBSLinkCard, { target, props: {} });
    flushSync();
    expect(target.textContent).toContain('Ссылка появится, когда запустится локальный сервер оверлеев.');
  });

  it('refuses sizes out of range and stores the recommended size as 0 × 0', async () => {
    const bridge = fakeBridge({ SetOverlaySize: () => null });
    let changed = 0;
    const page = new OverlayPageURL({
      id: 'goal', url: 'http://127.0.0.1:8080/overlay/goal', width: 1000, height: 200,
      recommendedWidth: 800, recommendedHeight: 200, customSize: true,
    });
    c = mount(OBSLinkCard, { target, props: { page, onsizechange: () => changed++ } });
    flushSync();
    expect(target.querySelector('summary')!.textContent).toBe('Размер источника: 1000 × 200');
    const [w, h] = [...target.querySelectorAll('input[type=number]')] as HTMLInputElement[];
    expect([w.value, h.value]).toEqual(['1000', '200']);

    type(w, '39');
    w.dispatchEvent(new Event('blur'));
    await settle();
    expect(target.querySelector('[role=alert]')!.textContent).toBe('Ширина и высота — от 40 до 7680 px.');
    expect(bridge.named('SetOverlaySize')).toEqual([]);

    type(w, '800');
    expect(target.querySelector('[role=alert]')).toBeNull();
    w.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    await settle();
    expect(bridge.named('SetOverlaySize')).toEqual([['goal', 0, 0]]);
    expect(changed).toBe(1);
  });
});
