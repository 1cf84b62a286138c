// Page-structure helpers shared by the settings search, the group toggles and
// the help tour.
import { plural } from './plural';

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

export interface FieldFault {
  label: string;
  reason: string;
}

// The field's name as the streamer reads it: its label, or the label text of
// the field block it sits in.
function fieldLabel(el: HTMLInputElement): string {
  const own = el.labels?.[0]?.querySelector('.label')?.textContent ?? el.labels?.[0]?.textContent;
  const block = el.closest('.field')?.querySelector('.label')?.textContent;
  return (own || block || el.name || '').trim();
}

function faultReason(el: HTMLInputElement): string {
  const v = el.validity;
  if (v.valueMissing) return 'заполните поле';
  if (v.typeMismatch && el.type === 'url') return 'нужен адрес, который начинается с https://';
  if (v.typeMismatch && el.type === 'email') return 'нужен адрес почты';
  if (v.badInput) return 'нужно число';
  if (v.rangeUnderflow || v.rangeOverflow) return `нужно число от ${el.min} до ${el.max}`;
  if (v.stepMismatch) return 'нужно целое число';
  if (v.tooLong) return `не длиннее ${el.maxLength} ${plural(el.maxLength, ['знака', 'знаков', 'знаков'])}`;
  return el.validationMessage || 'неверное значение';
}

/**
 * Checks every field of a form: an invalid one gets aria-invalid (the mark
 * the style sheet shows), a valid one loses it. Returns the faults in page
 * order; disabled fields are never checked.
 */
export function checkFields(form: HTMLFormElement): FieldFault[] {
  const faults: FieldFault[] = [];
  for (const el of form.querySelectorAll<HTMLInputElement>('input, select, textarea')) {
    if (el.disabled || el.type === 'submit' || el.type === 'button') continue;
    if (el.checkValidity()) {
      el.removeAttribute('aria-invalid');
      continue;
    }
    el.setAttribute('aria-invalid', 'true');
    faults.push({ label: fieldLabel(el), reason: faultReason(el) });
  }
  return faults;
}
