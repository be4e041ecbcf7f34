// The accounts tab of the settings and the dialogs hanging off it: forge accounts, Google Drive accounts and
// the Google client, account rules, and the owner import that lists an account's repositories for picking.
// Everything is sent to the core and drawn again from what it answers; the page keeps only the add form's
// choice, the key being typed and whether a Google sign-in is waiting.
import { applySnapshot, call, state } from './core.js';
import { L, nf0, rel, t, tn } from './texts.js';
import { $, $$, controlSelector, esc, ic } from './dom.js';
import { forgeName, GITHUB, GITLAB, isGitHub } from './forges.js';
import { nav } from './nav.js';
import { closeModal, modal, modalOpen, toast } from './machinery.js';
import { accOptions, accountLabel, accounts, avatarHtml, btn, dialogHead, driveAccounts, driveQuota, forgeOf, group, head, row, segmented, switchEl } from './pieces.js';
import { addFromText, pasteInto } from './actions.js';

// ---------- Helpers ----------
const settings = () => state.settings || {};
const accountOf = (id) => accounts().find((a) => a.id === id) || null;
const rules = () => settings().rules || [];

// A server as typed, reduced to the bare host: the token page and the connect both use this form, so the
// key goes to the server whose page the user saw.
const bareHost = (host) => String(host || '').trim().replace(/^https?:\/\//i, '').replace(/\/+$/, '');

export function tokenUrl(forge, host) {
  if (forge === 'github') return `https://${GITHUB}/settings/tokens/new?scopes=repo,workflow,read:org&description=Kestrin`;
  const server = bareHost(host) || GITLAB;
  return `https://${server}/-/user_settings/personal_access_tokens?name=Kestrin&scopes=api,write_repository`;
}

// ---------- Form state ----------
// The add form's choice. `host` of one blank: the own server is chosen, no host typed yet.
const accForm = { forge: 'github', host: '' };
// What was typed into the host field, kept while another forge is chosen so the own server gets it back.
let hostText = '';
// The typed access key, kept over every redraw until a connect takes it; never filled from the store.
let keyText = '';
let driveLogin = false;
// The settings dialog's redraw, handed over when it wires this tab.
let redrawTab = () => {};
// The button of this tab clicked last, as a selector: where the focus returns from a dialog it opened.
let returnTo = null;

const selection = () => (accForm.forge === 'github' ? 'github' : accForm.host ? 'own' : 'gitlab');
const ownWithoutHost = () => selection() === 'own' && !accForm.host.trim();
// "Open page" or "Connect" met an empty server field: the field says why it got the focus, until typed in.
let hostMissing = false;

export const accountKeyPending = () => keyText.trim() !== '';
export function dropAccountKey() {
  keyText = '';
}
function focusAccountKey(root) {
  const field = $('[data-acc="key"]', root);
  if (field) field.focus();
}

function choose(sel) {
  hostMissing = false;
  if (sel === 'github') Object.assign(accForm, { forge: 'github', host: '' });
  else if (sel === 'gitlab') Object.assign(accForm, { forge: 'gitlab', host: '' });
  else Object.assign(accForm, { forge: 'gitlab', host: hostText.trim() || ' ' });
}

// ---------- Accounts tab ----------
const pageOpen = () => !!$('#modal.settings-modal .settings-page[data-page="github"]');

function letterAvatar(text, cls, img) {
  const letter = esc(String(text || '?').charAt(0).toUpperCase() || '?');
  const pic = img ? `<img src="${esc(img)}" alt="" draggable="false" loading="lazy" referrerpolicy="no-referrer">` : '';
  return `<div class="avatar${cls ? ' ' + cls : ''}">${letter}${pic}</div>`;
}

const chip = (cls, inner, tip) => `<span class="chip${cls ? ' ' + cls : ''}"${tip ? ` title="${esc(tip)}"` : ''}>${inner}</span>`;
const iconBtn = (attrs, icon, tip) => `<button type="button" class="icon-btn" ${attrs} title="${esc(tip)}">${ic(icon)}</button>`;

function accountRow(a) {
  const missing = a.missingScopes || [];
  let chips = chip('', esc(forgeOf(a)));
  if (missing.length) {
    chips += chip('warn', `${ic('alert')}${esc(L('Fehlt', 'Missing'))}: ${esc(missing.join(', '))}`,
      L('Für Sicherungen fehlen Rechte. Schlüssel mit den genannten Rechten neu anlegen und hier erneuern.',
        'Backups need more rights. Create a new key with these rights and renew it here.'));
  }
  return (
    `<div class="setting acc-row" data-account="${esc(a.id)}">` +
    letterAvatar(a.login, a.forge === 'gitlab' ? 'gl' : '', a.avatarUrl) +
    `<div class="s-text"><div class="s-t">${esc(a.name || a.login)} <span class="muted">@${esc(a.login)}</span></div>` +
    `<div class="chips">${chips}</div></div>` +
    `<div class="s-btns">` +
    `<button type="button" class="btn btn-sm" data-acc="choose" data-id="${esc(a.id)}" title="${esc(L('Repositories dieses Kontos auswählen', 'Pick repositories of this account'))}">${esc(t('auswaehlen'))}</button>` +
    `<button type="button" class="btn btn-sm" data-acc="renew" data-id="${esc(a.id)}" title="${esc(L('Neuen Zugangsschlüssel einfügen', 'Paste a new access key'))}">${esc(L('Erneuern', 'Renew'))}</button>` +
    iconBtn(`data-acc="remove" data-id="${esc(a.id)}"`, 'trash', L('Konto entfernen', 'Remove account')) +
    '</div></div>'
  );
}

const step = (n, title, inner) =>
  `<div class="setting stack acc-step"><div class="acc-step-head"><span class="acc-num">${n}</span>` +
  `<span class="s-t">${esc(title)}</span></div>${inner}</div>`;

function addGroup() {
  const sel = selection();
  const seg = segmented('data-accsel', [['github', 'GitHub'], ['gitlab', 'GitLab'], ['own', L('Eigener GitLab-Server', 'Own GitLab server')]], sel);
  const hint = L('Zuerst die Adresse deines GitLab-Servers eingeben – darauf zeigen die Seite und der Schlüssel.',
    'Enter your GitLab server’s address first – the page and the key go to it.');
  const hostLine =
    sel === 'own'
      ? `<div class="s-keyline"><input class="field" type="text" data-acc="host" value="${esc(hostText)}" placeholder="gitlab.example.org" spellcheck="false" autocomplete="off"` +
        `${hostMissing ? ' aria-describedby="acc-host-hint"' : ''}>` +
        `${btn(`data-acc="paste-host" title="${esc(t('einfuegen.clip'))}"`, esc(t('einfuegen')))}</div>` +
        (hostMissing ? `<div class="s-d acc-orange" id="acc-host-hint" data-acc-hint role="alert">${esc(hint)}</div>` : '')
      : '';
  const text =
    accForm.forge === 'github'
      ? L('Die Seite ist vorausgefüllt (Name „Kestrin“, Rechte <span class="mono">repo</span>, <span class="mono">workflow</span>, <span class="mono">read:org</span>). Ablaufdatum wählen, unten auf <em>Generate token</em> klicken.',
        'The page is prefilled (name “Kestrin”, scopes <span class="mono">repo</span>, <span class="mono">workflow</span>, <span class="mono">read:org</span>). Pick an expiry, click <em>Generate token</em> at the bottom.')
      : L('Vorausgefüllt mit <span class="mono">api</span> und <span class="mono">write_repository</span> (nötig, damit Kestrin Sicherungen anlegen und beschreiben darf). Ablaufdatum wählen, dann <em>Create token</em>.',
        'Prefilled with <span class="mono">api</span> and <span class="mono">write_repository</span> (needed so Kestrin can create and write backups). Pick an expiry, then <em>Create token</em>.');
  const gh =
    accForm.forge === 'github'
      ? btn(`data-acc="gh" title="${esc(L('Wenn du in der GitHub-Kommandozeile (gh) angemeldet bist', 'If you are signed in to the GitHub command line (gh)'))}"`,
        esc(L('Aus gh übernehmen', 'Take from gh')))
      : '';
  const placeholder = accForm.forge === 'github' ? 'ghp_… / github_pat_…' : 'glpat-…';
  return (
    `<h3 class="section-title" data-acc-add>${esc(L('Konto hinzufügen', 'Add account'))}</h3><div class="group">` +
    step(1, L('Wo liegt das Konto?', 'Where is the account?'), `<div>${seg}</div>${hostLine}`) +
    step(2, L('Zugangsschlüssel anlegen', 'Create an access key'),
      `<div class="s-d">${text}</div><div class="s-btns">${btn('data-acc="open"', esc(L('Seite öffnen', 'Open page')))}${gh}</div>`) +
    step(3, L('Schlüssel einfügen und verbinden', 'Paste the key and connect'),
      `<div class="s-keyline"><input class="field s-key" type="password" data-acc="key" value="${esc(keyText)}" placeholder="${esc(placeholder)}" spellcheck="false" autocomplete="off">` +
      btn(`data-acc="paste-key" title="${esc(t('einfuegen.clip'))}"`, esc(t('einfuegen'))) +
      btn('data-acc="connect"', esc(t('verbinden')), 'btn-primary') +
      '</div>') +
    '</div>'
  );
}

function ruleRow(r) {
  const src = accountOf(r.sourceAccount);
  const tgt = accountOf(r.targetAccount);
  const from = src ? accountLabel(src) : String(r.sourceAccount || '');
  const to = tgt ? `${r.targetNamespace || tgt.login} · ${forgeOf(tgt)}` : String(r.targetNamespace || r.targetAccount || '');
  const extras = [
    r.includeOrgs && L('mit Organisationen', 'with organisations'),
    r.includeForks && 'Forks',
    r.includeArchived && L('archivierte', 'archived'),
    r.zip && L('auch ZIP', 'also ZIP'),
  ].filter(Boolean);
  let desc = extras.length ? extras.join(', ') : L('Nur eigene Repositories', 'Own repositories only');
  if (r.lastScan) desc += ` · ${L('zuletzt geprüft', 'last checked')} ${rel(r.lastScan)}`;
  return (
    `<div class="setting" data-rule="${esc(r.id)}"><div class="s-text"><div class="s-t">${esc(from)} → ${esc(to)}</div>` +
    `<div class="s-d">${esc(desc)}</div></div>${iconBtn(`data-acc="rule-remove" data-id="${esc(r.id)}"`, 'trash', L('Regel entfernen', 'Remove rule'))}</div>`
  );
}

function rulesGroup() {
  const any = accounts().length > 0;
  const add = `<button type="button" class="btn btn-sm" data-acc="rule-add"${any ? '' : ' disabled'}>${esc(L('Regel hinzufügen', 'Add rule'))}</button>`;
  return (
    `<h3 class="section-title">${esc(L('Kontoregeln', 'Account rules'))}</h3>` +
    `<p class="s-note">${L('Eine Regel sichert <strong>alles</strong> aus einem Konto auf ein anderes – auch Repositories, die später dazukommen. Beispiel: GitHub → GitLab.',
      'A rule backs up <strong>everything</strong> from one account to another – including repositories added later. Example: GitHub → GitLab.')}</p>` +
    `<div class="group">${rules().map(ruleRow).join('')}` +
    row(L('Neue Regel', 'New rule'), any ? L('Quelle und Ziel wählen', 'Pick source and target') : L('Zuerst Konten verbinden', 'Connect accounts first'), add) +
    '</div>'
  );
}

function autoGroup(s) {
  if (!accounts().length) return '';
  const on = !!s.githubAutoImport;
  return group(t('acc.auto'),
    row(t('acc.auto.t'), '', switchEl('data-imp="autoImport"', on)) +
    row(t('acc.orgs.t'), '', switchEl('data-imp="orgs"', !!s.githubImportOrgs), on ? '' : 'disabled') +
    row(t('acc.forks.t'), '', switchEl('data-imp="forks"', !!s.githubImportForks), on ? '' : 'disabled'));
}

export function accountsPage(s) {
  const list = accounts();
  return (
    head(L('Konten', 'Accounts'),
      esc(L('Öffentliche Repositories gehen ohne Anmeldung. Für private Repositories und für Sicherungen auf deinen Konten verbindest du hier beliebig viele GitHub- und GitLab-Konten.',
        'Public repositories work without signing in. For private repositories and for backups on your accounts, connect as many GitHub and GitLab accounts as you like.'))) +
    group(L('Verbunden', 'Connected'),
      list.length ? list.map(accountRow).join('') : `<div class="setting"><div class="s-d">${esc(L('Noch kein Konto verbunden.', 'No account connected yet.'))}</div></div>`) +
    addGroup() +
    drivePage(s) +
    rulesGroup() +
    autoGroup(s) +
    `<p class="s-note">${esc(L('Die Schlüssel liegen im Schlüsselbund des Systems, nie in einer Datei.', 'Keys are kept in the system keyring, never in a file.'))}</p>`
  );
}

// ---------- Google Drive block ----------
const canSignIn = () => !state.google || !!state.google.builtin || !!state.google.ownComplete;

function driveRow(d) {
  const q = driveQuota(d.quotaUsage, d.quotaLimit, d.quotaTrash);
  let chips = chip('gd', `${ic('cloud')}Google Drive`);
  if (d.ownClient) chips += chip('', esc(L('Eigener Zugang', 'Own client')));
  if (q) chips += chip(`quota${q.cls ? ' ' + q.cls : ''}`, `${q.cls ? ic('alert') : ''}${esc(q.text)}`, q.tip);
  return (
    `<div class="setting acc-row" data-drive="${esc(d.id)}">${letterAvatar(d.email, 'gd', d.photo)}` +
    `<div class="s-text"><div class="s-t">${esc(d.name || d.email)}</div><div class="s-d">${esc(d.email)}</div>` +
    `<div class="chips">${chips}</div></div>` +
    iconBtn(`data-acc="drive-remove" data-id="${esc(d.id)}"`, 'trash', L('Google-Konto entfernen', 'Remove Google account')) +
    '</div>'
  );
}

function connectRow() {
  const title = driveAccounts().length ? L('Weiteres Google-Konto verbinden', 'Connect another Google account') : L('Google-Konto verbinden', 'Connect a Google account');
  if (driveLogin) {
    return row(title,
      L('Melde dich im Browser an und erlaube Kestrin den Zugriff. Danach geht es hier von selbst weiter.', 'Sign in in the browser and allow Kestrin access. Then it continues here by itself.'),
      `<div class="s-btns">${chip('', `<span class="spinner"></span>${esc(L('Warte auf Google …', 'Waiting for Google …'))}`)}${btn('data-acc="drive-cancel"', esc(t('abbrechen')))}</div>`);
  }
  return row(title,
    L('Öffnet die Google-Anmeldung im Browser. Kestrin bekommt kein Passwort – nur einen Zugang, der im Schlüsselbund des Systems liegt.',
      'Opens the Google sign-in in the browser. Kestrin never gets a password – only an access grant kept in the system keyring.'),
    btn(`data-acc="drive-connect"${canSignIn() ? '' : ' disabled'}`, `${ic('cloud')}<span>${esc(t('verbinden'))}</span>`, 'btn-primary'));
}

const clientSetting = (title, desc, control) =>
  `<div class="setting" data-client><div class="s-text"><div class="s-t">${title}</div><div class="s-d">${desc}</div></div>${control}</div>`;

function clientRow() {
  const g = state.google;
  if (g && g.ownId) {
    const id = `${String(g.ownId).slice(0, 14)}…`;
    const desc = g.ownComplete
      ? esc(L(`Aktiv (${id}). Anmeldungen laufen über dein eigenes Google-Cloud-Projekt.`, `Active (${id}). Sign-ins use your own Google Cloud project.`))
      : `<span class="acc-orange">${esc(L('Das Geheimnis fehlt im Schlüsselbund des Systems – lade die Datei noch einmal.', 'The secret is missing from the system keyring – load the file again.'))}</span>`;
    return clientSetting(esc(L('Eigener Google-Zugang', 'Own Google client')), desc,
      `<div class="s-btns">${btn('data-acc="client-file"', esc(L('Andere Datei …', 'Other file …')))}` +
      `${iconBtn('data-acc="client-clear"', 'trash', L('Eigenen Zugang entfernen', 'Remove own client'))}</div>`);
  }
  if (g && !g.builtin) {
    return clientSetting(esc(L('Google-Zugang fehlt', 'Google client missing')),
      esc(L('Dieses Kestrin hat keinen eingebauten Google-Zugang. Lade die JSON-Datei deines eigenen Zugangs (Google Cloud → Clients → Desktop-App → herunterladen).',
        'This Kestrin has no built-in Google client. Load the JSON file of your own client (Google Cloud → Clients → Desktop app → download).')),
      btn('data-acc="client-file"', esc(L('Datei wählen …', 'Choose file …')), 'btn-primary'));
  }
  return clientSetting(`${esc(L('Eigener Google-Zugang', 'Own Google client'))} <span class="muted">· ${esc(L('für Fortgeschrittene', 'advanced'))}</span>`,
    esc(L('Kestrin nutzt seinen eingebauten Zugang. Wer lieber ein eigenes Google-Cloud-Projekt nimmt, lädt hier dessen JSON-Datei.', 'Kestrin uses its built-in client. If you prefer your own Google Cloud project, load its JSON file here.')),
    btn('data-acc="client-file"', esc(L('Aus Datei …', 'From file …'))));
}

function drivePage() {
  return (
    `<h3 class="section-title">Google Drive</h3>` +
    `<p class="s-note">${L('Kestrin legt in deinem Google Drive einen Ordner <strong>Kestrin</strong> an und sichert dorthin – pro Repository eine Datei mit der kompletten Git-Geschichte, auf Wunsch auch die Releases. Kestrin sieht in deinem Drive nur, was es selbst angelegt hat.',
      'Kestrin creates a folder <strong>Kestrin</strong> in your Google Drive and backs up there – one file per repository with the complete Git history, releases too if you like. Kestrin only sees what it created itself in your Drive.')}</p>` +
    `<div class="group">${driveAccounts().map(driveRow).join('')}${connectRow()}${clientRow()}</div>`
  );
}

async function loadGoogleInfo() {
  let info;
  try {
    info = await call('google_info', {}, { quiet: true });
  } catch (_) {
    return;
  }
  if (JSON.stringify(info) === JSON.stringify(state.google)) return;
  state.google = info;
  if (pageOpen()) redrawTab();
}

async function quietSnapshot() {
  try {
    applySnapshot(await call('get_snapshot', {}, { quiet: true }));
  } catch (_) {
    // The page keeps what it showed.
  }
}

async function driveConnect() {
  driveLogin = true;
  redrawTab();
  try {
    const a = await call('drive_connect');
    toast(L(`Google Drive verbunden: ${(a && a.email) || ''}`, `Google Drive connected: ${(a && a.email) || ''}`), 'success');
  } catch (_) {
    // The error toast says why, a cancelled sign-in included.
  }
  driveLogin = false;
  await quietSnapshot();
  redrawTab();
}

async function clientFromFile() {
  try {
    if ((await call('google_client_from_file')) === true) toast(L('Eigener Google-Zugang hinterlegt.', 'Own Google client saved.'), 'success');
  } catch (_) {
    // The error toast is shown.
  }
  await loadGoogleInfo();
  await quietSnapshot();
  redrawTab();
}

function wireDrivePage() {
  loadGoogleInfo();
}

// ---------- Handlers ----------
const quiet = (p) => Promise.resolve(p).catch(() => {});

function setBusy(el) {
  el.disabled = true;
  el.innerHTML = `<span class="spinner"></span><span>${esc(t('pruefe'))}</span>`;
}

// With the own server chosen and its field empty, nothing can be opened or connected: the field gets the
// focus and says so.
function askForHost(page) {
  if (!hostMissing) {
    hostMissing = true;
    redrawTab();
  }
  const field = $('#modal [data-acc="host"]') || $('[data-acc="host"]', page);
  if (field) field.focus();
}

async function connect(page) {
  const keyField = $('[data-acc="key"]', page);
  if (ownWithoutHost()) return askForHost(page);
  const text = keyField.value;
  if (!text.trim()) return keyField.focus();
  setBusy($('[data-acc="connect"]', page));
  keyText = text;
  const before = new Set(accounts().map((a) => a.id));
  const host = selection() === 'own' ? bareHost(accForm.host) : accForm.host.trim() || null;
  try {
    applySnapshot(await call('account_connect', { forge: accForm.forge, host, token: text }));
    keyText = '';
    const added = accounts().find((a) => !before.has(a.id));
    toast(added ? L(`Verbunden: ${added.login} (${forgeOf(added)})`, `Connected: ${added.login} (${forgeOf(added)})`) : L('Schlüssel erneuert.', 'Key renewed.'), 'success');
  } catch (_) {
    // The error toast is shown; the key stays in the field.
  }
  redrawTab();
  return undefined;
}

async function importGh(el) {
  setBusy(el);
  try {
    applySnapshot(await call('account_import_gh'));
    toast(L('Konto aus gh übernommen.', 'Account taken from gh.'), 'success');
  } catch (_) {
    // The error toast is shown.
  }
  redrawTab();
}

function renew(id) {
  const a = accountOf(id);
  if (!a) return;
  const publicHost = a.forge === 'github' || String(a.host || '').toLowerCase() === GITLAB;
  accForm.forge = a.forge;
  accForm.host = publicHost ? '' : a.host;
  if (!publicHost) hostText = a.host;
  redrawTab();
  const target = $('#modal [data-acc-add]');
  if (target) target.scrollIntoView({ behavior: 'smooth', block: 'start' });
  focusAccountKey($('#modal'));
}

async function saveImportOptions(page) {
  const on = (k) => !!($(`[data-imp="${k}"]`, page) || {}).checked;
  try {
    applySnapshot(await call('set_import_options', { options: { autoImport: on('autoImport'), orgs: on('orgs'), forks: on('forks') } }));
  } catch (_) {
    // The redraw puts the switches back to what is stored.
  }
  redrawTab();
}

function onClick(e, page) {
  const el = e.target.closest('button');
  if (!el || !page.contains(el) || el.disabled) return undefined;
  // A dialog this opens in the settings' place gives them back with the focus on this button.
  returnTo = controlSelector(el);
  if (el.dataset.accsel) {
    choose(el.dataset.accsel);
    redrawTab();
    if (el.dataset.accsel === 'own') $('#modal [data-acc="host"]').focus();
    return undefined;
  }
  const id = el.dataset.id;
  switch (el.dataset.acc) {
    case 'paste-host': return pasteInto($('[data-acc="host"]', page));
    case 'paste-key': return pasteInto($('[data-acc="key"]', page));
    case 'open':
      if (ownWithoutHost()) return askForHost(page);
      return quiet(call('open_url', { url: tokenUrl(accForm.forge, accForm.host.trim()) }));
    case 'gh': return importGh(el);
    case 'connect': return connect(page);
    case 'choose': {
      const a = accountOf(id);
      return a && openOwnerImport(a.login, { mine: true, host: a.host });
    }
    case 'renew': return renew(id);
    case 'remove': return confirmAccountRemove(id);
    case 'drive-connect': return driveConnect();
    case 'drive-cancel': return quiet(call('drive_cancel'));
    case 'drive-remove': return confirmDriveRemove(id);
    case 'client-file': return clientFromFile();
    case 'client-clear': return confirmClientClear();
    case 'rule-add': return openRuleDialog();
    case 'rule-remove': return confirmRuleRemove(id);
    default: return undefined;
  }
}

function onInput(e) {
  const d = e.target.dataset || {};
  if (d.acc === 'key') keyText = e.target.value;
  if (d.acc === 'host') {
    hostText = e.target.value;
    accForm.host = hostText.trim() || ' ';
    if (hostMissing && hostText.trim()) {
      hostMissing = false;
      const hint = $('[data-acc-hint]', e.currentTarget);
      if (hint) hint.remove();
      e.target.removeAttribute('aria-describedby');
    }
  }
}

// `redraw` draws the settings dialog again, this tab with it; the settings wire the tab each time they show it.
export function wireAccountsPage(page, redraw) {
  redrawTab = redraw;
  page.addEventListener('click', (e) => onClick(e, page));
  page.addEventListener('input', onInput);
  page.addEventListener('change', (e) => {
    if (e.target.dataset && e.target.dataset.imp) saveImportOptions(page);
  });
  page.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && e.target.dataset && e.target.dataset.acc === 'key') {
      e.preventDefault();
      connect(page);
    }
  });
  wireDrivePage();
}

// ---------- Confirmations and the rule dialog ----------
// They take the settings' place in the one dialog layer and, once closed, give it back on the accounts tab
// unless another dialog was opened meanwhile, with the focus on the button that opened them (the tab when
// that button is gone, as a removed account's is).
function backToAccounts() {
  setTimeout(() => {
    if (!modalOpen()) nav.openSettings('github', { keepKey: true, focus: returnTo });
  }, 0);
}

const confirmFoot = () =>
  `<div class="modal-foot"><button type="button" class="btn" data-close>${esc(t('abbrechen'))}</button>` +
  `<button type="button" class="btn btn-danger" data-ok>${esc(t('entfernen'))}</button></div>`;

// A confirmation whose "Remove" runs `act`; a failed command leaves it open behind the error toast.
function confirm({ title, body, act, onClose }) {
  modal({
    html: dialogHead('trash', title) + `<div class="modal-body">${body}</div>` + confirmFoot(),
    onClose: onClose || backToAccounts,
    onMount(m) {
      const ok = $('[data-ok]', m);
      ok.focus();
      let busy = false;
      ok.addEventListener('click', async () => {
        if (busy) return;
        busy = true;
        try {
          await act(m);
        } catch (_) {
          busy = false;
          return;
        }
        closeModal();
      });
    },
  });
}

function confirmAccountRemove(id) {
  const a = accountOf(id);
  if (!a) return;
  confirm({
    title: L(`Konto ${a.login} entfernen?`, `Remove account ${a.login}?`),
    body: `<p>${esc(L('Kestrin vergisst den Zugangsschlüssel. Auf GitHub/GitLab selbst wird nichts gelöscht. Sicherungen auf diesem Konto müssen vorher entfernt werden.',
      'Kestrin forgets the access key. Nothing is deleted on GitHub/GitLab itself. Backups on this account must be removed first.'))}</p>`,
    act: async () => applySnapshot(await call('account_remove', { id })),
  });
}

function confirmDriveRemove(id) {
  const d = driveAccounts().find((x) => x.id === id);
  if (!d) return;
  const n = Array.from(state.repos.values()).filter((r) => (r.drive || []).some((x) => x.account === id)).length;
  const more = n
    ? `<p>${esc(L(`${nf0.format(n)} Repository-Sicherung(en) auf dieses Drive werden dabei entfernt.`, `${nf0.format(n)} repository backup(s) to this Drive are removed with it.`))}</p>`
    : '';
  confirm({
    title: L(`${d.email} entfernen?`, `Remove ${d.email}?`),
    body: `<p>${esc(L('Kestrin meldet sich bei Google ab und vergisst den Zugang. Die Dateien in deinem Drive bleiben liegen – löschen kannst du sie dort selbst.',
      'Kestrin signs out of Google and forgets the access. The files in your Drive stay – you can delete them there yourself.'))}</p>${more}`,
    act: async () => {
      await call('drive_remove', { id });
      await quietSnapshot();
    },
  });
}

function confirmClientClear() {
  const emails = driveAccounts().filter((d) => d.ownClient).map((d) => d.email);
  const more = emails.length
    ? `<p>${esc(L(`Damit verbundene Konten (${emails.join(', ')}) musst du danach neu verbinden.`, `Accounts connected with it (${emails.join(', ')}) need to be connected again afterwards.`))}</p>`
    : '';
  confirm({
    title: L('Eigenen Google-Zugang entfernen?', 'Remove own Google client?'),
    body: `<p>${esc(L('Kestrin nutzt danach wieder den eingebauten Zugang.', 'Kestrin then uses the built-in client again.'))}</p>${more}`,
    act: () => call('google_client_clear'),
    onClose() {
      state.google = null;
      backToAccounts();
    },
  });
}

function confirmRuleRemove(id) {
  confirm({
    title: L('Regel entfernen?', 'Remove rule?'),
    body: `<label class="check"><input type="checkbox" data-targets><span>${L('Auch die Sicherungs-Einträge entfernen, die durch diese Regel entstanden sind.<br><span class="muted">Die Sicherungen auf dem Zielkonto selbst bleiben bestehen.</span>',
      'Also remove the backup entries this rule created.<br><span class="muted">The backups on the target account itself stay.</span>')}</span></label>`,
    act: async (m) => applySnapshot(await call('remove_rule', { id, removeTargets: $('[data-targets]', m).checked })),
  });
}

// The preselection of a new rule: from the first GitHub account, to the first other account of the other
// forge, else any other.
export function rulePreselection(list) {
  if (!list.length) return { source: null, target: null };
  const source = list.find((a) => a.forge === 'github') || list[0];
  const others = list.filter((a) => a.id !== source.id);
  const target = others.find((a) => a.forge !== source.forge) || others[0] || list[0];
  return { source: source.id, target: target.id };
}

export function openRuleDialog() {
  const pre = rulePreselection(accounts());
  const check = (k, on, label) => `<label class="check"><input type="checkbox" data-rk="${k}"${on ? ' checked' : ''}><span>${esc(label)}</span></label>`;
  modal({
    html:
      dialogHead('layers', L('Kontoregel', 'Account rule')) +
      `<div class="modal-body"><p>${esc(L('Alles aus dem ersten Konto wird auf das zweite gespiegelt – laufend, auch Neues. Neu angelegte Sicherungen sind privat.',
        'Everything from the first account is mirrored to the second – continuously, new ones too. New backups are private.'))}</p>` +
      `<div class="form-grid"><span>${esc(L('Von (Arbeitsort)', 'From (working location)'))}</span><select class="field" data-rf="source">${accOptions(pre.source)}</select>` +
      `<span>${esc(L('Nach (Sicherung)', 'To (backup)'))}</span><select class="field" data-rf="target">${accOptions(pre.target)}</select>` +
      `<span>${esc(L('In Organisation/Gruppe', 'Into organisation/group'))}</span><div class="s-keyline"><input class="field" type="text" data-rf="ns" placeholder="${esc(L('leer = direkt im Konto', 'empty = the account itself'))}" spellcheck="false">` +
      `${btn(`data-rf="paste" title="${esc(t('einfuegen.clip'))}"`, esc(t('einfuegen')))}</div></div>` +
      check('includeOrgs', false, L('Auch Repositories aus Organisationen/Gruppen', 'Also repositories from organisations/groups')) +
      check('includeForks', false, L('Auch Forks', 'Also forks')) +
      check('includeArchived', true, L('Auch archivierte', 'Also archived ones')) +
      check('zip', false, L('Zusätzlich ZIP-Stände im Backup-Ordner', 'Also ZIP snapshots in the backup folder')) +
      '</div>' +
      `<div class="modal-foot"><button type="button" class="btn" data-close>${esc(t('abbrechen'))}</button>` +
      `<button type="button" class="btn btn-primary" data-ok>${esc(L('Regel anlegen', 'Create rule'))}</button></div>`,
    onClose: backToAccounts,
    onMount(m) {
      $('[data-rf="paste"]', m).addEventListener('click', () => pasteInto($('[data-rf="ns"]', m)));
      const ok = $('[data-ok]', m);
      ok.addEventListener('click', async () => {
        const ns = $('[data-rf="ns"]', m).value.trim();
        const flag = (k) => $(`[data-rk="${k}"]`, m).checked;
        const rule = {
          sourceAccount: $('[data-rf="source"]', m).value,
          targetAccount: $('[data-rf="target"]', m).value,
          targetNamespace: ns || null,
          includeOrgs: flag('includeOrgs'),
          includeForks: flag('includeForks'),
          includeArchived: flag('includeArchived'),
          zip: flag('zip'),
        };
        ok.disabled = true;
        try {
          applySnapshot(await call('add_rule', { rule }));
        } catch (_) {
          ok.disabled = false;
          return;
        }
        closeModal();
        toast(L('Regel angelegt – Kestrin nimmt die Repositories jetzt auf.', 'Rule created – Kestrin is adding the repositories now.'), 'success');
      });
    },
  });
}

// ---------- Owner import ----------
export function openMyRepos() {
  const s = settings();
  if (s.githubToken && s.githubUser) return openOwnerImport(s.githubUser.login, { mine: true, host: GITHUB });
  if (s.gitlabToken && s.gitlabUser) return openOwnerImport(s.gitlabUser.login, { mine: true, host: GITLAB });
  toast(t('konto.erst'), 'info');
  nav.openSettings('github');
  return Promise.resolve();
}

const entryKey = (e, owner) => e.fullName || `${owner}/${e.name}`;

// Resolves once the dialog is closed or another one took its place, so the add flow can take the owners
// one after another.
export function openOwnerImport(owner, opts) {
  const mine = !!(opts && opts.mine);
  const host = (opts && opts.host) || GITHUB;
  const gh = isGitHub(host);
  const s = settings();
  const user = gh ? s.githubUser : s.gitlabUser;
  const me = (user && user.login) || owner;
  const local = { list: null, error: null, hideForks: true, hideArchived: false, withOrgs: false, filter: '', chosen: new Set() };
  const added = new Set();
  for (const r of state.repos.values()) if (!r.branch && r.key) added.add(String(r.key).toLowerCase());
  const isAdded = (key) => added.has(`${host}:${key}`.toLowerCase());

  let avatar;
  if (mine && user && user.avatarUrl) avatar = letterAvatar(me, gh ? '' : 'gl', user.avatarUrl);
  else if (gh) avatar = avatarHtml(owner);
  else avatar = letterAvatar(owner, 'gl');
  const title = mine
    ? esc(t(gh ? 'imp.meine' : 'imp.meine.gl'))
    : t('imp.von', { o: esc(owner) }) + (gh ? '' : ` <span class="muted">(${esc(forgeName(host))})</span>`);
  const both = mine && s.githubUser && s.gitlabUser;
  const sw = both ? segmented('data-imp-host', [[GITHUB, 'GitHub'], [GITLAB, 'GitLab']], gh ? GITHUB : host) : '';
  const check = (k, on, label) => `<label class="check"><input type="checkbox" data-imp-opt="${k}"${on ? ' checked' : ''}><span>${label}</span></label>`;

  return new Promise((resolve) => {
    let root = null;
    let watcher = null;
    let serial = 0;
    const done = () => {
      if (watcher) watcher.disconnect();
      resolve();
    };
    const live = () => root && root.isConnected;

    const foot = (m) => {
      const all = local.list || [];
      const priv = all.filter((e) => e.private).length;
      let count = local.list ? tn('imp.count', all.length) : '';
      if (local.list && mine && priv) count += t('imp.priv', { p: nf0.format(priv) });
      $('[data-imp-count]', m).textContent = count;
      const add = $('[data-imp-add]', m);
      add.disabled = local.chosen.size === 0;
      add.textContent = local.chosen.size ? t('imp.add.n', { n: nf0.format(local.chosen.size) }) : t('hinzufuegen');
    };

    const passes = (e, key) => {
      if (local.hideForks && e.fork) return false;
      if (local.hideArchived && e.archived) return false;
      const q = local.filter.trim().toLowerCase();
      return !q || `${key} ${e.description || ''}`.toLowerCase().includes(q);
    };

    // Shows the entries that pass without drawing the list again: a keystroke in the filter only flips
    // which rows are hidden.
    const applyFilter = (m) => {
      const body = $('[data-imp-body]', m);
      let shown = 0;
      for (const item of body.querySelectorAll('.owner-item')) {
        const e = local.list[Number(item.dataset.i)];
        const on = passes(e, item.dataset.k);
        if (item.hidden === on) item.hidden = !on;
        if (on) shown += 1;
      }
      const none = $('[data-imp-none]', body);
      if (none) none.hidden = shown > 0;
    };

    const entryHtml = (e, i) => {
      const key = entryKey(e, owner);
      const already = isAdded(key);
      const cut = key.lastIndexOf('/');
      const part = cut > 0 ? key.slice(0, cut) : '';
      const prefix = mine && part && part.toLowerCase() !== String(me).toLowerCase() ? `<span class="muted">${esc(part)} /</span> ` : '';
      let chips = '';
      if (e.private) chips += chip('', `${ic('lock')}${esc(t('chip.privat'))}`);
      if (e.fork) chips += chip('', esc(t('chip.fork')));
      if (e.archived) chips += chip('warn', esc(t('chip.arch')));
      if (already) chips += chip('ok', esc(t('imp.schon')));
      const meta = `${e.language ? esc(e.language) + ' · ' : ''}${ic('star')}${esc(nf0.format(e.stars || 0))}`;
      return (
        `<label class="owner-item${already ? ' added' : ''}" data-i="${i}" data-k="${esc(key)}">` +
        `<input type="checkbox"${already ? ' checked disabled' : local.chosen.has(key) ? ' checked' : ''}>` +
        `<div class="oi-main"><div class="oi-name">${prefix}<span class="oi-title">${esc(e.name)}</span>${chips}</div>` +
        `${e.description ? `<div class="oi-desc">${esc(e.description)}</div>` : ''}</div>` +
        `<div class="oi-meta">${meta}</div></label>`
      );
    };

    const drawBody = (m) => {
      const body = $('[data-imp-body]', m);
      if (local.error !== null) {
        body.innerHTML = `<div class="errbox">${ic('alertCircle')}<span>${esc(local.error)}</span></div>`;
      } else if (!local.list) {
        const text = mine ? t('imp.lade') : t('imp.lade.von', { o: owner });
        body.innerHTML = `<div class="imp-loading"><span class="spinner"></span><span>${esc(text)}</span></div>`;
      } else {
        body.innerHTML =
          local.list.map(entryHtml).join('') + `<div class="imp-none muted" data-imp-none hidden>${esc(t('imp.keine'))}</div>`;
        applyFilter(m);
      }
      foot(m);
    };

    const load = async (m) => {
      const mySerial = ++serial;
      local.list = null;
      local.error = null;
      drawBody(m);
      let list = null;
      let error = null;
      try {
        list = mine
          ? await call('list_my_repos', { withOrgs: local.withOrgs, host }, { quiet: true })
          : await call('list_owner_repos', { owner, host }, { quiet: true });
      } catch (e) {
        error = typeof e === 'string' ? e : (e && e.message) || String(e);
      }
      // A list for a dialog that was closed or replaced, or for an earlier choice, has nobody to show it to.
      if (!live() || mySerial !== serial) return;
      local.list = list || [];
      local.error = error;
      drawBody(m);
    };

    modal({
      wide: true,
      cls: 'import-modal',
      html:
        `<div class="imp" data-imp-root><div class="modal-head imp-head">${avatar}<h3>${title}</h3>${sw}` +
        `<button type="button" class="icon-btn imp-close" data-close title="${esc(t('schliessen'))}">${ic('x')}</button></div>` +
        `<p class="imp-text">${mine ? t('imp.mine.text', { u: esc(me) }) : esc(t('imp.text'))}</p>` +
        `<div class="imp-tools"><input class="field" type="search" data-imp-filter placeholder="${esc(t('imp.filter'))}" spellcheck="false">` +
        (mine ? check('orgs', false, t('imp.orgs')) : '') +
        check('forks', true, esc(t('imp.forks'))) +
        check('arch', false, esc(t('imp.arch'))) +
        `<button type="button" class="btn btn-sm" data-imp-all>${esc(t('imp.alle'))}</button></div>` +
        `<div class="owner-list" data-imp-body></div>` +
        `<div class="modal-foot imp-foot"><span class="muted imp-count" data-imp-count></span>` +
        `<button type="button" class="btn" data-close>${esc(t('abbrechen'))}</button>` +
        `<button type="button" class="btn btn-primary" data-imp-add disabled>${esc(t('hinzufuegen'))}</button></div></div>`,
      onClose: done,
      onMount(m) {
        root = $('[data-imp-root]', m);
        // Replaced by another dialog: the close callback is dropped, so the replacement is watched for.
        watcher = new MutationObserver(() => {
          if (!live()) done();
        });
        watcher.observe(m, { childList: true });
        $('[data-imp-filter]', m).addEventListener('input', (e) => {
          local.filter = e.target.value;
          if (local.list) applyFilter(m);
        });
        m.addEventListener('change', (e) => {
          const el = e.target;
          const opt = el.dataset && el.dataset.impOpt;
          if (opt === 'forks') local.hideForks = el.checked;
          if (opt === 'arch') local.hideArchived = el.checked;
          if (opt === 'orgs') {
            local.withOrgs = el.checked;
            load(m);
            return;
          }
          if (opt && local.list) applyFilter(m);
          const item = el.closest('.owner-item');
          if (item && !el.disabled) {
            if (el.checked) local.chosen.add(item.dataset.k);
            else local.chosen.delete(item.dataset.k);
            foot(m);
          }
        });
        $('[data-imp-all]', m).addEventListener('click', () => {
          const boxes = $$('.owner-item:not([hidden]) input:not(:disabled)', $('[data-imp-body]', m));
          const on = !boxes.every((b) => b.checked);
          for (const b of boxes) {
            b.checked = on;
            const k = b.closest('.owner-item').dataset.k;
            if (on) local.chosen.add(k);
            else local.chosen.delete(k);
          }
          foot(m);
        });
        $$('[data-imp-host]', m).forEach((b) =>
          b.addEventListener('click', () => {
            const other = b.dataset.impHost;
            if (other === host) return;
            const u = isGitHub(other) ? s.githubUser : s.gitlabUser;
            openOwnerImport(u.login, { mine: true, host: other });
          }));
        $('[data-imp-add]', m).addEventListener('click', () => {
          const text = Array.from(local.chosen, (k) => `https://${host}/${k}`).join('\n');
          closeModal();
          if (text) addFromText(text);
        });
        $('[data-imp-filter]', m).focus();
        load(m);
      },
    });
  });
}
