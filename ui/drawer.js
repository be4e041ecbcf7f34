// The detail drawer. A stand-in until it is built: the list, the keyboard and the event intake reach it by
// these names.
import { offered, state } from './core.js';
import { $ } from './dom.js';

export function openDrawer(id) {
  if (offered.drawer) state.drawerId = id;
}
export function closeDrawer() {
  state.drawerId = null;
  const d = $('#drawer');
  d.classList.remove('open');
  d.setAttribute('aria-hidden', 'true');
  $('#drawer-scrim').hidden = true;
}
export const drawerOpen = () => $('#drawer').classList.contains('open');

