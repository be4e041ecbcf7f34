// Kestrin's page script: the glue to the shell, texts and formats, the store, the event intake and the
// shared interaction pieces (menu, dialog, toasts, keyboard, window buttons, drops, clipboard suggestion).
// It runs in one function scope and puts nothing on the global object.
(() => {
  'use strict';

  // ---------- Texts ----------
  // Placeholders in braces are filled by t(); texts inserted as markup may hold b, strong, em and span.mono.
  const T = {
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
    "kat.Übersetzung": "Translation",
    "kat.Bibliothek": "Library",
    "kat.Spiel": "Game",
    "kat.Sonstiges": "Other",
    "kat.ROM-Hack": "ROM hack",
  },
  };

  // ---------- Glue to the shell ----------
  const shell = window.kestrin;
  const invoke = (cmd, args) => shell.invoke(cmd, args || {});
  const listen = (name, handler) => shell.listen(name, handler);
  const appWindow = shell.appWindow;

  function reportError(value) {
    try {
      Promise.resolve(invoke('ui_error', { message: String(value) })).catch(() => {});
    } catch (_) {
      // Reporting must never raise a second error.
    }
  }

  window.addEventListener('error', (e) => {
    const file = String(e.filename || '').split(/[\\/]/).pop();
    reportError(`${e.message} @ ${file}:${e.lineno}`);
  });
  window.addEventListener('unhandledrejection', (e) => {
    const r = e.reason;
    reportError(r && r.stack ? r.stack : r);
  });

  // ---------- DOM helpers ----------
  const $ = (sel, root) => (root || document).querySelector(sel);
  const $$ = (sel, root) => Array.from((root || document).querySelectorAll(sel));
  const ESC = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
  const esc = (v) => (v === null || v === undefined ? '' : String(v).replace(/[&<>"']/g, (c) => ESC[c]));
  const ic = (name, cls) => icon(name, cls);

  // ---------- Language, texts and formats ----------
  const navLang = (navigator.language || 'de').toLowerCase();
  let LANG = navLang.startsWith('de') ? 'de' : 'en';
  let LOCALE, nf0, nf1, rtf, dfShort, dfShortYear, dfLong;

  function buildFormats() {
    LOCALE = LANG === 'de' ? 'de-DE' : 'en-GB';
    nf0 = new Intl.NumberFormat(LOCALE, { maximumFractionDigits: 0 });
    nf1 = new Intl.NumberFormat(LOCALE, { maximumFractionDigits: 1 });
    rtf = new Intl.RelativeTimeFormat(LANG, { numeric: 'auto' });
    const short = { day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit' };
    dfShort = new Intl.DateTimeFormat(LOCALE, short);
    dfShortYear = new Intl.DateTimeFormat(LOCALE, { ...short, year: 'numeric' });
    dfLong = new Intl.DateTimeFormat(LOCALE, {
      weekday: 'short', day: 'numeric', month: 'long', year: 'numeric', hour: '2-digit', minute: '2-digit',
    });
  }
  buildFormats();

  const own = (obj, key) => Object.prototype.hasOwnProperty.call(obj, key);

  function t(key, vals) {
    const table = T[LANG] || T.de;
    const text = own(table, key) ? table[key] : own(T.de, key) ? T.de[key] : key;
    return text.replace(/\{(\w+)\}/g, (_, name) => {
      if (!vals || !own(vals, name)) return '';
      const v = vals[name];
      return v === null || v === undefined ? '' : String(v);
    });
  }

  function tn(base, n, vals) {
    return t(base + (n === 1 ? '.1' : '.n'), { ...(vals || {}), n: nf0.format(n) });
  }

  function kat(name) {
    const table = T[LANG] || T.de;
    return own(table, 'kat.' + name) ? table['kat.' + name] : name;
  }

  const L = (de, en) => (LANG === 'en' ? en : de);

  function texte() {
    document.documentElement.lang = LANG;
    $$('[data-t]').forEach((el) => { el.textContent = t(el.dataset.t); });
    $$('[data-t-title]').forEach((el) => { el.title = t(el.dataset.tTitle); });
    $$('[data-t-ph]').forEach((el) => { el.placeholder = t(el.dataset.tPh); });
  }

  // ---------- Local storage ----------
  function load(key, def) {
    try {
      const v = localStorage.getItem('qm.' + key);
      return v === null ? def : v;
    } catch (_) {
      return def;
    }
  }
  function store(key, val) {
    try {
      localStorage.setItem('qm.' + key, String(val));
    } catch (_) {
      // A full or blocked storage only loses the remembered choice.
    }
  }

  // ---------- Formatting helpers ----------
  function size(bytes) {
    if (bytes === null || bytes === undefined) return '–';
    if (bytes < 1024) return bytes + ' B';
    if (bytes < 1024 ** 2) return nf0.format(bytes / 1024) + ' KB';
    if (bytes < 1024 ** 3) return nf1.format(bytes / 1024 ** 2) + ' MB';
    return nf1.format(bytes / 1024 ** 3) + ' GB';
  }

  function rel(date) {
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

  function shortDate(date) {
    const d = new Date(date);
    return (d.getFullYear() === new Date().getFullYear() ? dfShort : dfShortYear).format(d);
  }

  function intervalLabel(hours) {
    if (hours === 1) return t('iv.1');
    if (hours === 24) return t('iv.24');
    if (hours === 168) return t('iv.168');
    if (hours === 336) return t('iv.336');
    if (hours % 24 === 0) return t('iv.tage', { n: hours / 24 });
    return t('iv.std', { n: hours });
  }

  function shortModel(id) {
    const models = (state.settings && state.settings.aiModels) || [];
    const m = models.find((x) => x.id === id);
    return m ? String(m.displayName || '').replace(/^Claude\s+/, '') : id;
  }

  const gross = (s) => (s ? s.charAt(0).toUpperCase() + s.slice(1) : s);

  // ---------- Store ----------
  const state = {
    settings: null,
    repos: new Map(),
    run: { running: false, total: 0, done: 0 },
    nextCheckAt: null,
    paths: null,
    version: '',
    autostartActive: false,
    filter: 'all',
    sort: load('sort', 'status'),
    query: '',
    drawerId: null,
    unseenErrors: 0,
    dismissedClip: new Set(),
    lastClip: '',
    picked: new Set(),
  };
  let launcherTheme = null;

  const hasBackupDir = () => !!(state.settings && state.settings.backupDir);
  const aiEnabled = () => !!(state.settings && String(state.settings.aiApiKey || '').trim());
  const errorText = (e) => (typeof e === 'string' ? e : e && e.message ? e.message : String(e));

  async function call(cmd, args, opts) {
    try {
      return await invoke(cmd, args);
    } catch (e) {
      if (!(opts && opts.quiet)) toast(errorText(e), 'error');
      throw e;
    }
  }

  function applyTheme() {
    let theme = (state.settings && state.settings.theme) || 'system';
    if (theme === 'system' && launcherTheme) theme = launcherTheme;
    if (theme === 'system') document.documentElement.removeAttribute('data-theme');
    else document.documentElement.setAttribute('data-theme', theme);
  }

  function applySnapshot(snap) {
    state.settings = snap.settings;
    state.run = snap.run || { running: false, total: 0, done: 0 };
    state.nextCheckAt = snap.nextCheckAt || null;
    state.paths = snap.paths || null;
    state.version = snap.version || '';
    state.autostartActive = !!snap.autostartActive;
    state.repos = new Map((snap.repos || []).map((r) => [r.id, r]));
    applyTheme();
    renderAll();
  }

  let renderPending = false;
  function scheduleRender() {
    if (renderPending) return;
    renderPending = true;
    requestAnimationFrame(() => {
      renderPending = false;
      renderAll();
    });
  }

  function upsert(view) {
    state.repos.set(view.id, view);
    scheduleRender();
  }

  // ---------- Drawing ----------
  function renderAll() {
    const ready = hasBackupDir();
    $('#onboarding').hidden = ready;
    $('#main').hidden = !ready;
    $('#statusbar').style.visibility = ready ? '' : 'hidden';
    if (!ready) {
      $('#ob-suggested-path').textContent = t('ob.vorschlag', {
        p: (state.paths && state.paths.suggestedBackupDir) || '',
      });
    }
  }

  // ---------- Entry points of the main view ----------
  // The main view, the selection, the drawer and the settings dialog replace these with their own drawing;
  // the keyboard table and the drop handling reach them only by these names.
  function focusAdd() {
    const input = $('#add-input');
    input.focus();
    input.select();
  }
  function updateAll() {
    if (state.run.running) call('cancel_run').catch(() => {});
    else call('update_all', { checkOnly: false }).catch(() => {});
  }
  function addFromText(text) {
    return call('add_repos', { input: text }).catch(() => null);
  }
  function pasteIntoField() {}
  function openSettings() {}
  function openDrawer(id) {
    state.drawerId = id;
  }
  function closeDrawer() {
    state.drawerId = null;
    const d = $('#drawer');
    d.classList.remove('open');
    d.setAttribute('aria-hidden', 'true');
    $('#drawer-scrim').hidden = true;
  }
  const drawerOpen = () => $('#drawer').classList.contains('open');
  function clearPicks() {
    state.picked.clear();
    document.body.classList.remove('picking');
    $$('.row.picked').forEach((r) => r.classList.remove('picked'));
  }
  function pickAllVisible() {}

  // ---------- Menu ----------
  const menuOpen = () => !$('#menu').hidden;

  function showMenu(x, y, items) {
    const menu = $('#menu');
    menu.innerHTML = items
      .map((it, i) => {
        if (it === '-') return '<hr>';
        const cls = it.danger ? ' class="danger"' : '';
        const dis = it.disabled ? ' disabled' : '';
        const kbd = it.kbd ? `<span class="kbd">${esc(it.kbd)}</span>` : '';
        return `<button type="button" role="menuitem" data-i="${i}"${cls}${dis}>${ic(it.icon)}<span class="lbl">${esc(it.label)}</span>${kbd}</button>`;
      })
      .join('');
    $$('button', menu).forEach((b) => {
      const item = items[Number(b.dataset.i)];
      b.addEventListener('click', () => {
        if (item.disabled) return;
        hideMenu();
        item.run();
      });
    });
    menu.style.left = '0px';
    menu.style.top = '0px';
    menu.hidden = false;
    const w = menu.offsetWidth;
    const h = menu.offsetHeight;
    menu.style.left = Math.max(8, Math.min(x, window.innerWidth - w - 8)) + 'px';
    menu.style.top = (y + h > window.innerHeight - 8 ? Math.max(8, y - h) : y) + 'px';
  }

  function hideMenu() {
    $('#menu').hidden = true;
  }

  // ---------- Dialog ----------
  let pendingClose = null;
  const modalOpen = () => !$('#modal-layer').hidden;

  function modal(desc) {
    const m = $('#modal');
    m.className = ['modal', desc.wide ? 'wide' : '', desc.cls || ''].filter(Boolean).join(' ');
    m.style.maxWidth = '';
    m.style.width = '';
    m.innerHTML = desc.html;
    $('#modal-layer').hidden = false;
    // A dialog still open is replaced, and its close callback is dropped with it.
    pendingClose = desc.onClose || null;
    $$('[data-close]', m).forEach((el) => el.addEventListener('click', () => closeModal()));
    if (desc.onMount) desc.onMount(m);
  }

  function closeModal() {
    $('#modal-layer').hidden = true;
    $('#modal').innerHTML = '';
    const cb = pendingClose;
    pendingClose = null;
    if (cb) cb();
  }

  // ---------- Toasts ----------
  const TOAST_ICONS = { success: 'checkCircle', error: 'alertCircle', warn: 'alert', info: 'info' };

  function toast(text, kind, action, ms) {
    kind = kind || 'info';
    const box = $('#toasts');
    while (box.children.length >= 3) box.firstElementChild.remove();
    const el = document.createElement('div');
    el.className = 'toast ' + kind;
    el.setAttribute('role', 'status');
    el.innerHTML =
      ic(own(TOAST_ICONS, kind) ? TOAST_ICONS[kind] : 'info') +
      `<span class="msg">${esc(text)}</span>` +
      (action ? `<button type="button">${esc(action.label)}</button>` : '');
    box.appendChild(el);
    let timer = null;
    let gone = false;
    const dismiss = () => {
      if (gone) return;
      gone = true;
      clearTimeout(timer);
      el.classList.add('out');
      setTimeout(() => el.remove(), 220);
    };
    const arm = (d) => {
      clearTimeout(timer);
      timer = setTimeout(dismiss, d);
    };
    el.addEventListener('mouseenter', () => clearTimeout(timer));
    el.addEventListener('mouseleave', () => arm(1600));
    if (action) {
      $('button', el).addEventListener('click', () => {
        action.run();
        dismiss();
      });
    }
    arm(ms || 3800);
    return el;
  }

  // ---------- Keyboard ----------
  function inField() {
    const a = document.activeElement;
    return !!a && (a.tagName === 'INPUT' || a.tagName === 'TEXTAREA' || a.tagName === 'SELECT');
  }

  function onKey(e) {
    const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
    const ctrl = e.ctrlKey || e.metaKey;
    const field = inField();

    if (key === 'Escape') {
      if (menuOpen()) return hideMenu();
      if (modalOpen()) return closeModal();
      if (drawerOpen()) return closeDrawer();
      if (state.picked.size && !field) return clearPicks();
      if (field) {
        const el = document.activeElement;
        if (el.id === 'search' && el.value) {
          el.value = '';
          el.dispatchEvent(new Event('input', { bubbles: true }));
        }
        el.blur();
      }
      return;
    }
    if ((ctrl && key === 'r') || key === 'F5') {
      e.preventDefault();
      if (hasBackupDir() && !modalOpen()) updateAll();
      return;
    }
    if (ctrl && key === 'a') {
      if (!field && !modalOpen() && hasBackupDir()) {
        e.preventDefault();
        pickAllVisible();
      }
      return;
    }
    if (ctrl && key === 'f') {
      e.preventDefault();
      if (!modalOpen()) $('#search').focus();
      return;
    }
    if (ctrl && key === 'l') {
      e.preventDefault();
      if (!modalOpen()) focusAdd();
      return;
    }
    if (ctrl && key === ',') {
      e.preventDefault();
      openSettings();
      return;
    }
    if (ctrl && key === 'v') {
      if (!field && !modalOpen() && hasBackupDir()) {
        e.preventDefault();
        pasteIntoField();
      }
      return;
    }
    if (ctrl && ['p', 'u', 'j', 'g', 's'].includes(key)) {
      e.preventDefault();
      return;
    }
    const a = document.activeElement;
    if ((key === 'F3' || key === 'F7' || (ctrl && e.shiftKey && key === 'i')) && !(a && a.tagName === 'INPUT')) {
      e.preventDefault();
    }
    if (key === 'Enter' && !field && !modalOpen()) {
      const row = document.querySelector('.row:hover');
      if (row && row.dataset.id) openDrawer(row.dataset.id);
    }
  }

  // ---------- Link drops ----------
  let dragDepth = 0;
  const types = (e) => Array.from((e.dataTransfer && e.dataTransfer.types) || []);
  // A drag of files carries text types beside "Files" in some browsers; it is never a list of links.
  const carriesText = (e) => {
    const ty = types(e);
    return !ty.includes('Files') && (ty.includes('text/uri-list') || ty.includes('text/plain'));
  };
  const onlyFileLinks = (uriList) => {
    const links = uriList.split(/\r?\n/).map((s) => s.trim()).filter((s) => s && !s.startsWith('#'));
    return links.length > 0 && links.every((s) => /^file:/i.test(s));
  };
  const hideDrop = () => {
    dragDepth = 0;
    $('#drop').hidden = true;
  };

  function wireDrops() {
    document.addEventListener('dragenter', (e) => {
      if (!carriesText(e) || !hasBackupDir()) return;
      dragDepth += 1;
      $('#drop').hidden = false;
    });
    // Every drag is held here: a file or link left to the web view would replace the page.
    document.addEventListener('dragover', (e) => e.preventDefault());
    document.addEventListener('dragleave', () => {
      dragDepth = Math.max(0, dragDepth - 1);
      if (dragDepth === 0) $('#drop').hidden = true;
    });
    document.addEventListener('drop', (e) => {
      e.preventDefault();
      hideDrop();
      if (!carriesText(e)) return;
      const uris = e.dataTransfer.getData('text/uri-list') || '';
      if (uris && onlyFileLinks(uris)) return;
      const text = uris || e.dataTransfer.getData('text/plain') || '';
      if (text.trim() && hasBackupDir()) addFromText(text);
    });
  }

  // ---------- Clipboard suggestion ----------
  const GITHUB = 'github.com';
  const forgeName = (host) => (host === 'gitlab.com' ? 'GitLab' : host);
  let suggestText = '';
  let suggestKeys = [];

  function hideSuggest() {
    $('#suggest').hidden = true;
  }

  async function checkClipboard() {
    if (!hasBackupDir()) return;
    let text = null;
    try {
      text = await invoke('read_clipboard');
    } catch (_) {
      text = null;
    }
    if (!text || text === state.lastClip) return;
    state.lastClip = text;
    if (text.length > 4000) return;
    let refs = [];
    try {
      refs = (await invoke('detect_repos', { text })) || [];
    } catch (_) {
      refs = [];
    }
    const known = new Set(Array.from(state.repos.values()).map((r) => String(r.key || '').toLowerCase()));
    const fresh = refs.filter((r) => {
      const k = String(r).toLowerCase();
      return !state.dismissedClip.has(k) && (k.startsWith('@') || !known.has(k));
    });
    if (!fresh.length) return hideSuggest();
    let label;
    if (fresh.length === 1) {
      const ref = String(fresh[0]);
      const account = ref.startsWith('@');
      const body = account ? ref.slice(1) : ref;
      const cut = body.indexOf(':');
      const host = cut < 0 ? GITHUB : body.slice(0, cut);
      const path = cut < 0 ? body : body.slice(cut + 1);
      label = account ? t('clip.konto', { p: esc(path) }) : `<b>${esc(path)}</b>`;
      if (host.toLowerCase() !== GITHUB) label += ` <span class="muted">(${esc(forgeName(host))})</span>`;
    } else {
      label = t('clip.n', { n: nf0.format(fresh.length) });
    }
    $('#suggest-text').innerHTML = t('clip.in', { l: label });
    suggestText = text;
    suggestKeys = fresh.map((r) => String(r).toLowerCase());
    $('#suggest').hidden = false;
  }

  // ---------- Window buttons and drag region ----------
  const MAX_DRAWING = '<rect x="0.5" y="0.5" width="9" height="9" rx="1"/>';
  const RESTORE_DRAWING = '<rect x="0.5" y="2.5" width="7" height="7" rx="1"/><path d="M2.5 2.5V1.5a1 1 0 0 1 1-1h5a1 1 0 0 1 1 1v5a1 1 0 0 1-1 1h-1"/>';

  function showMaximized(on) {
    $('#wc-max-icon').innerHTML = on ? RESTORE_DRAWING : MAX_DRAWING;
    $('#wc-max').title = t(on ? 'fenster.verkl' : 'fenster.max');
  }
  function refreshMaximized() {
    Promise.resolve()
      .then(() => appWindow.isMaximized())
      .then((on) => showMaximized(!!on), () => showMaximized(false));
  }

  function wireWindow() {
    $('#wc-min').addEventListener('click', () => appWindow.minimize());
    $('#wc-max').addEventListener('click', () => appWindow.toggleMaximize());
    $('#wc-close').addEventListener('click', () => appWindow.close());
    refreshMaximized();
    appWindow.onResized(() => {
      hideMenu();
      refreshMaximized();
    });
    document.addEventListener('mousedown', (e) => {
      const el = e.target;
      if (e.button !== 0 || e.ctrlKey || e.shiftKey || e.altKey || e.metaKey) return;
      if (!(el instanceof Element) || !el.hasAttribute('data-drag-region')) return;
      e.preventDefault();
      appWindow.startDragging();
    });
  }

  // ---------- Page-wide handlers ----------
  function wire() {
    document.addEventListener('keydown', onKey);
    document.addEventListener('mousedown', (e) => {
      if (menuOpen() && !$('#menu').contains(e.target)) hideMenu();
    });
    window.addEventListener('blur', hideMenu);
    window.addEventListener('resize', hideMenu);
    $('#content').addEventListener('scroll', hideMenu, { passive: true });
    $('#modal-layer').addEventListener('mousedown', (e) => {
      if (e.target === e.currentTarget) closeModal();
    });
    document.addEventListener('contextmenu', (e) => {
      const el = e.target instanceof Element ? e.target : null;
      if (el && el.closest('input, textarea, .v, .drawer-desc, .msg')) return;
      e.preventDefault();
    });
    document.addEventListener(
      'error',
      (e) => {
        const el = e.target;
        if (el instanceof HTMLImageElement && el.closest('.avatar')) el.remove();
      },
      true,
    );
    wireDrops();
    $('#suggest-add').addEventListener('click', () => {
      Promise.resolve(addFromText(suggestText)).then((res) => {
        if (res) hideSuggest();
      });
    });
    $('#suggest-dismiss').addEventListener('click', () => {
      suggestKeys.forEach((k) => state.dismissedClip.add(k));
      hideSuggest();
    });
    window.addEventListener('focus', () => setTimeout(checkClipboard, 120));
    document.addEventListener('visibilitychange', () => {
      if (!document.hidden) setTimeout(checkClipboard, 120);
    });
    setInterval(() => {
      if (!document.hidden) renderAll();
    }, 30000);
    wireWindow();
  }

  // ---------- Events from the core ----------
  function onRunFinished(s) {
    if (s.trigger === 'auto' && document.hidden) return;
    if (s.cancelled) return toast(t('run.abgebrochen'), 'info');
    if (s.offline) return toast(t('run.offline'), 'warn', null, 6000);
    const updated = s.updated || [];
    const outdated = s.outdated || [];
    const failed = s.failed || [];
    const parts = [];
    if (updated.length) parts.push(t('gesichert', { x: tn('n.repos', updated.length) }));
    if (outdated.length) parts.push(t('run.mitupdate', { n: nf0.format(outdated.length) }));
    if (failed.length) parts.push(t('mit.fehler', { n: nf0.format(failed.length) }));
    const line = parts.length ? parts.join(' · ') : t(s.checked > 0 ? 'hero.ok' : 'run.nichts');
    const show = {
      label: t('anzeigen'),
      run: () => {
        state.filter = 'error';
        renderAll();
      },
    };
    toast(line, failed.length ? 'warn' : 'success', failed.length ? show : null);
  }

  const EVENTS = [
    ['snapshot', (snap) => applySnapshot(snap)],
    ['repo-updated', (view) => upsert(view)],
    [
      'repo-removed',
      (id) => {
        state.repos.delete(id);
        if (state.drawerId === id) closeDrawer();
        scheduleRender();
      },
    ],
    [
      'repo-progress',
      (p) => {
        const view = state.repos.get(p.id);
        if (!view) return;
        view.activity = p.activity;
        scheduleRender();
      },
    ],
    ['run-state', (run) => { state.run = run; scheduleRender(); }],
    ['next-check', (at) => { state.nextCheckAt = at; scheduleRender(); }],
    ['run-finished', onRunFinished],
    ['toast', (p) => toast(p.text, p.kind)],
    [
      'log',
      (entry) => {
        if (entry.level !== 'error') return;
        state.unseenErrors += 1;
        $('#activity-badge').hidden = false;
      },
    ],
  ];

  // ---------- Start ----------
  const nextFrame = () => new Promise((r) => requestAnimationFrame(() => r()));

  async function init() {
    try {
      try {
        launcherTheme = await call('trevine_theme', {}, { quiet: true });
      } catch (_) {
        launcherTheme = null;
      }
      try {
        const lang = await call('trevine_lang', {}, { quiet: true });
        if (lang === 'de' || lang === 'en') LANG = lang;
      } catch (_) {
        // The navigator's language stays.
      }
      buildFormats();
      texte();
      Promise.resolve()
        .then(() => invoke('set_lang', { lang: LANG }))
        .catch(() => {});
      hydrateIcons();
      wire();
      for (const [name, handler] of EVENTS) await listen(name, handler);
      applySnapshot(await invoke('get_snapshot'));
      await nextFrame();
      await nextFrame();
      invoke('app_ready').catch(() => {});
      setTimeout(checkClipboard, 600);
    } catch (e) {
      console.error(e);
      reportError(e && e.stack ? e.stack : e);
      Promise.resolve()
        .then(() => invoke('app_ready'))
        .catch(() => {});
    }
  }

  // The desktop shell offers no such hook; the page test bridge does, to check the helpers and the shared
  // interaction pieces directly.
  if (typeof shell.__testHook === 'function') {
    shell.__testHook({ t, tn, size, rel, shortDate, intervalLabel, kat, state, call, showMenu, hideMenu, modal,
      closeModal, modalOpen, toast, applySnapshot });
  }

  init();
})();
