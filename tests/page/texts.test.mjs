// Every text key the page uses has wording in both languages, and the two tables hold the same keys.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, test } from 'node:test';
import { openPage, useBridge } from './harness.mjs';

const ui = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../ui');

// The first argument of each t(…) and tn(…) call: its text up to the first comma or closing parenthesis
// outside brackets, so ternaries of keys are read whole.
function firstArguments(src, name) {
  const out = [];
  const re = new RegExp(`(?<![\\w.$])${name}\\(`, 'g');
  let m;
  while ((m = re.exec(src))) {
    let depth = 0;
    let i = m.index + m[0].length;
    const start = i;
    for (; i < src.length; i += 1) {
      const c = src[i];
      if (c === "'" || c === '"' || c === '`') {
        const q = c;
        for (i += 1; i < src.length && src[i] !== q; i += 1) if (src[i] === '\\') i += 1;
        continue;
      }
      if (c === '(' || c === '[' || c === '{') depth += 1;
      else if (c === ')' || c === ']' || c === '}') {
        if (depth === 0) break;
        depth -= 1;
      } else if (c === ',' && depth === 0) break;
    }
    out.push(src.slice(start, i));
  }
  return out;
}

const literals = (expr) => [...expr.matchAll(/'([^'\\]*)'|"([^"\\]*)"/g)].map((m) => m[1] ?? m[2]);
const keyLike = (s) => /^[\wÄÖÜäöüß-]+(\.[\wÄÖÜäöüß-]+)*$/.test(s);

function usedKeys() {
  const keys = new Set();
  for (const file of readdirSync(ui).filter((f) => f.endsWith('.js') && f !== 'icons.js')) {
    const src = readFileSync(path.join(ui, file), 'utf8');
    for (const arg of firstArguments(src, 't')) for (const k of literals(arg)) if (keyLike(k)) keys.add(k);
    for (const arg of firstArguments(src, 'tn')) {
      for (const k of literals(arg)) if (keyLike(k)) ['.1', '.n'].forEach((s) => keys.add(k + s));
    }
  }
  const html = readFileSync(path.join(ui, 'index.html'), 'utf8');
  for (const m of html.matchAll(/data-t(?:-title|-ph)?="([^"]+)"/g)) keys.add(m[1]);
  return keys;
}

describe('text table', () => {
  const env = useBridge();

  test('every key used has wording in German and English, and the tables hold the same keys', async () => {
    const { page, context } = await openPage(env.browser, env.bridge);
    const T = await page.evaluate(() => window.__page.T);
    const used = [...usedKeys()];
    // The reader finds the keys of the drawer and the first start, so it reads what the page really uses.
    for (const k of ['kv.nadetails', 'sich.aside', 'ob.waehlen', 'n.repos.1', 'rel.dateien.n']) assert.ok(used.includes(k), k);
    const missing = (lang) => used.filter((k) => typeof T[lang][k] !== 'string' || !T[lang][k].trim());
    assert.deepEqual(missing('de'), [], 'German');
    assert.deepEqual(missing('en'), [], 'English');
    const plain = (lang) => Object.keys(T[lang]).filter((k) => !k.startsWith('kat.')).sort();
    assert.deepEqual(plain('en'), plain('de'));
    await context.close();
  });
});
