// The DonationAlerts sign-in block's rules, kept apart from its markup so
// they are tested on their own.

/** The application id field holds a plain number (blanks around it allowed). */
export function clientIdIsDigits(id: string): boolean {
  return /^[0-9]+$/.test(id.trim());
}

/**
 * What a "twitch:oauth" event says to the DonationAlerts block: its text and
 * whether it succeeded, or null for a sign-in of another kind.
 */
export function signInOutcome(r: any): { ok: boolean; text: string } | null {
  if (!r || r.kind !== 'donationalerts') return null;
  if (r.ok) return { ok: true, text: r.login ? `DonationAlerts подключён: ${r.login}` : 'DonationAlerts подключён' };
  return { ok: false, text: String(r.error || 'Не удалось подключить DonationAlerts') };
}
