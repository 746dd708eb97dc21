// The Move dialog's destinations: the listed folders grouped under the name of their library,
// so two libraries' folders of the same name can be told apart. Libraries come in the order the
// server lists them (the primary first); a folder of a library missing from that list is shown
// under the library's id.
import type { Item } from '../api/client';

export type MoveTargetGroup = { libraryId: string; libraryName: string; directories: Item[] };

export function moveTargetGroups(libraries: Item[], directories: Item[]): MoveTargetGroup[] {
  const groups = new Map<string, MoveTargetGroup>();
  for (const l of libraries) {
    const id = String(l.uuid);
    groups.set(id, { libraryId: id, libraryName: String(l.name || id), directories: [] });
  }
  for (const d of directories) {
    const id = String(d.library_id ?? 'primary');
    if (!groups.has(id)) groups.set(id, { libraryId: id, libraryName: id, directories: [] });
    groups.get(id)!.directories.push(d);
  }
  return [...groups.values()].filter((g) => g.directories.length > 0);
}
