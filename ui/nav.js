// Opening one view from another. The views call these; app.js puts in the real ones on load, so no view
// imports a sibling only to open it.

// A slot of a table that app.js fills, until it is filled: a call fails loudly rather than doing nothing.
export const unset = (table, name) => () => {
  throw new Error(`${table}.${name} is not set`);
};

export const nav = {
  // (tab, opts): the settings dialog on a tab ("general", "github", "ai", …), else on the one shown last.
  openSettings: unset('nav', 'openSettings'),
  // (id): the drawer on one repository.
  openDrawer: unset('nav', 'openDrawer'),
  closeDrawer: unset('nav', 'closeDrawer'),
  drawerOpen: unset('nav', 'drawerOpen'),
  // (id): the releases dialog of one repository.
  openReleases: unset('nav', 'openReleases'),
  // (owner, opts): the owner import; resolves once it is closed or another dialog took its place.
  openOwnerImport: unset('nav', 'openOwnerImport'),
  // (): the owner import on the user's own account, or the accounts tab when none is connected.
  openMyRepos: unset('nav', 'openMyRepos'),
  // (id): the dialog that adds a backup on a forge account to one repository.
  openAddTarget: unset('nav', 'openAddTarget'),
};
