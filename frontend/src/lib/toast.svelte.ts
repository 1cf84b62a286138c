// One toast for the whole page: a new text replaces the old one at once.
export const toast = $state({ text: '', count: 0 });
let hideTimer: ReturnType<typeof setTimeout> | null = null;

export function showToast(text: string, duration = 1400): void {
  toast.text = text;
  toast.count++;
  if (hideTimer !== null) clearTimeout(hideTimer);
  hideTimer = setTimeout(() => {
    hideTimer = null;
    toast.text = '';
  }, duration);
}
