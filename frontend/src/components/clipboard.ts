import { getDesktopAPI } from '../bridge';
import { getMediaUrl, imageAddress, uploadImage, type Item } from '../api/client';

// Copies the image behind a media address: through the shell when there is one, else by
// fetching it and writing the blob to the browser clipboard under its own type.
export async function copyImage(url: string): Promise<boolean> {
  const desktop = getDesktopAPI();
  try {
    if (desktop) return (await desktop.copyImageToClipboard(getMediaUrl(url))).success;
    const blob = await (await fetch(getMediaUrl(url))).blob();
    await navigator.clipboard.write([new ClipboardItem({ [blob.type]: blob })]);
    return true;
  } catch {
    return false;
  }
}

// Uploads the first image of the clipboard into the directory of a picture, in that picture's
// library (directory ids repeat between libraries); answers a message and whether it worked.
export async function pasteImage(beside: Item): Promise<{ ok: boolean; message: string }> {
  try {
    const into = imageAddress(beside);
    const entries = await navigator.clipboard.read();
    for (const entry of entries) {
      const type = entry.types.find((t) => t.startsWith('image/'));
      if (!type) continue;
      const blob = await entry.getType(type);
      const subtype = type.split('/')[1] || 'png';
      await uploadImage(new File([blob], `pasted-image.${subtype}`, { type }), into.directory_id, into.library_id);
      return { ok: true, message: 'Image pasted!' };
    }
    return { ok: false, message: 'No image found in clipboard' };
  } catch (e) {
    return { ok: false, message: `Failed to paste image: ${(e as Error).message}` };
  }
}
