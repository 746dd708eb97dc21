import { describe, expect, it } from 'vitest';
import { moveTargetGroups } from './moveTargets';

describe('move destinations', () => {
  const libraries = [
    { id: 0, uuid: 'p-uuid', name: 'Photos', is_primary: true },
    { id: 0, uuid: 's-uuid', name: 'Archive drive' },
    { id: 0, uuid: 'empty', name: 'Nothing watched' },
  ];

  it('groups folders whose ids repeat under their own library, primary first', () => {
    const groups = moveTargetGroups(libraries, [
      { id: 1, name: 'inbox', library_id: 's-uuid' },
      { id: 1, name: 'inbox', library_id: 'p-uuid' },
      { id: 2, name: 'kept', library_id: 'p-uuid' },
    ]);
    expect(groups.map((g) => [g.libraryName, g.directories.map((d) => `${d.library_id}:${d.id}`)])).toEqual([
      ['Photos', ['p-uuid:1', 'p-uuid:2']],
      ['Archive drive', ['s-uuid:1']],
    ]);
  });

  it('names a folder of an unlisted library by its id', () => {
    expect(moveTargetGroups([], [{ id: 3, library_id: 'gone' }]).map((g) => g.libraryName)).toEqual(['gone']);
  });
});
