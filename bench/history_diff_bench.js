'use strict';
// The page's line comparison of the versions dialog in headless Chromium:
// two 2 MiB texts with one edited line, and 1,000 × 1,000 lines that all
// differ (the largest block the page still aligns line by line). Figures for
// the diff alone and for the diff with its markup put into the dialog.
// Usage: node bench/history_diff_bench.js [rounds]
const path = require('node:path');
const { pathToFileURL } = require('node:url');
const { chromium } = require(path.join(__dirname, '..', 'tests', 'e2e', 'node_modules', 'playwright-core'));

const rounds = Number(process.argv[2] || 7);
const page_url = pathToFileURL(path.join(__dirname, '..', 'shells', 'desktop', 'ui', 'index.html')).href;

(async () => {
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
  try {
    const page = await browser.newPage();
    // Without the program the page only shows its bridge error; its
    // functions are all there.
    await page.goto(page_url);
    const r = await page.evaluate((n) => {
      const line = (i, tag) => `${tag} riga ${String(i).padStart(7, '0')} ` + 'x'.repeat(60);
      const big = [];
      for (let i = 0, size = 0; size < 2 * 1024 * 1024; i += 1) {
        const l = line(i, 'testo');
        big.push(l);
        size += l.length + 1;
      }
      const a2 = big.join('\n');
      const edited = big.slice();
      edited[edited.length >> 1] = 'riga cambiata';
      const b2 = edited.join('\n');
      const a1k = Array.from({ length: 1000 }, (_, i) => line(i, 'prima')).join('\n');
      const b1k = Array.from({ length: 1000 }, (_, i) => line(i, 'dopo')).join('\n');
      const time = (fn) => {
        const xs = [];
        for (let i = 0; i < n; i += 1) {
          const t = performance.now();
          fn();
          xs.push(performance.now() - t);
        }
        xs.sort((x, y) => x - y);
        return { median: xs[xs.length >> 1], max: xs[xs.length - 1] };
      };
      const body = document.getElementById('diff-body');
      return {
        bytes: a2.length,
        lines: big.length,
        one_edit: time(() => lineDiff(a2, b2)),
        one_edit_shown: time(() => { body.innerHTML = renderDiff(lineDiff(a2, b2)); }),
        thousand: time(() => lineDiff(a1k, b1k)),
        thousand_shown: time(() => { body.innerHTML = renderDiff(lineDiff(a1k, b1k)); }),
      };
    }, rounds);
    const f = (x) => `median ${x.median.toFixed(1)} ms, max ${x.max.toFixed(1)} ms`;
    console.log(`line diff of two ${(r.bytes / 1048576).toFixed(2)} MiB texts (${r.lines} lines), one edit: ${f(r.one_edit)} (target < 100 ms)`);
    console.log(`  with its rows put into the dialog: ${f(r.one_edit_shown)}`);
    console.log(`line diff of 1,000 × 1,000 changed lines: ${f(r.thousand)}`);
    console.log(`  with its rows put into the dialog: ${f(r.thousand_shown)}`);
  } finally {
    await browser.close();
  }
})();
