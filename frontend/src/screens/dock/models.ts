// The dock panels as GetDockPanels returns them.
type Source = Record<string, any> | null | undefined;

export class DockPanel {
  id: string;
  title: string;
  hint: string;
  url: string;
  inObs: boolean;
  constructor(src?: Source) {
    const o = src && typeof src === 'object' ? src : {};
    this.id = typeof o.id === 'string' ? o.id : '';
    this.title = typeof o.title === 'string' ? o.title : '';
    this.hint = typeof o.hint === 'string' ? o.hint : '';
    this.url = typeof o.url === 'string' ? o.url : '';
    this.inObs = o.inObs === true;
  }
}

export class DockPanels {
  panels: DockPanel[];
  obsFound: boolean;
  obsRunning: boolean;
  constructor(src?: Source) {
    const o = src && typeof src === 'object' ? src : {};
    this.panels = Array.isArray(o.panels) ? o.panels.map((p: any) => new DockPanel(p)) : [];
    this.obsFound = o.obsFound === true;
    this.obsRunning = o.obsRunning === true;
  }
}
