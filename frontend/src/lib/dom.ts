// Page-structure helpers shared by the settings search, the group toggles and
// the help tour.

/** True when neither the element nor any ancestor is hidden. */
export function isVisible(el: Element | null): boolean {
  for (let e = el; e; e = e.parentElement) {
    if (e instanceof HTMLElement && e.hidden) return false;
    if (typeof getComputedStyle === 'function' && getComputedStyle(e).display === 'none') return false;
  }
  return true;
}

/** Event a collapsible section answers by opening (detail true) or closing. */
export const SET_OPEN_EVENT = 'qelm:set-open';

/** Opens every collapsed section around el: settings groups and <details>. */
export function openSectionsAround(el: Element): void {
  for (let e = el.parentElement; e; e = e.parentElement) {
    if (e instanceof HTMLDetailsElement && !e.open) e.open = true;
    if (e.matches('[data-collapsible="closed"]')) e.dispatchEvent(new CustomEvent(SET_OPEN_EVENT, { detail: true }));
  }
}

/** Opens or closes a <dialog> as a modal, also where showModal is missing. */
export function setModal(dialog: HTMLDialogElement, open: boolean): void {
  if (open === dialog.open) return;
  if (open) {
    if (typeof dialog.showModal === 'function') dialog.showModal();
    else dialog.setAttribute('open', '');
  } else if (typeof dialog.close === 'function') dialog.close();
  else dialog.removeAttribute('open');
}
