// The network form: its keys with the form's fallbacks, and the port entry rule.

export interface NetworkForm {
  local_network_enabled: boolean;
  public_network_enabled: boolean;
  local_port: number;
  public_port: number;
  auth_required_level: string;
  allow_settings_local_network: boolean;
}

export const AUTH_LEVELS: [string, string][] = [
  ['none', 'No one (open access)'], ['public', 'Public internet only'], ['local_network', 'Local network and public'],
  ['always', 'Everyone (including localhost)'],
];

export function networkForm(s: Partial<NetworkForm> | null | undefined): NetworkForm {
  return {
    local_network_enabled: s?.local_network_enabled ?? false,
    public_network_enabled: s?.public_network_enabled ?? false,
    local_port: s?.local_port ?? 8790,
    public_port: s?.public_port ?? 8791,
    auth_required_level: s?.auth_required_level ?? 'none',
    allow_settings_local_network: s?.allow_settings_local_network ?? false,
  };
}

export const sameForm = (a: NetworkForm, b: NetworkForm) =>
  (Object.keys(a) as (keyof NetworkForm)[]).every((k) => a[k] === b[k]);

export function portFromInput(text: string, fallback: number): number {
  const n = parseInt(text, 10);
  return Number.isNaN(n) ? fallback : n;
}
