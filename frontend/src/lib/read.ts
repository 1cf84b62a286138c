// Lenient readers of what the program sends: a field of the wrong type, or
// one that is missing, reads as the empty value of its type, so a page never
// fails on a file written by another version.
export type Raw = Record<string, any>;

export const obj = (v: unknown): Raw => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Raw) : {});
export const str = (v: unknown) => (typeof v === 'string' ? v : '');
export const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
export const bool = (v: unknown) => v === true;
export const arr = (v: unknown): any[] => (Array.isArray(v) ? v : []);
