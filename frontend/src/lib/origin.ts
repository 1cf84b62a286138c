// The origin (scheme, host and port) of the overlay server's addresses.

/** The origin of the first of the addresses that is one; empty when none is. */
export function originOf(...addresses: (string | null | undefined)[]): string {
  for (const a of addresses) {
    if (!a) continue;
    try {
      return new URL(a).origin;
    } catch {
      // Not an address: the next one may be.
    }
  }
  return '';
}
