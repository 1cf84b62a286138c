// One setting of an overlay design package (its fields.json), as the
// program lists it for every kind of package: the chat designs and the
// gacha styles read the same file the same way.
export interface FieldOption {
  value: string;
  label: string;
}

export interface OverlayField {
  key: string;
  type: string;
  label: string;
  value: string;
  min?: number;
  max?: number;
  step?: number;
  group?: string;
  options?: FieldOption[];
}
