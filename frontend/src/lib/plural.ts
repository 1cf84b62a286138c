// Russian counted nouns: the noun's form follows the number's last digits
// («1 предмет», «3 предмета», «11 предметов», «21 предмет»), so a screen
// never writes a count with a fixed form.

/** The three forms of a noun: for 1, for 2–4, for 5–20 (and 0). */
export type PluralForms = readonly [one: string, few: string, many: string];

/** The form of the noun that goes with n; a fraction takes the form for 2–4 («1,5 часа»). */
export function plural(n: number, forms: PluralForms): string {
  if (!Number.isInteger(n)) return forms[1];
  const abs = Math.abs(n);
  const tens = abs % 100;
  const last = abs % 10;
  if (tens >= 11 && tens <= 14) return forms[2];
  if (last === 1) return forms[0];
  if (last >= 2 && last <= 4) return forms[1];
  return forms[2];
}

/** "n noun" with the noun in its form for n. */
export function counted(n: number, forms: PluralForms): string {
  return `${n} ${plural(n, forms)}`;
}
