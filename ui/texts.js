// Texts and formats: the two-language text table, the lookups over it, the language with its number and
// date formats, and the formatting helpers every view uses.
import { state } from './core.js';
import { $$, own } from './dom.js';

// Placeholders in braces are filled by t(); texts inserted as markup may hold b, strong, em and span.mono.
// The English table has the German one's keys plus the translations of the AI categories (stored in German).
export const T = {
de: {
  "suche": "Suchen",
  "suche.kbd": "Strg F",
  "suche.leeren": "Suche leeren",
  "aktivitaet": "Aktivität",
  "einst.tip": "Einstellungen (Strg+,)",
  "einstellungen": "Einstellungen",
  "fenster.min": "Minimieren",
  "fenster.max": "Maximieren",
  "fenster.verkl": "Verkleinern",
  "schliessen": "Schließen",
  "ob.titel": "Willkommen bei Kestrin",
  "ob.lead": "Sichert deine GitHub- und GitLab-Repositories automatisch als ZIP-Archive – immer die letzten Stände, ganz ohne Installation.",
  "ob.1.t": "Backup-Ordner wählen",
  "ob.1.d": "Hier bekommt jedes Repository einen eigenen Unterordner.",
  "ob.2.t": "Repositories hinzufügen",
  "ob.2.d": "Link einfügen – fertig. Auch mehrere auf einmal.",
  "ob.3.t": "Zurücklehnen",
  "ob.3.d": "Kestrin prüft regelmäßig und lädt nur, wenn sich etwas geändert hat.",
  "ob.waehlen": "Ordner wählen …",
  "ob.daneben": "Neben dem Programm speichern",
  "ob.home": "Im Home-Ordner speichern",
  "ob.vorschlag": "Vorschlag: {p}",
  "add.ph": "GitHub- oder GitLab-Link einfügen – z. B. github.com/owner/repo (auch mehrere)",
  "einfuegen": "Einfügen",
  "einfuegen.tip": "Aus Zwischenablage einfügen (Strg+V)",
  "einfuegen.clip": "Aus Zwischenablage einfügen",
  "konto": "Mein Konto",
  "konto.tip": "Repositories aus meinem GitHub- oder GitLab-Konto auswählen – auch private",
  "hinzufuegen": "Hinzufügen",
  "ausblenden": "Ausblenden",
  "filter.all": "Alle",
  "filter.current": "Aktuell",
  "filter.news": "Neu",
  "filter.news.tip": "Neuer Stand seit dem letzten Ansehen",
  "filter.attention": "Update",
  "filter.error": "Fehler",
  "allegesehen": "Alle gesehen",
  "allegesehen.tip": "Alle neuen Stände als gesehen markieren",
  "sort": "Sortieren:",
  "sort.status": "Status",
  "sort.name": "Name",
  "sort.title": "KI-Titel",
  "sort.added": "Zuletzt hinzugefügt",
  "sort.updated": "Zuletzt gesichert",
  "sort.size": "Größe",
  "sort.changed": "Zuletzt geändert",
  "nur.pruefen": "Nur prüfen",
  "nur.pruefen.tip": "Alle prüfen, ohne etwas herunterzuladen: zeigt, wo es Neues gibt",
  "adopt.n": "{n} aus dem Ordner wieder aufgenommen",
  "adopt.0": "Im Ordner liegt nichts, was in der Liste fehlt.",
  "adopt.fail": "{n} erkannt, aber nicht aufgenommen: {i}: {m}",
  "import.n": "{n} importiert",
  "import.0": "Alles aus der Datei ist schon in der Liste.",
  "kopf.repo": "Repository",
  "kopf.status": "Status",
  "kopf.letzte": "Letzte Sicherung",
  "kopf.staende": "Stände",
  "leer.titel": "Noch keine Repositories",
  "leer.text": "Füge oben einen GitHub- oder GitLab-Link ein oder ziehe ihn einfach aus dem Browser in dieses Fenster.",
  "leer.treffer": "Keine Treffer",
  "leer.nichts": "Hier ist nichts",
  "leer.query": "Kein Repository passt zu „{q}“.",
  "leer.keinefehler": "Keine Fehler – sehr gut.",
  "leer.aktuell": "Alles ist auf dem neuesten Stand.",
  "leer.ansicht": "Keine Repositories in dieser Ansicht.",
  "drop.t": "Loslassen zum Hinzufügen",
  "drop.d": "GitHub- und GitLab-Links werden automatisch erkannt",
  "zeit.eben": "gerade eben",
  "zeit.gleich": "gleich",
  "iv.1": "stündlich",
  "iv.24": "täglich",
  "iv.168": "wöchentlich",
  "iv.336": "alle 2 Wochen",
  "iv.tage": "alle {n} Tage",
  "iv.std": "alle {n} Stunden",
  "n.repos.1": "{n} Repository",
  "n.repos.n": "{n} Repositories",
  "n.sich.1": "{n} Sicherung",
  "n.sich.n": "{n} Sicherungen",
  "pill.current": "Aktuell",
  "pill.outdated": "Update verfügbar",
  "pill.missing": "Nicht gesichert",
  "pill.new": "Neu",
  "neu.seit": "Neuer Stand seit {d}",
  "seit.ansehen": "dem letzten Ansehen",
  "pill.seen": "Nichts Neues",
  "pill.unknown": "Nicht geprüft",
  "pill.error": "Fehler",
  "pill.checking": "Prüfe …",
  "pill.queued": "Wartet …",
  "pill.pct": "Lädt {p} %",
  "pill.laedt": "Lädt …",
  "hero.abbruch": "Wird abgebrochen …",
  "hero.pruefe": "Prüfe Repositories … {done} von {total}",
  "hero.lade": "Lade {names}",
  "hero.vergleiche": "Vergleiche lokale Sicherungen mit GitHub",
  "abbrechen": "Abbrechen",
  "hero.next": "Nächste automatische Prüfung {rel}",
  "hero.auto.aus": "Automatische Prüfung ist aus",
  "hero.last": "Zuletzt geprüft {rel}",
  "nie.geprueft": "Noch nicht geprüft",
  "hero.bereit": "Bereit für dein erstes Repository",
  "hero.bereit.sub": "Füge unten einen GitHub- oder GitLab-Link ein – die erste Sicherung startet sofort.",
  "alle.pruefen": "Alle prüfen & aktualisieren",
  "hero.busy.1": "1 Repository wird bearbeitet …",
  "hero.busy.n": "{n} Repositories werden bearbeitet …",
  "hero.err.1": "1 Repository konnte nicht geprüft werden",
  "hero.err.n": "{n} Repositories konnten nicht geprüft werden",
  "hero.err.sub": "{last} · Details siehst du in der Liste",
  "erneut": "Erneut versuchen",
  "fehler.zeigen": "Fehler anzeigen",
  "hero.upd.1": "1 Repository braucht ein Update",
  "hero.upd.n": "{n} Repositories brauchen ein Update",
  "hero.mitneu": "{n} mit neuem Stand",
  "hero.nichtges": "{n} noch nicht gesichert",
  "mit.fehler": "{n} mit Fehler",
  "alle.aktualisieren": "Alle aktualisieren",
  "hero.news.1": "1 Repository hat Neues",
  "hero.news.n": "{n} Repositories haben Neues",
  "hero.news.sub": "seit dem letzten Ansehen · {last} · {next}",
  "neues.zeigen": "Neues anzeigen",
  "hero.ok": "Alles ist auf dem neuesten Stand",
  "gesichert": "{x} gesichert",
  "hero.beob": "{n} beobachtet",
  "jetzt.pruefen": "Jetzt prüfen",
  "row.von": "{a} von {b}",
  "row.ai.busy": "Claude ordnet das Repository ein …",
  "row.commit": "Letzter Commit: {m}",
  "row.geprueft": "Geprüft {rel}",
  "chip.branch.tip": "Fester Branch",
  "chip.privat.tip": "Privates Repository",
  "chip.privat": "Privat",
  "chip.pausiert": "Pausiert",
  "chip.beob.tip": "Wird nur beobachtet, nicht gesichert",
  "chip.beob": "Beobachtet",
  "chip.arch.tip": "Das Repository wurde auf GitHub archiviert",
  "chip.arch": "Archiviert",
  "row.slots.tip": "{n} von {k} Sicherungen",
  "jetzt.aktualisieren": "Jetzt aktualisieren",
  "pruefen.aktualisieren": "Prüfen & aktualisieren",
  "ki.erneut": "Erneut mit KI einordnen",
  "ki.einordnen": "Mit KI einordnen",
  "row.compare.tip": "Was ist neu? Vergleich seit dem letzten Ansehen",
  "gesehen.markieren": "Als gesehen markieren",
  "ordner.oeffnen": "Ordner öffnen",
  "ordner.backup": "Backup-Ordner öffnen",
  "weitere": "Weitere Aktionen",
  "sb.staende.1": "{n} Stand pro Repository",
  "sb.staende.n": "{n} Stände pro Repository",
  "sb.auto": "Automatisch {iv}",
  "sb.next": " · nächste {rel}",
  "sb.aus": "Automatische Prüfung aus",
  "auf.oeffnen": "Auf {f} öffnen",
  "opt.auto": "Automatisch sichern",
  "neu.herunterladen": "Neu herunterladen",
  "ki.key.fehlt": "Für die KI-Einordnung bitte zuerst einen Claude-API-Key hinterlegen.",
  "laeuft.schon": "Es läuft bereits eine Prüfung.",
  "add.1": "{r} hinzugefügt – Sicherung startet",
  "add.n": "{n} Repositories hinzugefügt – Sicherung startet",
  "dup.1": "{r} ist bereits in der Liste.",
  "dup.n": "{n} Repositories sind bereits in der Liste.",
  "fail.n": "{n} Einträge konnten nicht hinzugefügt werden – z. B. {i}: {m}",
  "clip.leer": "Die Zwischenablage enthält keinen Text.",
  "clip.kein": "In der Zwischenablage ist kein GitHub- oder GitLab-Link.",
  "rm.titel": "„{r}“ entfernen?",
  "rm.text": "Das Repository wird nicht mehr gesichert.",
  "rm.dateien.1": "Auch die gesicherte ZIP-Datei löschen ({s})",
  "rm.dateien.n": "Auch die {n} gesicherten ZIP-Dateien löschen ({s})",
  "rm.hinweis": "Ohne Haken bleiben die Dateien im Backup-Ordner erhalten.",
  "entfernen": "Entfernen",
  "entfernen.dots": "Entfernen …",
  "rm.ok": "{r} entfernt",
  "dv.titel": "Sicherung löschen?",
  "loeschen": "Löschen",
  "dv.ok": "Sicherung gelöscht",
  "link.kopieren": "Link kopieren",
  "link.kopiert": "Link kopiert",
  "details": "Details",
  "menu.compare": "Was ist neu? (Vergleich)",
  "menu.sichern": "Sichern statt nur beobachten",
  "menu.beob": "Nur beobachten (nichts herunterladen)",
  "pausieren": "Pausieren",
  "pruefe": "Prüfe …",
  "akt.text": "Was Kestrin seit dem Start getan hat.",
  "akt.leer": "Noch keine Einträge.",
  "akt.log": "Ausführliches Protokoll: activity.log im Datenordner",
  "akt.ordner": "Datenordner öffnen",
  "fertig": "Fertig",
  "clip.konto": "Konto <b>{p}</b>",
  "clip.n": "<b>{n} Repositories</b>",
  "clip.in": "In der Zwischenablage: {l}",
  "run.abgebrochen": "Prüfung abgebrochen",
  "run.offline": "Keine Verbindung zu GitHub. Neuer Versuch in 30 Minuten.",
  "run.mitupdate": "{n} mit Update",
  "run.nichts": "Nichts zu prüfen",
  "anzeigen": "Anzeigen",
  "hero.mirror.1": "1 Sicherung braucht dich",
  "hero.mirror.n": "{n} Sicherungen brauchen dich",
  "hero.mirror.sub": "Nichts wurde überschrieben. Öffne das Repository, um zu entscheiden.",
},
en: {
  "suche": "Search",
  "suche.kbd": "Ctrl F",
  "suche.leeren": "Clear search",
  "aktivitaet": "Activity",
  "einst.tip": "Settings (Ctrl+,)",
  "einstellungen": "Settings",
  "fenster.min": "Minimize",
  "fenster.max": "Maximize",
  "fenster.verkl": "Restore down",
  "schliessen": "Close",
  "ob.titel": "Welcome to Kestrin",
  "ob.lead": "Backs up your GitHub and GitLab repositories automatically as ZIP archives – always the latest versions, no installation needed.",
  "ob.1.t": "Choose a backup folder",
  "ob.1.d": "Each repository gets its own subfolder here.",
  "ob.2.t": "Add repositories",
  "ob.2.d": "Paste a link – done. Several at once work too.",
  "ob.3.t": "Sit back",
  "ob.3.d": "Kestrin checks regularly and only downloads when something has changed.",
  "ob.waehlen": "Choose folder …",
  "ob.daneben": "Save next to the program",
  "ob.home": "Save in my home folder",
  "ob.vorschlag": "Suggested: {p}",
  "add.ph": "Paste a GitHub or GitLab link – e.g. github.com/owner/repo (several work too)",
  "einfuegen": "Paste",
  "einfuegen.tip": "Paste from clipboard (Ctrl+V)",
  "einfuegen.clip": "Paste from clipboard",
  "konto": "My account",
  "konto.tip": "Pick repositories from my GitHub or GitLab account – private ones too",
  "hinzufuegen": "Add",
  "ausblenden": "Dismiss",
  "filter.all": "All",
  "filter.current": "Up to date",
  "filter.news": "New",
  "filter.news.tip": "New version since you last looked",
  "filter.attention": "Update",
  "filter.error": "Errors",
  "allegesehen": "Mark all seen",
  "allegesehen.tip": "Mark all new versions as seen",
  "sort": "Sort:",
  "sort.status": "Status",
  "sort.name": "Name",
  "sort.title": "AI title",
  "sort.added": "Recently added",
  "sort.updated": "Recently backed up",
  "sort.size": "Size",
  "sort.changed": "Recently changed",
  "nur.pruefen": "Check only",
  "nur.pruefen.tip": "Check everything without downloading: shows where there’s something new",
  "adopt.n": "{n} added again from the folder",
  "adopt.0": "Nothing in the folder is missing from the list.",
  "adopt.fail": "{n} recognised but not added: {i}: {m}",
  "import.n": "{n} imported",
  "import.0": "Everything in the file is already in the list.",
  "kopf.repo": "Repository",
  "kopf.status": "Status",
  "kopf.letzte": "Last backup",
  "kopf.staende": "Versions",
  "leer.titel": "No repositories yet",
  "leer.text": "Paste a GitHub or GitLab link above, or just drag one from your browser into this window.",
  "leer.treffer": "No matches",
  "leer.nichts": "Nothing here",
  "leer.query": "No repository matches “{q}”.",
  "leer.keinefehler": "No errors – great.",
  "leer.aktuell": "Everything is up to date.",
  "leer.ansicht": "No repositories in this view.",
  "drop.t": "Drop to add",
  "drop.d": "GitHub and GitLab links are detected automatically",
  "zeit.eben": "just now",
  "zeit.gleich": "shortly",
  "iv.1": "hourly",
  "iv.24": "daily",
  "iv.168": "weekly",
  "iv.336": "every 2 weeks",
  "iv.tage": "every {n} days",
  "iv.std": "every {n} hours",
  "n.repos.1": "{n} repository",
  "n.repos.n": "{n} repositories",
  "n.sich.1": "{n} backup",
  "n.sich.n": "{n} backups",
  "pill.current": "Up to date",
  "pill.outdated": "Update available",
  "pill.missing": "Not backed up",
  "pill.new": "New",
  "neu.seit": "New version since {d}",
  "seit.ansehen": "you last looked",
  "pill.seen": "Nothing new",
  "pill.unknown": "Not checked",
  "pill.error": "Error",
  "pill.checking": "Checking …",
  "pill.queued": "Waiting …",
  "pill.pct": "Loading {p} %",
  "pill.laedt": "Loading …",
  "hero.abbruch": "Cancelling …",
  "hero.pruefe": "Checking repositories … {done} of {total}",
  "hero.lade": "Downloading {names}",
  "hero.vergleiche": "Comparing local backups with GitHub",
  "abbrechen": "Cancel",
  "hero.next": "Next automatic check {rel}",
  "hero.auto.aus": "Automatic checks are off",
  "hero.last": "Last checked {rel}",
  "nie.geprueft": "Not checked yet",
  "hero.bereit": "Ready for your first repository",
  "hero.bereit.sub": "Paste a GitHub or GitLab link below – the first backup starts right away.",
  "alle.pruefen": "Check & update all",
  "hero.busy.1": "1 repository in progress …",
  "hero.busy.n": "{n} repositories in progress …",
  "hero.err.1": "1 repository couldn’t be checked",
  "hero.err.n": "{n} repositories couldn’t be checked",
  "hero.err.sub": "{last} · See the list for details",
  "erneut": "Try again",
  "fehler.zeigen": "Show errors",
  "hero.upd.1": "1 repository needs an update",
  "hero.upd.n": "{n} repositories need an update",
  "hero.mitneu": "{n} with a new version",
  "hero.nichtges": "{n} not backed up yet",
  "mit.fehler": "{n} with errors",
  "alle.aktualisieren": "Update all",
  "hero.news.1": "1 repository has something new",
  "hero.news.n": "{n} repositories have something new",
  "hero.news.sub": "since you last looked · {last} · {next}",
  "neues.zeigen": "Show what’s new",
  "hero.ok": "Everything is up to date",
  "gesichert": "{x} backed up",
  "hero.beob": "{n} watched",
  "jetzt.pruefen": "Check now",
  "row.von": "{a} of {b}",
  "row.ai.busy": "Claude is classifying the repository …",
  "row.commit": "Last commit: {m}",
  "row.geprueft": "Checked {rel}",
  "chip.branch.tip": "Pinned branch",
  "chip.privat.tip": "Private repository",
  "chip.privat": "Private",
  "chip.pausiert": "Paused",
  "chip.beob.tip": "Only watched, not backed up",
  "chip.beob": "Watched",
  "chip.arch.tip": "This repository has been archived on GitHub",
  "chip.arch": "Archived",
  "row.slots.tip": "{n} of {k} backups",
  "jetzt.aktualisieren": "Update now",
  "pruefen.aktualisieren": "Check & update",
  "ki.erneut": "Reclassify with AI",
  "ki.einordnen": "Classify with AI",
  "row.compare.tip": "What’s new? Compare with the version you last looked at",
  "gesehen.markieren": "Mark as seen",
  "ordner.oeffnen": "Open folder",
  "ordner.backup": "Open backup folder",
  "weitere": "More actions",
  "sb.staende.1": "{n} version per repository",
  "sb.staende.n": "{n} versions per repository",
  "sb.auto": "Auto-check {iv}",
  "sb.next": " · next {rel}",
  "sb.aus": "Automatic checks off",
  "auf.oeffnen": "Open on {f}",
  "opt.auto": "Back up automatically",
  "neu.herunterladen": "Download again",
  "ki.key.fehlt": "To classify with AI, please add a Claude API key first.",
  "laeuft.schon": "A check is already running.",
  "add.1": "{r} added – backup starting",
  "add.n": "{n} repositories added – backup starting",
  "dup.1": "{r} is already in the list.",
  "dup.n": "{n} repositories are already in the list.",
  "fail.n": "{n} entries couldn’t be added – e.g. {i}: {m}",
  "clip.leer": "The clipboard doesn’t contain any text.",
  "clip.kein": "There’s no GitHub or GitLab link in the clipboard.",
  "rm.titel": "Remove “{r}”?",
  "rm.text": "The repository will no longer be backed up.",
  "rm.dateien.1": "Also delete the backed-up ZIP file ({s})",
  "rm.dateien.n": "Also delete the {n} backed-up ZIP files ({s})",
  "rm.hinweis": "If unticked, the files stay in the backup folder.",
  "entfernen": "Remove",
  "entfernen.dots": "Remove …",
  "rm.ok": "{r} removed",
  "dv.titel": "Delete backup?",
  "loeschen": "Delete",
  "dv.ok": "Backup deleted",
  "link.kopieren": "Copy link",
  "link.kopiert": "Link copied",
  "details": "Details",
  "menu.compare": "What’s new? (compare)",
  "menu.sichern": "Back up instead of just watching",
  "menu.beob": "Watch only (download nothing)",
  "pausieren": "Pause",
  "pruefe": "Checking …",
  "akt.text": "What Kestrin has done since it started.",
  "akt.leer": "No entries yet.",
  "akt.log": "Detailed log: activity.log in the data folder",
  "akt.ordner": "Open data folder",
  "fertig": "Done",
  "clip.konto": "Account <b>{p}</b>",
  "clip.n": "<b>{n} repositories</b>",
  "clip.in": "In your clipboard: {l}",
  "run.abgebrochen": "Check cancelled",
  "run.offline": "Can’t reach GitHub. Trying again in 30 minutes.",
  "run.mitupdate": "{n} with updates",
  "run.nichts": "Nothing to check",
  "anzeigen": "Show",
  "hero.mirror.1": "1 backup needs you",
  "hero.mirror.n": "{n} backups need you",
  "hero.mirror.sub": "Nothing was overwritten. Open the repository to decide.",
  "kat.Übersetzung": "Translation",
  "kat.Bibliothek": "Library",
  "kat.Spiel": "Game",
  "kat.Sonstiges": "Other",
  "kat.ROM-Hack": "ROM hack",
},
};


// The language is the navigator's until the launcher names one during start-up; then it stays.
export let LANG = (navigator.language || 'de').toLowerCase().startsWith('de') ? 'de' : 'en';
export let LOCALE, nf0, nf1, rtf, dfShort, dfShortYear, dfLong, dfLog, nameCollator, titleCollator;
// The texts of the page's language over the German ones, so a key missing in English reads German.
let TEXT = T.de;

export function setLang(lang) {
  LANG = lang;
}

// Made again once the language is fixed, with the merged text table.
export function buildFormats() {
  TEXT = { ...T.de, ...T[LANG] };
  LOCALE = LANG === 'de' ? 'de-DE' : 'en-GB';
  nf0 = new Intl.NumberFormat(LOCALE, { maximumFractionDigits: 0 });
  nf1 = new Intl.NumberFormat(LOCALE, { maximumFractionDigits: 1 });
  rtf = new Intl.RelativeTimeFormat(LANG, { numeric: 'auto' });
  const short = { day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit' };
  dfShort = new Intl.DateTimeFormat(LOCALE, short);
  dfShortYear = new Intl.DateTimeFormat(LOCALE, { ...short, year: 'numeric' });
  dfLog = new Intl.DateTimeFormat(LOCALE, {
    day: '2-digit', month: '2-digit', hour: '2-digit', minute: '2-digit', second: '2-digit',
  });
  nameCollator = new Intl.Collator();
  titleCollator = new Intl.Collator(LANG);
  dfLong = new Intl.DateTimeFormat(LOCALE, {
    weekday: 'short', day: 'numeric', month: 'long', year: 'numeric', hour: '2-digit', minute: '2-digit',
  });
}

export function t(key, vals) {
  const text = own(TEXT, key) ? TEXT[key] : key;
  return text.replace(/\{(\w+)\}/g, (_, name) => {
    if (!vals || !own(vals, name)) return '';
    const v = vals[name];
    return v === null || v === undefined ? '' : String(v);
  });
}

export function tn(base, n, vals) {
  return t(base + (n === 1 ? '.1' : '.n'), { ...(vals || {}), n: nf0.format(n) });
}

export function kat(name) {
  return own(TEXT, 'kat.' + name) ? TEXT['kat.' + name] : name;
}

export const L = (de, en) => (LANG === 'en' ? en : de);

export function texte() {
  document.documentElement.lang = LANG;
  $$('[data-t]').forEach((el) => { el.textContent = t(el.dataset.t); });
  $$('[data-t-title]').forEach((el) => { el.title = t(el.dataset.tTitle); });
  $$('[data-t-ph]').forEach((el) => { el.placeholder = t(el.dataset.tPh); });
}


// ---------- Formatting helpers ----------
export function size(bytes) {
  if (bytes === null || bytes === undefined) return '–';
  if (bytes < 1024) return bytes + ' B';
  if (bytes < 1024 ** 2) return nf0.format(bytes / 1024) + ' KB';
  if (bytes < 1024 ** 3) return nf1.format(bytes / 1024 ** 2) + ' MB';
  return nf1.format(bytes / 1024 ** 3) + ' GB';
}

export function rel(date) {
  if (!date) return '';
  const d = (new Date(date).getTime() - Date.now()) / 1000;
  const a = Math.abs(d);
  // Math.round takes halves towards the larger number, as the relative texts want.
  if (a < 45) return t(d < 0 ? 'zeit.eben' : 'zeit.gleich');
  if (a < 3600) return rtf.format(Math.round(d / 60), 'minute');
  if (a < 86400) return rtf.format(Math.round(d / 3600), 'hour');
  if (a < 86400 * 30) return rtf.format(Math.round(d / 86400), 'day');
  if (a < 86400 * 365) return rtf.format(Math.round(d / 86400 / 30), 'month');
  return rtf.format(Math.round(d / 86400 / 365), 'year');
}

export function shortDate(date) {
  const d = new Date(date);
  return (d.getFullYear() === new Date().getFullYear() ? dfShort : dfShortYear).format(d);
}

export function intervalLabel(hours) {
  if (hours === 1) return t('iv.1');
  if (hours === 24) return t('iv.24');
  if (hours === 168) return t('iv.168');
  if (hours === 336) return t('iv.336');
  if (hours % 24 === 0) return t('iv.tage', { n: hours / 24 });
  return t('iv.std', { n: hours });
}

export function shortModel(id) {
  const models = (state.settings && state.settings.aiModels) || [];
  const m = models.find((x) => x.id === id);
  return m ? String(m.displayName || '').replace(/^Claude\s+/, '') : id;
}

export const gross = (s) => (s ? s.charAt(0).toUpperCase() + s.slice(1) : s);

