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
  let LOCALE, nf0, nf1, rtf, dfShort, dfShortYear, dfLong, dfLog, nameCollator, titleCollator;

  function buildFormats() {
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
    heroAction: null,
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

  // Any number of events between two frames cost one drawing, and that drawing only what they changed.
  let renderPending = false;
  function scheduleRender() {
    if (renderPending) return;
    renderPending = true;
    requestAnimationFrame(() => {
      renderPending = false;
      renderFrame();
    });
  }

  function upsert(view) {
    state.repos.set(view.id, view);
    listChanged = true;
    scheduleRender();
  }

  // Copies made by "repo-progress" that no drawing has shown yet: a further report for the same repository
  // changes the copy instead of making another, so a burst costs one copy per repository and frame.
  const unshownCopies = new WeakSet();
  function takeProgress(p) {
    const view = state.repos.get(p.id);
    if (!view) return;
    const kind = (p.activity && p.activity.kind) || 'idle';
    // Another kind of activity can move the row (the status order) and changes the counts.
    if (kind !== activityKind(view)) listChanged = true;
    if (unshownCopies.has(view)) {
      view.activity = p.activity;
    } else {
      // A new record rather than a changed one: rows know an unchanged view by its identity.
      const copy = { ...view, activity: p.activity };
      unshownCopies.add(copy);
      state.repos.set(p.id, copy);
    }
    changedIds.add(p.id);
    scheduleRender();
  }

  // ---------- Main view: model ----------
  const GITHUB = 'github.com';
  // Views that are not part of the page yet; their entry points stay hidden until they are.
  const offered = { drawer: false, settings: false, accounts: false, ai: false, mirroring: false, releases: false };

  const BUSY_KINDS = ['checking', 'queued', 'downloading', 'mirroring'];
  const activityKind = (r) => (r.activity && r.activity.kind) || 'idle';

  function displayStatus(r) {
    const k = activityKind(r);
    return BUSY_KINDS.includes(k) ? k : r.status;
  }

  const STATUS_ORDER = {
    error: 0, mirroring: 1, downloading: 1, checking: 1, queued: 1, new: 2, outdated: 2, missing: 3, unknown: 4,
    seen: 5, current: 5,
  };

  const mirrorTrouble = (r) => r.mirrorStatus === 'attention' || r.mirrorStatus === 'error';

  function counts() {
    const c = { all: 0, current: 0, news: 0, outdated: 0, missing: 0, attention: 0, error: 0, mirror: 0, busy: 0 };
    for (const r of state.repos.values()) {
      const s = r.status;
      c.all += 1;
      if (s === 'current' || s === 'seen') c.current += 1;
      if (r.news) c.news += 1;
      if (s === 'outdated') c.outdated += 1;
      if (s === 'missing' || s === 'unknown') c.missing += 1;
      if (s === 'outdated' || s === 'missing' || s === 'unknown') c.attention += 1;
      if (s === 'error' || mirrorTrouble(r)) c.error += 1;
      if (s !== 'error' && mirrorTrouble(r)) c.mirror += 1;
      if (activityKind(r) !== 'idle') c.busy += 1;
    }
    return c;
  }

  const isGitHub = (host) => !host || String(host).toLowerCase() === GITHUB;
  function forgeName(host) {
    if (isGitHub(host)) return 'GitHub';
    return String(host).toLowerCase() === 'gitlab.com' ? 'GitLab' : host;
  }

  const FILTERS = {
    all: () => true,
    current: (r) => r.status === 'current' || r.status === 'seen',
    news: (r) => !!r.news,
    attention: (r) => r.status === 'outdated' || r.status === 'missing' || r.status === 'unknown',
    error: (r) => r.status === 'error' || mirrorTrouble(r),
  };

  function searchLine(r) {
    const m = r.meta || {};
    const ai = r.ai || {};
    return [
      `${r.owner}/${r.name}`, r.host, m.description, r.effectiveBranch, m.language, ai.title, ai.game, ai.category,
      (ai.tags || []).join(' '),
    ]
      .map((p) => (p === null || p === undefined ? '' : String(p)))
      .join(' ')
      .toLowerCase();
  }

  const lowerName = (r) => `${r.owner}/${r.name}`.toLowerCase();
  const time = (v) => (v ? new Date(v).getTime() : NaN);
  // Newest first; entries without a time go last.
  function newestFirst(a, b) {
    const ka = Number.isNaN(a);
    const kb = Number.isNaN(b);
    if (ka || kb) return ka === kb ? 0 : ka ? 1 : -1;
    return b - a;
  }

  const SORTS = {
    status: (a, b) =>
      (STATUS_ORDER[a.ds] ?? 9) - (STATUS_ORDER[b.ds] ?? 9) || a.rank - b.rank,
    name: (a, b) => a.rank - b.rank,
    title: (a, b) => titleCollator.compare(a.title, b.title),
    added: (a, b) => newestFirst(time(a.r.addedAt), time(b.r.addedAt)),
    changed: (a, b) => newestFirst(a.changed, b.changed) || a.rank - b.rank,
    updated: (a, b) => newestFirst(a.updated, b.updated),
    size: (a, b) => (b.r.localSize || 0) - (a.r.localSize || 0),
  };

  // The place of each name in the locale's order, so that a sort during a run compares numbers; made again
  // when a repository is new or was renamed.
  let nameRanks = new Map();
  function rankNames(items) {
    const stale = items.some((i) => {
      const e = nameRanks.get(i.r.id);
      return !e || e.name !== i.name;
    });
    if (stale) {
      const all = Array.from(state.repos.values(), (r) => ({ id: r.id, name: lowerName(r) }));
      all.sort((a, b) => nameCollator.compare(a.name, b.name));
      nameRanks = new Map();
      all.forEach((e, i) => {
        const before = i > 0 ? all[i - 1] : null;
        const rank = before && nameCollator.compare(before.name, e.name) === 0 ? nameRanks.get(before.id).rank : i;
        nameRanks.set(e.id, { name: e.name, rank });
      });
    }
    for (const i of items) i.rank = nameRanks.get(i.r.id).rank;
  }

  function filteredSorted() {
    const keep = own(FILTERS, state.filter) ? FILTERS[state.filter] : FILTERS.all;
    const q = state.query.trim().toLowerCase();
    const cmp = own(SORTS, state.sort) ? SORTS[state.sort] : SORTS.status;
    const items = [];
    for (const r of state.repos.values()) {
      if (!keep(r) || (q && !searchLine(r).includes(q))) continue;
      const commit = r.remote && r.remote.commit;
      const newest = r.versions && r.versions[0];
      items.push({
        r,
        ds: displayStatus(r),
        name: lowerName(r),
        title: String((r.ai && r.ai.title) || r.name || ''),
        changed: time(commit && commit.date),
        updated: time(newest && newest.created),
      });
    }
    rankNames(items);
    // Array sort is stable, so ties keep the store's order.
    items.sort(cmp);
    return items.map((i) => i.r);
  }

  // ---------- Main view: pieces of markup ----------
  const attr = (name, value) => (value ? ` ${name}="${esc(value)}"` : '');

  function avatarHtml(owner) {
    const letter = esc(String(owner || '?').charAt(0).toUpperCase() || '?');
    const src = `https://${GITHUB}/${encodeURIComponent(owner || '')}.png?size=96`;
    return `<div class="avatar">${letter}<img src="${esc(src)}" alt="" draggable="false" loading="lazy"></div>`;
  }

  function repoAvatar(r) {
    if (isGitHub(r.host)) return avatarHtml(r.owner);
    const letter = esc(String(r.name || '').charAt(0).toUpperCase() || '?');
    const url = r.meta && r.meta.avatarUrl;
    const img = url ? `<img src="${esc(url)}" alt="" draggable="false" loading="lazy">` : '';
    return `<div class="avatar gl">${letter}${img}</div>`;
  }

  const pill = (cls, mark, label, tip) =>
    `<span class="pill ${cls}"${attr('title', tip)}>${mark}${esc(label)}</span>`;
  const DOT = '<span class="dot"></span>';
  const SPIN = '<span class="spinner"></span>';

  function pillHtml(r) {
    const a = r.activity || {};
    switch (displayStatus(r)) {
      case 'current': return pill('current', ic('check'), t('pill.current'));
      case 'outdated': return pill('outdated', DOT, t('pill.outdated'));
      case 'missing': return pill('missing', DOT, t('pill.missing'));
      case 'new':
        return pill('outdated', DOT, t('pill.new'),
          t('neu.seit', { d: r.seenAt ? dfLong.format(new Date(r.seenAt)) : t('seit.ansehen') }));
      case 'seen': return pill('current', ic('eye'), t('pill.seen'));
      case 'unknown': return pill('unknown', DOT, t('pill.unknown'));
      case 'error': return pill('error', ic('alertCircle'), t('pill.error'), r.remote && r.remote.error);
      case 'checking': return pill('busy', SPIN, t('pill.checking'));
      case 'mirroring':
        return pill('busy', SPIN, /^release/i.test(String(a.step || '')) ? 'Releases' : L('Spiegelt', 'Mirroring'),
          a.step);
      case 'queued': return pill('queued', ic('hourglass'), t('pill.queued'));
      case 'downloading':
        return pill('busy', SPIN, a.total ? t('pill.pct', { p: Math.floor((a.received / a.total) * 100) }) : t('pill.laedt'));
      default: return '';
    }
  }

  // Widths travel as data-w and are set through the style object once the markup is in place: the page's
  // policy refuses style attributes in markup.
  function applyWidths(root) {
    $$('[data-w]', root).forEach((el) => {
      el.style.width = el.dataset.w + '%';
    });
  }

  function rowSubHtml(r) {
    const a = r.activity || {};
    const m = r.meta || {};
    const ai = r.ai || {};
    if (a.kind === 'downloading') {
      const known = !!a.total;
      const bar = known
        ? `<div class="bar"><div class="bar-fill" data-w="${Math.min(100, (a.received / a.total) * 100).toFixed(1)}"></div></div>`
        : '<div class="bar indeterminate"><div class="bar-fill"></div></div>';
      let fig = known ? t('row.von', { a: size(a.received || 0), b: size(a.total) }) : size(a.received || 0);
      if (a.speed > 0) fig += ` · ${size(a.speed)}/s`;
      return `<div class="row-progress">${bar}<span class="fig">${esc(fig)}</span></div>`;
    }
    if (r.status === 'error' && r.remote && r.remote.error) {
      return `<div class="row-sub err" title="${esc(r.remote.error)}">${esc(r.remote.error)}</div>`;
    }
    if (ai.title) {
      const tip = [ai.summary, m.description].filter(Boolean).join('\n\n');
      const tag = ai.category && ai.category !== 'Sonstiges' ? `<span class="kat">${esc(kat(ai.category))}</span>` : '';
      return `<div class="row-ai"${attr('title', tip)}>${ic('sparkle')}<span class="ai-title">${esc(ai.title)}</span>${tag}</div>`;
    }
    if (r.analyzing) return `<div class="row-sub ai-busy">${ic('sparkle')} ${esc(t('row.ai.busy'))}</div>`;
    const commit = r.remote && r.remote.commit;
    const line = m.description || (commit && commit.message ? t('row.commit', { m: commit.message }) : '');
    if (line) return `<div class="row-sub" title="${esc(line)}">${esc(line)}</div>`;
    const checked = r.remote && r.remote.checkedAt;
    if (checked) readsClock = true;
    return `<div class="row-sub">${esc(checked ? t('row.geprueft', { rel: rel(checked) }) : t('nie.geprueft'))}</div>`;
  }

  const chip = (cls, icon, text, tip) =>
    `<span class="chip${cls ? ' ' + cls : ''}"${attr('title', tip)}>${icon ? ic(icon) : ''}${esc(text)}</span>`;
  const actBtn = (act, icon, tip, extra, disabled) =>
    `<button type="button" class="icon-btn${extra ? ' ' + extra : ''}" data-act="${act}" title="${esc(tip)}"` +
    `${disabled ? ' disabled' : ''}>${ic(icon)}</button>`;

  // The six columns of a row, each one element, so that a row can be patched column by column.
  function rowColumns(r) {
    const m = r.meta || {};
    const busy = activityKind(r) !== 'idle';
    const versions = r.versions || [];
    const keep = (state.settings && state.settings.keepVersions) || 1;

    let chips = '';
    if (r.branch) chips += chip('mono', 'branch', r.branch, t('chip.branch.tip'));
    if (!isGitHub(r.host)) chips += chip('forge', '', forgeName(r.host), r.host);
    if (m.isPrivate) chips += chip('', 'lock', t('chip.privat'), t('chip.privat.tip'));
    if (r.paused) chips += chip('', 'pause', t('chip.pausiert'));
    if (r.watchOnly) chips += chip('', 'eye', t('chip.beob'), t('chip.beob.tip'));
    if (m.archived) chips += chip('warn', '', t('chip.arch'), t('chip.arch.tip'));
    const title =
      `<div class="c-title"><div class="title-line"><span class="owner">${esc(r.owner)}</span><span class="slash">/</span>` +
      `<span class="name">${esc(r.name)}</span>${chips}</div>${rowSubHtml(r)}</div>`;

    let local;
    const newest = versions[0];
    if (r.noLocal) {
      const tip = L('Nichts auf diesem PC – nur in den Sicherungen', 'Nothing on this PC – only in the backups');
      local =
        `<div class="c-local" title="${esc(tip)}">` +
        `<div class="l1">${ic('cloud')} ${esc(L('Nur Sicherungen', 'Backups only'))}</div></div>`;
    } else if (newest) {
      local =
        `<div class="c-local" title="${esc(dfLong.format(new Date(newest.created)))}">` +
        `<div class="l1">${esc(shortDate(newest.created))}</div><div class="l2">${esc(newest.sha)}</div></div>`;
    } else {
      local = '<div class="c-local none"><div class="l1">—</div></div>';
    }

    const slotCount = Math.min(keep, 10);
    let slots = '';
    for (let i = 0; i < slotCount; i += 1) slots += `<span class="slot${i < versions.length ? ' on' : ''}"></span>`;
    const vers =
      `<div class="c-versions" title="${esc(t('row.slots.tip', { n: versions.length, k: keep }))}"><div class="slots">${slots}</div>` +
      `<div class="size">${esc(versions.length ? size(r.localSize || 0) : '–')}</div></div>`;

    let acts = '';
    if (r.news) {
      acts += actBtn('compare', 'compare', t('row.compare.tip'), 'news-btn');
      acts += actBtn('seen', 'check', t('gesehen.markieren'));
    }
    const stale = r.status === 'outdated' || r.status === 'missing';
    acts += actBtn('update', 'refresh', t(stale ? 'jetzt.aktualisieren' : 'pruefen.aktualisieren'), busy ? 'spin' : '', busy);
    if (offered.ai && aiEnabled()) {
      const has = !!(r.ai && r.ai.title);
      acts += actBtn('ai', 'sparkle', t(has ? 'ki.erneut' : 'ki.einordnen'),
        ['ai-btn', has ? 'has-ai' : '', r.analyzing ? 'pulse' : ''].filter(Boolean).join(' '), r.analyzing);
    }
    if (r.watchOnly || r.noLocal) acts += '<span class="icon-slot"></span>';
    else acts += actBtn('folder', 'folder', t('ordner.oeffnen'), '', !versions.length);
    acts += actBtn('more', 'more', t('weitere'));

    return [
      `<div class="c-avatar">${repoAvatar(r)}</div>`,
      title,
      `<div class="c-status">${pillHtml(r)}</div>`,
      local,
      vers,
      `<div class="c-actions">${acts}</div>`,
    ];
  }

  // Columns are made once per view the core sent (a changed repository arrives as a new record), and again
  // for the rows that show a relative time when the clock moves on. `timed` tells which columns read it.
  const columnCache = new WeakMap();
  let readsClock = false;
  function cachedColumns(r) {
    let hit = columnCache.get(r);
    if (!hit) {
      readsClock = false;
      hit = { cols: rowColumns(r), timed: readsClock };
      columnCache.set(r, hit);
    }
    return hit;
  }

  // ---------- Main view: drawing ----------
  let renderCount = 0;

  // Writes that would change nothing are left out: each one costs the page a new style and layout pass,
  // and with it a repaint of the window.
  const setText = (el, text) => {
    if (el.textContent !== text) el.textContent = text;
  };
  const setHidden = (el, hidden) => {
    if (el.hidden !== hidden) el.hidden = hidden;
  };
  const setClass = (el, cls) => {
    if (el.className !== cls) el.className = cls;
  };
  const lastMarkup = new WeakMap();
  const setMarkup = (el, html) => {
    if (lastMarkup.get(el) === html) return;
    el.innerHTML = html;
    lastMarkup.set(el, html);
  };

  // What changed since the last drawing: `listChanged` when the rows listed or their order may differ (a
  // record replaced, a repository gone, an activity of another kind), else only the views in `changedIds`.
  let listChanged = true;
  const changedIds = new Set();

  function renderAll() {
    listChanged = true;
    renderFrame();
  }

  function renderFrame() {
    const ready = hasBackupDir();
    setHidden($('#onboarding'), ready);
    setHidden($('#main'), !ready);
    const sb = $('#statusbar');
    if (sb.style.visibility !== (ready ? '' : 'hidden')) sb.style.visibility = ready ? '' : 'hidden';
    if (!ready) {
      // The suggestion lies beside the program only when it runs portable, else in the home folder.
      const suggested = $('#ob-suggested [data-t]');
      const key = state.paths && state.paths.portable ? 'ob.daneben' : 'ob.home';
      if (suggested.dataset.t !== key) suggested.dataset.t = key;
      setText(suggested, t(key));
      setText($('#ob-suggested-path'), t('ob.vorschlag', {
        p: (state.paths && state.paths.suggestedBackupDir) || '',
      }));
      return;
    }
    const c = counts();
    renderHero(c);
    if (listChanged) renderList(c);
    else redrawChanged();
    renderStatusbar();
  }

  let heroSecondary = null;

  function setButton(btn, icon, label) {
    setMarkup(btn, ic(icon) + `<span>${esc(label)}</span>`);
  }

  function renderHero(counted) {
    const s = state.settings || {};
    const run = state.run || {};
    const c = counted || counts();
    const box = $('#hero-icon');
    const title = $('#hero-title');
    const sub = $('#hero-sub');
    const primary = $('#hero-primary');
    const second = $('#hero-secondary');
    const progress = $('#hero-progress');
    // Drawn into locals first and written once at the end, so that an unchanged hero costs no writes.
    let secondHidden = true;
    heroSecondary = null;
    let progressHidden = true;
    state.heroAction = null;
    let disabled = false;
    const primaryHidden = c.all === 0 && !run.running;
    let primaryClass = 'btn btn-primary';
    let titleText = '';
    let subText = '';
    let secondText = null;
    let boxClass = '';
    let boxInner = '';
    let button = ['refresh', t('alle.pruefen')];

    const nextText = s.autoCheck && state.nextCheckAt ? t('hero.next', { rel: rel(state.nextCheckAt) }) : t('hero.auto.aus');
    const lastText = s.lastFullCheck ? t('hero.last', { rel: rel(s.lastFullCheck) }) : t('nie.geprueft');
    const look = (cls, inner) => {
      boxClass = cls;
      boxInner = inner;
    };
    const write = () => {
      setClass(box, 'hero-icon' + (boxClass ? ' ' + boxClass : ''));
      setMarkup(box, boxInner);
      setText(title, titleText);
      setText(sub, subText);
      setButton(primary, button[0], button[1]);
      setClass(primary, primaryClass);
      if (primary.disabled !== disabled) primary.disabled = disabled;
      setHidden(primary, primaryHidden);
      if (secondText !== null) setText(second, secondText);
      setHidden(second, secondHidden);
      setHidden(progress, progressHidden);
    };

    if (run.running) {
      look('busy', '<span class="spinner"></span>');
      titleText = run.cancelling ? t('hero.abbruch') : t('hero.pruefe', { done: run.done, total: run.total });
      const loading = [];
      for (const r of state.repos.values()) if (activityKind(r) === 'downloading') loading.push(r.name);
      subText = loading.length
        ? t('hero.lade', { names: loading.slice(0, 3).join(', ') + (loading.length > 3 ? ' …' : '') })
        : t('hero.vergleiche');
      progressHidden = false;
      const bar = $('#hero-bar');
      const width = (run.total > 0 ? Math.max(4, (run.done / run.total) * 100) : 0) + '%';
      if (bar.style.width !== width) bar.style.width = width;
      button = ['stop', t('abbrechen')];
      primaryClass = 'btn';
      disabled = !!run.cancelling;
      return write();
    }
    if (c.all === 0) {
      look('', ic('archive'));
      titleText = t('hero.bereit');
      subText = t('hero.bereit.sub');
      button = ['refresh', t('alle.pruefen')];
      return write();
    }
    if (c.busy > 0) {
      look('busy', '<span class="spinner"></span>');
      titleText = c.busy === 1 ? t('hero.busy.1') : t('hero.busy.n', { n: c.busy });
      subText = `${lastText} · ${nextText}`;
      button = ['refresh', t('alle.pruefen')];
      return write();
    }
    if (c.error > 0 && (c.attention === 0 || c.mirror > 0)) {
      look('err', ic('alert'));
      if (c.mirror === c.error) {
        titleText = c.error === 1 ? t('hero.mirror.1') : t('hero.mirror.n', { n: c.error });
        subText = t('hero.mirror.sub');
      } else {
        titleText = c.error === 1 ? t('hero.err.1') : t('hero.err.n', { n: c.error });
        subText = t('hero.err.sub', { last: lastText });
      }
      button = ['refresh', t('erneut')];
      secondHidden = false;
      secondText = t('fehler.zeigen');
      heroSecondary = () => setFilter('error');
      return write();
    }
    if (c.attention > 0) {
      look('warn', ic('downCircle'));
      titleText = c.attention === 1 ? t('hero.upd.1') : t('hero.upd.n', { n: c.attention });
      const parts = [];
      if (c.outdated > 0) parts.push(t('hero.mitneu', { n: c.outdated }));
      if (c.missing > 0) parts.push(t('hero.nichtges', { n: c.missing }));
      if (c.error > 0) parts.push(t('mit.fehler', { n: c.error }));
      parts.push(lastText);
      subText = parts.join(' · ');
      button = ['download', t('alle.aktualisieren')];
      return write();
    }
    if (c.news > 0) {
      look('warn', ic('eye'));
      titleText = c.news === 1 ? t('hero.news.1') : t('hero.news.n', { n: c.news });
      subText = t('hero.news.sub', { last: lastText, next: nextText });
      button = ['compare', t('neues.zeigen')];
      state.heroAction = 'news';
      return write();
    }
    look('ok', ic('checkCircle'));
    titleText = t('hero.ok');
    let watched = 0;
    for (const r of state.repos.values()) if (r.watchOnly) watched += 1;
    const parts = [];
    if (c.all - watched > 0) parts.push(t('gesichert', { x: tn('n.repos', c.all - watched) }));
    if (watched > 0) parts.push(t('hero.beob', { n: watched }));
    if (!parts.length) parts.push(tn('n.repos', c.all));
    subText = `${parts.join(' · ')} · ${lastText} · ${nextText}`;
    button = ['refresh', t('jetzt.pruefen')];
    write();
  }

  // The rows of #list by repository id, and the markup and classes last written into each.
  const rowsById = new Map();
  const rowMarkup = new WeakMap();
  const rowClass = new WeakMap();
  const parser = document.createElement('template');

  function patchRow(row, cols) {
    const old = rowMarkup.get(row);
    if (old === cols) return;
    if (!old || old.length !== cols.length || row.children.length !== cols.length) {
      row.innerHTML = cols.join('');
      applyWidths(row);
    } else {
      // The first column holds the avatar: left alone, its picture is never loaded twice. The changed
      // columns are parsed together, apart from the page.
      const changed = [];
      for (let i = 1; i < cols.length; i += 1) if (old[i] !== cols[i]) changed.push(i);
      parser.innerHTML = changed.map((i) => cols[i]).join('');
      const fresh = Array.from(parser.content.children);
      const places = changed.map((i) => row.children[i]);
      places.forEach((el, k) => {
        el.replaceWith(fresh[k]);
        applyWidths(fresh[k]);
      });
    }
    rowMarkup.set(row, cols);
  }

  // Rows out of sight hold no markup until they come near, and take changes only then, so that a list of
  // thousands costs the memory and work of the rows one can see. `rowView` is the view a row shows,
  // `dueView` the one it is to show once near; `timedRows` the rows whose markup reads the clock.
  let nearby;
  const nearRows = new WeakSet();
  const rowView = new WeakMap();
  const dueView = new WeakMap();
  const timedRows = new Set();
  // Rows this near the top are drawn when made, so that a new list never shows empty rows in sight.
  const EAGER_ROWS = 30;

  function drawRow(row, r) {
    dueView.delete(row);
    unshownCopies.delete(r);
    const hit = cachedColumns(r);
    patchRow(row, hit.cols);
    rowView.set(row, r);
    if (hit.timed) timedRows.add(row);
    else timedRows.delete(row);
  }
  function showView(row, r) {
    if (dueView.has(row) ? dueView.get(row) === r : rowView.get(row) === r) return;
    if (nearRows.has(row)) drawRow(row, r);
    else dueView.set(row, r);
  }
  function onNear(entries) {
    for (const e of entries) {
      const row = e.target;
      if (!e.isIntersecting) {
        nearRows.delete(row);
        continue;
      }
      nearRows.add(row);
      if (dueView.has(row)) drawRow(row, dueView.get(row));
    }
  }
  function watchRow(row) {
    if (nearby === undefined) {
      nearby = typeof IntersectionObserver === 'function'
        ? new IntersectionObserver(onNear, { root: $('#content'), rootMargin: '800px 0px' })
        : null;
    }
    if (nearby) nearby.observe(row);
    else nearRows.add(row);
  }
  // Repositories the list has shown: a row made for any other joins the list and fades in once. The first
  // drawing fades nothing (the window shows only after it).
  const shownIds = new Set();
  let listDrawn = false;
  const entering = new WeakSet();
  function enter(row) {
    entering.add(row);
    row.addEventListener('animationend', function done(e) {
      if (e.target !== row) return;
      row.removeEventListener('animationend', done);
      entering.delete(row);
      row.classList.remove('entering');
      rowClass.set(row, row.className);
    });
  }

  function dropRow(id, row) {
    if (nearby) nearby.unobserve(row);
    row.remove();
    rowsById.delete(id);
    timedRows.delete(row);
  }

  // A frame in which only the views of some rows changed: those rows, nothing of the rest of the list.
  function redrawChanged() {
    for (const id of changedIds) {
      const row = rowsById.get(id);
      const r = state.repos.get(id);
      if (row && r) showView(row, r);
    }
    changedIds.clear();
  }

  // The clock moved on: the relative times of the hero, the status bar and the rows that show one.
  function moveTimesOn() {
    if (!hasBackupDir()) return;
    for (const row of Array.from(timedRows)) {
      const r = rowView.get(row);
      if (!r) continue;
      columnCache.delete(r);
      rowView.delete(row);
      showView(row, dueView.get(row) || r);
    }
    renderHero();
    renderStatusbar();
  }

  function renderList(counted) {
    renderCount += 1;
    listChanged = false;
    changedIds.clear();
    const c = counted || counts();
    const head = $('.list-head');
    $$('[data-count]', head).forEach((el) => {
      const n = c[el.dataset.count] || 0;
      setText(el, n ? nf0.format(n) : '');
    });
    $$('#filters [data-filter]').forEach((b) => b.classList.toggle('active', b.dataset.filter === state.filter));
    setHidden($('#btn-all-seen'), !(c.news > 0));

    const wanted = filteredSorted();
    const list = $('#list');
    const ids = new Set(wanted.map((r) => r.id));
    for (const [id, el] of rowsById) if (!ids.has(id)) dropRow(id, el);
    let prev = null;
    wanted.forEach((r, index) => {
      let row = rowsById.get(r.id);
      if (!row) {
        row = document.createElement('div');
        row.dataset.id = r.id;
        row.setAttribute('role', 'listitem');
        rowsById.set(r.id, row);
        if (index < EAGER_ROWS) drawRow(row, r);
        watchRow(row);
        if (listDrawn && !shownIds.has(r.id)) enter(row);
        shownIds.add(r.id);
      }
      showView(row, r);
      let cls = 'row row-grid';
      if (entering.has(row)) cls += ' entering';
      if (r.paused) cls += ' is-paused';
      if (state.drawerId === r.id) cls += ' selected';
      if (state.picked.has(r.id)) cls += ' picked';
      if (rowClass.get(row) !== cls) {
        row.className = cls;
        rowClass.set(row, cls);
      }
      if (prev ? prev.nextElementSibling !== row : list.firstElementChild !== row) {
        if (prev) prev.after(row);
        else list.prepend(row);
      }
      prev = row;
    });

    listDrawn = true;
    for (const id of Array.from(state.picked)) if (!state.repos.has(id)) state.picked.delete(id);
    document.body.classList.toggle('picking', state.picked.size > 0);

    setHidden($('#colhead'), wanted.length === 0);
    setHidden($('.list-head'), c.all === 0);
    const empty = $('#empty');
    if (wanted.length) {
      setHidden(empty, true);
      return;
    }
    setHidden(empty, false);
    const paste = $('#empty-paste');
    if (c.all === 0) {
      setText($('#empty-title'), t('leer.titel'));
      setText($('#empty-text'), t('leer.text'));
      setHidden(paste, false);
      return;
    }
    setHidden(paste, true);
    const q = state.query;
    setText($('#empty-title'), t(q.trim() ? 'leer.treffer' : 'leer.nichts'));
    let text;
    if (q.trim()) text = t('leer.query', { q });
    else if (state.filter === 'error') text = t('leer.keinefehler');
    else if (state.filter === 'attention') text = t('leer.aktuell');
    else text = t('leer.ansicht');
    setText($('#empty-text'), text);
  }

  function renderStatusbar() {
    const s = state.settings || {};
    setText($('#sb-folder-text'), s.backupDir || '–');
    let files = 0;
    let bytes = 0;
    for (const r of state.repos.values()) {
      files += (r.versions || []).length;
      bytes += r.localSize || 0;
    }
    const keep = s.keepVersions || 1;
    setText($('#sb-size'), `${tn('n.sich', files)} · ${size(bytes)} · ${tn('sb.staende', keep)}`);
    let next;
    if (s.autoCheck) {
      next = t('sb.auto', { iv: intervalLabel(s.intervalHours || 24) });
      if (state.nextCheckAt && !(state.run && state.run.running)) next += t('sb.next', { rel: rel(state.nextCheckAt) });
    } else {
      next = t('sb.aus');
    }
    setText($('#sb-next-text'), next);
  }

  function setFilter(f) {
    state.filter = f;
    renderList();
  }

  // ---------- Main view: actions ----------
  function focusAdd() {
    const input = $('#add-input');
    input.focus();
    input.select();
  }

  async function updateAll() {
    if (state.run.running) {
      call('cancel_run').catch(() => {});
      return;
    }
    try {
      if ((await call('update_all', { checkOnly: false })) === false) toast(t('laeuft.schon'), 'info');
    } catch (_) {
      // shown by call
    }
  }

  async function checkAll() {
    if (state.run.running) return toast(t('laeuft.schon'), 'info');
    try {
      if ((await call('update_all', { checkOnly: true })) === false) toast(t('laeuft.schon'), 'info');
    } catch (_) {
      // shown by call
    }
  }

  function updateRepo(id, force) {
    const view = state.repos.get(id);
    if (view) upsert({ ...view, activity: { kind: 'checking' } });
    call('update_repo', { id, force: !!force }).catch(() => {});
  }

  async function analyzeRepo(id) {
    if (!aiEnabled()) {
      toast(t('ki.key.fehlt'), 'info', { label: t('einstellungen'), run: () => openSettings('ai') });
      return;
    }
    const view = state.repos.get(id);
    if (view) upsert({ ...view, analyzing: true });
    try {
      const info = await call('ai_analyze', { id });
      toast('✦ ' + ((info && info.title) || ''), 'success');
    } catch (_) {
      // shown by call
    }
  }

  function openCompare(id) {
    const view = state.repos.get(id);
    if (!view || !view.compareUrl) return;
    call('open_url', { url: view.compareUrl }).catch(() => {});
    call('mark_seen', { id }).catch(() => {});
  }

  function copyText(text) {
    call('write_clipboard', { text }).then(() => toast(t('link.kopiert'), 'success'), () => {});
  }

  const openFolder = (id) => call('open_repo_folder', { id }).catch(() => {});

  function shakeAdd() {
    const field = $('#add-field');
    field.classList.remove('invalid');
    void field.offsetWidth;
    field.classList.add('invalid');
  }

  const oneLine = (text) => text.trim().replace(/\s+/g, ' ');

  async function addFromText(text, opts) {
    const fromField = !!(opts && opts.fromField);
    const input = $('#add-input');
    const trimmed = String(text || '').trim();
    if (!trimmed) {
      focusAdd();
      return null;
    }
    const btn = $('#add-btn');
    btn.classList.add('loading');
    btn.disabled = true;
    btn.innerHTML = ic('refresh') + `<span class="label">${esc(t('pruefe'))}</span>`;
    let res = null;
    try {
      res = await call('add_repos', { input: trimmed });
      const added = res.added || [];
      const dups = res.duplicates || [];
      const failed = res.failed || [];
      const owners = res.owners || [];
      if (added.length === 1) toast(t('add.1', { r: added[0] }), 'success');
      else if (added.length > 1) toast(t('add.n', { n: added.length }), 'success');
      if (dups.length === 1) toast(t('dup.1', { r: dups[0] }), 'info');
      else if (dups.length > 1) toast(t('dup.n', { n: dups.length }), 'info');
      if (failed.length) {
        const f = failed[0];
        const line = failed.length === 1 ? `${f.input}: ${f.message}` : t('fail.n', { n: failed.length, i: f.input, m: f.message });
        toast(line, 'error', null, 7000);
        if (fromField && !added.length && !owners.length) shakeAdd();
      }
      if (fromField && (added.length || dups.length || owners.length) && !failed.length) input.value = '';
      if (offered.accounts) {
        for (const o of owners) await openOwnerImport(o.owner, o.host);
      }
      hideSuggest();
    } catch (_) {
      res = null;
    } finally {
      btn.classList.remove('loading');
      btn.disabled = false;
      btn.innerHTML = ic('plus') + `<span class="label">${esc(t('hinzufuegen'))}</span>`;
    }
    return res;
  }

  async function pasteIntoField() {
    let text = null;
    try {
      text = await call('read_clipboard', {}, { quiet: true });
    } catch (_) {
      text = null;
    }
    if (!text) return toast(t('clip.leer'), 'info');
    const input = $('#add-input');
    input.value = oneLine(text);
    let refs = [];
    try {
      refs = (await call('detect_repos', { text }, { quiet: true })) || [];
    } catch (_) {
      refs = [];
    }
    if (refs.length) return addFromText(text, { fromField: true });
    input.focus();
    shakeAdd();
    toast(t('clip.kein'), 'warn');
    return null;
  }

  function listResult(res, key) {
    if (!res) return;
    const added = res.added || [];
    const failed = res.failed || [];
    if (added.length) toast(t(key + '.n', { n: added.length }), 'success');
    else if (!failed.length) toast(t(key + '.0'), 'info');
    if (failed.length) {
      toast(t('adopt.fail', { n: failed.length, i: failed[0].input, m: failed[0].message }), 'error', null, 7000);
    }
  }

  const dialogHead = (icon, title) =>
    `<div class="modal-head"><div class="modal-icon">${ic(icon)}</div><h3>${esc(title)}</h3></div>`;

  function confirmRemove(id) {
    const r = state.repos.get(id);
    if (!r) return;
    const label = `${r.owner}/${r.name}`;
    const n = (r.versions || []).length;
    const files = n
      ? `<label class="check"><input type="checkbox" data-files>${esc(tn('rm.dateien', n, { s: size(r.localSize || 0) }))}</label>` +
        `<p class="muted">${esc(t('rm.hinweis'))}</p>`
      : '';
    modal({
      html:
        dialogHead('trash', t('rm.titel', { r: label })) +
        `<div class="modal-body"><p>${esc(t('rm.text'))}</p>${files}</div>` +
        `<div class="modal-foot"><button type="button" class="btn" data-close>${esc(t('abbrechen'))}</button>` +
        `<button type="button" class="btn btn-danger" data-ok>${esc(t('entfernen'))}</button></div>`,
      onMount(m) {
        const ok = $('[data-ok]', m);
        ok.focus();
        ok.addEventListener('click', async () => {
          const box = $('[data-files]', m);
          try {
            await call('remove_repo', { id, deleteFiles: !!(box && box.checked) });
          } catch (_) {
            return;
          }
          closeModal();
          if (state.drawerId === id) closeDrawer();
          toast(t('rm.ok', { r: label }), 'success');
        });
      },
    });
  }

  function confirmDeleteVersion(id, file) {
    const r = state.repos.get(id);
    const v = r && (r.versions || []).find((x) => x.fileName === file);
    if (!v) return;
    const when = `<b>${esc(dfLong.format(new Date(v.created)))}</b>`;
    const sha = `<span class="mono">${esc(v.sha)}</span>`;
    const text = L(
      `Die Sicherung vom ${when} (${sha}, ${esc(size(v.size))}) wird endgültig gelöscht.`,
      `The backup from ${when} (${sha}, ${esc(size(v.size))}) will be deleted permanently.`,
    );
    modal({
      html:
        dialogHead('trash', t('dv.titel')) +
        `<div class="modal-body"><p>${text}</p></div>` +
        `<div class="modal-foot"><button type="button" class="btn" data-close>${esc(t('abbrechen'))}</button>` +
        `<button type="button" class="btn btn-danger" data-ok>${esc(t('loeschen'))}</button></div>`,
      onMount(m) {
        const ok = $('[data-ok]', m);
        ok.focus();
        ok.addEventListener('click', async () => {
          try {
            await call('delete_version', { id, fileName: file });
          } catch (_) {
            return;
          }
          closeModal();
          toast(t('dv.ok'), 'success');
        });
      },
    });
  }

  const LOG_ICONS = { success: 'checkCircle', error: 'alertCircle', warn: 'alert' };

  async function openActivity() {
    state.unseenErrors = 0;
    $('#activity-badge').hidden = true;
    let entries = [];
    try {
      entries = (await call('get_logs', {}, { quiet: true })) || [];
    } catch (_) {
      entries = [];
    }
    const items = entries.length
      ? entries
          .map((e) => {
            const level = own(LOG_ICONS, e.level) ? e.level : 'info';
            const repo = e.repo ? `<span class="log-repo">${esc(e.repo)}</span> – ` : '';
            const when = e.time ? dfLog.format(new Date(e.time)) : '';
            return (
              `<div class="log-item ${level}">${ic(LOG_ICONS[level] || 'info')}` +
              `<div class="msg">${repo}${esc(e.message)}</div><div class="log-time">${esc(when)}</div></div>`
            );
          })
          .join('')
      : `<p class="muted">${esc(t('akt.leer'))}</p>`;
    modal({
      wide: true,
      html:
        `<div class="modal-head"><h3>${esc(t('aktivitaet'))}</h3><span class="tb-spacer"></span>` +
        `<button type="button" class="icon-btn" data-close title="${esc(t('schliessen'))}">${ic('x')}</button></div>` +
        `<div class="modal-body"><p class="intro">${esc(t('akt.text'))}</p><div class="log-list">${items}</div></div>` +
        `<div class="modal-foot"><span class="left muted">${esc(t('akt.log'))}</span>` +
        `<button type="button" class="btn" data-data-dir>${esc(t('akt.ordner'))}</button>` +
        `<button type="button" class="btn btn-primary" data-close>${esc(t('fertig'))}</button></div>`,
      onMount(m) {
        $('[data-data-dir]', m).addEventListener('click', () => call('open_data_dir').catch(() => {}));
      },
    });
  }

  function rowMenu(id, x, y) {
    const r = state.repos.get(id);
    if (!r) return;
    const busy = activityKind(r) !== 'idle';
    const items = [
      { icon: 'refresh', label: t('pruefen.aktualisieren'), disabled: busy, run: () => updateRepo(id) },
      { icon: 'download', label: t('neu.herunterladen'), disabled: busy, run: () => updateRepo(id, true) },
    ];
    if (offered.ai) {
      items.push({ icon: 'sparkle', label: t(r.ai && r.ai.title ? 'ki.erneut' : 'ki.einordnen'), disabled: !!r.analyzing,
        run: () => analyzeRepo(id) });
    }
    items.push(
      '-',
      { icon: 'folder', label: t('ordner.oeffnen'), disabled: !(r.versions || []).length, run: () => openFolder(id) },
      { icon: 'external', label: t('auf.oeffnen', { f: forgeName(r.host) }),
        run: () => call('open_url', { url: r.htmlUrl }).catch(() => {}) },
      { icon: 'copy', label: t('link.kopieren'), run: () => copyText(r.htmlUrl) },
    );
    if (offered.drawer) items.push({ icon: 'info', label: t('details'), kbd: 'Enter', run: () => openDrawer(id) });
    items.push('-');
    if (r.news) {
      items.push(
        { icon: 'compare', label: t('menu.compare'), run: () => openCompare(id) },
        { icon: 'check', label: t('gesehen.markieren'), run: () => call('mark_seen', { id }).catch(() => {}) },
      );
    }
    items.push(
      r.watchOnly
        ? { icon: 'download', label: t('menu.sichern'), run: () => call('set_watch_only', { id, on: false }).catch(() => {}) }
        : { icon: 'eye', label: t('menu.beob'), run: () => call('set_watch_only', { id, on: true }).catch(() => {}) },
      r.paused
        ? { icon: 'play', label: t('opt.auto'), run: () => call('set_paused', { id, paused: false }).catch(() => {}) }
        : { icon: 'pause', label: t('pausieren'), run: () => call('set_paused', { id, paused: true }).catch(() => {}) },
      { icon: 'trash', label: t('entfernen.dots'), danger: true, disabled: busy, run: () => confirmRemove(id) },
    );
    showMenu(x, y, items);
  }

  // ---------- Picking ----------
  function renderPicks() {
    renderList();
  }
  function togglePick(id) {
    if (state.picked.has(id)) state.picked.delete(id);
    else state.picked.add(id);
    renderPicks();
  }
  function clearPicks() {
    state.picked.clear();
    renderPicks();
  }
  // All visible repositories, or none when all of them are picked already.
  function pickAllVisible() {
    const ids = filteredSorted().map((r) => r.id);
    const all = ids.length > 0 && ids.every((id) => state.picked.has(id));
    if (all) ids.forEach((id) => state.picked.delete(id));
    else ids.forEach((id) => state.picked.add(id));
    renderPicks();
  }

  // Stand-ins for views that come later: the keyboard table reaches them by these names.
  function openSettings() {}
  function openOwnerImport() {}
  function openDrawer(id) {
    if (offered.drawer) state.drawerId = id;
  }
  function closeDrawer() {
    state.drawerId = null;
    const d = $('#drawer');
    d.classList.remove('open');
    d.setAttribute('aria-hidden', 'true');
    $('#drawer-scrim').hidden = true;
  }
  const drawerOpen = () => $('#drawer').classList.contains('open');

  // ---------- Main view: handlers ----------
  function wireMain() {
    $('#btn-settings').hidden = !offered.settings;
    $('#mine-btn').hidden = !offered.accounts;
    $('#btn-activity').addEventListener('click', openActivity);

    const search = $('#search');
    const onSearch = () => {
      state.query = search.value;
      $('#search-clear').hidden = !search.value;
      renderList();
    };
    search.addEventListener('input', onSearch);
    $('#search-clear').addEventListener('click', () => {
      search.value = '';
      onSearch();
      search.focus();
    });

    const firstStart = (cmd) => async () => {
      let snap = null;
      try {
        snap = await call(cmd);
      } catch (_) {
        return;
      }
      if (!snap) return;
      applySnapshot(snap);
      setTimeout(focusAdd, 50);
    };
    $('#ob-choose').addEventListener('click', firstStart('choose_backup_dir'));
    $('#ob-suggested').addEventListener('click', firstStart('use_suggested_backup_dir'));

    $('#hero-primary').addEventListener('click', () => {
      if (state.heroAction === 'news') setFilter('news');
      else updateAll();
    });
    $('#hero-secondary').addEventListener('click', () => {
      if (heroSecondary) heroSecondary();
    });

    $$('#filters [data-filter]').forEach((b) => b.addEventListener('click', () => setFilter(b.dataset.filter)));
    $('#btn-all-seen').addEventListener('click', () => call('mark_seen', { id: null }).catch(() => {}));
    const sort = $('#sort');
    sort.value = own(SORTS, state.sort) ? state.sort : 'status';
    sort.addEventListener('change', () => {
      state.sort = sort.value;
      store('sort', sort.value);
      renderList();
    });
    $('#btn-check-only').addEventListener('click', checkAll);

    const list = $('#list');
    list.addEventListener('click', (e) => {
      const row = e.target.closest('.row');
      if (!row) return;
      const id = row.dataset.id;
      const btn = e.target.closest('[data-act]');
      if (!btn && (e.ctrlKey || e.metaKey || e.shiftKey)) return togglePick(id);
      if (!btn && state.picked.size) return togglePick(id);
      if (btn) {
        switch (btn.dataset.act) {
          case 'update': return updateRepo(id);
          case 'folder': return openFolder(id);
          case 'compare': return openCompare(id);
          case 'seen': return call('mark_seen', { id }).catch(() => {});
          case 'ai': return analyzeRepo(id);
          case 'more': {
            const b = btn.getBoundingClientRect();
            return rowMenu(id, b.right - 220, b.bottom + 4);
          }
          default: return undefined;
        }
      }
      return openDrawer(id);
    });
    list.addEventListener('dblclick', (e) => {
      const row = e.target.closest('.row');
      if (row && !e.target.closest('button')) openFolder(row.dataset.id);
    });
    list.addEventListener('contextmenu', (e) => {
      const row = e.target.closest('.row');
      if (!row) return;
      e.preventDefault();
      rowMenu(row.dataset.id, e.clientX, e.clientY);
    });

    const input = $('#add-input');
    $('#addbar').addEventListener('submit', (e) => {
      e.preventDefault();
      addFromText(input.value, { fromField: true });
    });
    input.addEventListener('input', () => $('#add-field').classList.remove('invalid'));
    input.addEventListener('paste', (e) => {
      const text = (e.clipboardData && e.clipboardData.getData('text/plain')) || '';
      if (!/[\r\n]/.test(text)) return;
      e.preventDefault();
      input.value = oneLine(text);
    });
    $('#paste-btn').addEventListener('click', pasteIntoField);
    $('#empty-paste').addEventListener('click', pasteIntoField);

    $('#sb-folder').addEventListener('click', () => call('open_backup_dir').catch(() => {}));
    $('#sb-next').addEventListener('click', () => {
      if (offered.settings) openSettings('schedule');
    });
  }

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
  // What had the focus before the dialog opened; it gets it back when the dialog closes.
  let dialogOpener = null;
  const modalOpen = () => !$('#modal-layer').hidden;

  // The controls Tab reaches inside the open dialog, in document order.
  function dialogStops() {
    return $$('button, [href], input, select, textarea, [tabindex]', $('#modal')).filter(
      (el) => !el.disabled && el.tabIndex >= 0 && el.getClientRects().length > 0,
    );
  }

  // The dialog is modal: the focus stays inside it, so no key reaches the page behind.
  function focusDialog(last) {
    const stops = dialogStops();
    if (!stops.length) return $('#modal').focus();
    stops[last ? stops.length - 1 : 0].focus();
  }

  function cycleDialogFocus(back) {
    const stops = dialogStops();
    const at = stops.indexOf(document.activeElement);
    if (at < 0 || !stops.length) return focusDialog(back);
    stops[(at + (back ? -1 : 1) + stops.length) % stops.length].focus();
  }

  function modal(desc) {
    const m = $('#modal');
    // A dialog that replaces another, or that a closing one's callback opens, returns to the first opener.
    if (!modalOpen() && !dialogOpener) dialogOpener = document.activeElement;
    m.className = ['modal', desc.wide ? 'wide' : '', desc.cls || ''].filter(Boolean).join(' ');
    m.style.maxWidth = '';
    m.style.width = '';
    m.tabIndex = -1;
    m.innerHTML = desc.html;
    $('#modal-layer').hidden = false;
    // A dialog still open is replaced, and its close callback is dropped with it.
    pendingClose = desc.onClose || null;
    $$('[data-close]', m).forEach((el) => el.addEventListener('click', () => closeModal()));
    if (desc.onMount) desc.onMount(m);
    if (modalOpen() && !m.contains(document.activeElement)) focusDialog(false);
  }

  function closeModal() {
    $('#modal-layer').hidden = true;
    $('#modal').innerHTML = '';
    const cb = pendingClose;
    pendingClose = null;
    const opener = dialogOpener;
    if (cb) cb();
    if (modalOpen()) return;
    dialogOpener = null;
    if (opener && opener.isConnected && typeof opener.focus === 'function') opener.focus();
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

    if (key === 'Tab' && modalOpen()) {
      e.preventDefault();
      return cycleDialogFocus(e.shiftKey);
    }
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
      if (!modalOpen()) openSettings();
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
    // Whatever moves the focus behind an open dialog (a click on the title bar, a delayed focus call), it
    // comes back into the dialog.
    document.addEventListener('focusin', (e) => {
      if (modalOpen() && !$('#modal').contains(e.target)) focusDialog(false);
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
      if (!document.hidden) moveTimesOn();
    }, 30000);
    wireWindow();
    wireMain();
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
        listChanged = true;
        scheduleRender();
      },
    ],
    ['repo-progress', takeProgress],
    ['run-state', (run) => { state.run = run; scheduleRender(); }],
    ['next-check', (at) => { state.nextCheckAt = at; scheduleRender(); }],
    ['run-finished', onRunFinished],
    ['toast', (p) => toast(p.text, p.kind)],
    [
      'log',
      (entry) => {
        if (entry.level !== 'error') return;
        state.unseenErrors += 1;
        setHidden($('#activity-badge'), false);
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
      closeModal, modalOpen, toast, applySnapshot, counts, filteredSorted, displayStatus, forgeName, isGitHub,
      listResult, confirmRemove, confirmDeleteVersion, renderAll, renderCount: () => renderCount });
  }

  init();
})();
