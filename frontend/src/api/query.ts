// Query-text building for the API client: keys in the order given, values URL-encoded.

export type QueryValue = string | number | boolean | null | undefined;

// Builds "?a=1&b=2" from pairs; a pair whose value is missing, null or empty is left out.
export function queryString(pairs: [string, QueryValue][]): string {
  const parts: string[] = [];
  for (const [key, value] of pairs) {
    if (value === undefined || value === null || value === '') continue;
    parts.push(`${encodeURIComponent(key)}=${encodeURIComponent(String(value))}`);
  }
  return parts.length ? `?${parts.join('&')}` : '';
}

// Appends the cache-busting key `t` with the current time in milliseconds.
export function cacheBust(url: string, now: number = Date.now()): string {
  return `${url}${url.includes('?') ? '&' : '?'}t=${now}`;
}
