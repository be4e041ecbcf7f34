// The owner import with a long listing: 1,000 entries. Measures the still page, each keystroke of a
// five-letter filter typed one letter at a time, and "Alle auswählen"; each the median of three runs.
// Goal: the longest task of a keystroke and of "Alle auswählen" within 2 frames of the still page.
//
//   KESTRIN_BUILD_DIR=build node bench/page_owner_import.mjs [entries]
import { snapshotWith } from '../tests/page/harness.mjs';
import { collect, line, openList, record } from './page_frames.mjs';

const count = Number(process.argv[2] || 1000);
const runs = 3;
const word = 'daten';

const entries = Array.from({ length: count }, (_, i) => ({
  name: `repo-${i}`, fullName: `owner/repo-${i}`, description: `Werkzeug Nummer ${i} für ${['Karten', 'Daten', 'Sensoren', 'Töne'][i % 4]}`,
  stars: i * 7, language: ['Rust', 'C++', 'Go', null][i % 4], fork: i % 10 === 0, archived: i % 25 === 0, private: i % 3 === 0, pushedAt: null,
}));

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const medianOf = (samples) => Object.fromEntries(Object.keys(samples[0]).map((k) => [k, median(samples.map((s) => s[k]))]));

const { bridge, page, stop } = await openList(snapshotWith({}, { repos: [] }), 0);
try {
  await bridge.script('list_owner_repos', { value: entries });
  const still = [];
  const keys = [];
  const all = [];
  for (let run = 0; run < runs; run += 1) {
    await page.evaluate(() => { window.__page.openOwnerImport('owner', {}); });
    await page.waitForSelector('.owner-item', { state: 'attached' });
    await page.waitForTimeout(800);
    await record(page);
    await page.waitForTimeout(1500);
    still.push(await collect(page));

    await record(page);
    for (const letter of word) {
      await page.type('[data-imp-filter]', letter);
      await page.waitForTimeout(100);
    }
    keys.push(await collect(page));
    await page.fill('[data-imp-filter]', '');
    await page.waitForTimeout(300);

    await record(page);
    await page.click('[data-imp-all]');
    await page.waitForTimeout(300);
    all.push(await collect(page));
    await page.keyboard.press('Escape');
    await page.waitForTimeout(300);
  }
  const s = medianOf(still);
  const k = medianOf(keys);
  const a = medianOf(all);
  console.log(`owner import with ${count} entries; median of ${runs} runs`);
  console.log(line('still', s));
  console.log(line('filter', k));
  console.log(line('all', a));
  console.log(`ratio     filter keystroke longest task ${(k.longest / s.median).toFixed(2)} frames of the still page (goal ≤ 2)`);
  console.log(`ratio     "Alle auswählen" longest task ${(a.longest / s.median).toFixed(2)} frames of the still page (goal ≤ 2)`);
} finally {
  await stop();
}
