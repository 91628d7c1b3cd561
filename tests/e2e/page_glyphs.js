// Run inside the page (headless Chromium and the WebKitGTK window alike),
// with the disk-type chooser open. Every character the chooser shows beyond
// ASCII is drawn in a canvas with the font stack of the element showing it,
// beside code points that no font has: those all share one box (the missing
// glyph), which a shown character must not be, and a shown character leaves
// ink. A text kept for screen readers but not shown (no size or no colour)
// is not looked at.
/* exported chooserGlyphs */
function chooserGlyphs() {
  const size = 96;
  const draw = (t, family) => {
    const c = document.createElement('canvas');
    c.width = size * 2;
    c.height = size;
    const g = c.getContext('2d');
    g.font = (size * 0.6) + 'px ' + family;
    g.textBaseline = 'middle';
    g.fillStyle = '#fff';
    g.fillText(t, 8, size / 2);
    return g.getImageData(0, 0, c.width, c.height).data;
  };
  const same = (a, b) => a.every((v, i) => v === b[i]);
  const ink = (d) => {
    let n = 0;
    for (let i = 3; i < d.length; i += 4) if (d[i] > 0) n++;
    return n;
  };
  const shown = new Map();
  const walk = document.createTreeWalker(document.getElementById('create-types'), NodeFilter.SHOW_TEXT);
  for (let n = walk.nextNode(); n; n = walk.nextNode()) {
    const st = getComputedStyle(n.parentElement);
    if (parseFloat(st.fontSize) === 0 || st.color === 'rgba(0, 0, 0, 0)' || st.visibility !== 'visible') continue;
    for (const ch of n.textContent) {
      const cp = ch.codePointAt(0);
      if (cp > 0x7f && !(cp >= 0xfe00 && cp <= 0xfe0f) && cp !== 0x200d && !shown.has(ch)) shown.set(ch, st.fontFamily);
    }
  }
  const family = getComputedStyle(document.querySelector('#create-types .type-icon')).fontFamily;
  const missing = draw('\u{10FFFD}', family);
  return {
    family,
    missingShared: same(missing, draw('\u0378', family)) && same(missing, draw('\uFFFF', family)),
    missingInk: ink(missing),
    icons: [...document.querySelectorAll('#create-types .type-icon')].map((e) => e.textContent),
    shown: [...shown].map(([ch, fam]) => {
      const d = draw(ch, fam);
      return { ch, ink: ink(d), box: same(d, draw('\u{10FFFD}', fam)) };
    }),
  };
}
