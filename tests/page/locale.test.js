'use strict';
// Dates the page shows are Italian whatever the machine's locale: every
// locale-dependent call names it.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const UI = path.resolve(__dirname, '../../shells/desktop/ui');

test('every toLocale… call of the page names the it-IT locale', () => {
  const bad = [];
  for (const f of fs.readdirSync(UI).filter((n) => n.endsWith('.js'))) {
    fs.readFileSync(path.join(UI, f), 'utf8').split('\n').forEach((line, i) => {
      for (const m of line.matchAll(/toLocale\w*\(([^)]*)\)?/g)) {
        if (!/^\s*'it-IT'/.test(m[1])) bad.push(`${f}:${i + 1}: ${m[0]}`);
      }
    });
  }
  assert.deepEqual(bad, []);
});
