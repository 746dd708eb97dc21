// An image whose address was taken away (the window hid to the tray and moved every src
// into data-lazy-src) fails to load without being broken: such errors are not failures.
export function isRealLoadFailure(img: HTMLImageElement | null): boolean {
  if (!img) return false;
  if ((window as unknown as { __varnica_hidden?: boolean }).__varnica_hidden) return false;
  const src = img.getAttribute('src');
  return !!src;
}
