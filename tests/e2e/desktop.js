'use strict';
// A desktop for the program to live on while Chromium shows its page: a
// virtual display (Xvfb, on a display number it picks itself), a private
// session bus, and a panel on it (tray_panel.py) that the program's tray icon
// registers with. The test reads the icon's menu and clicks its items through
// the panel. Every child is stopped by its own handle in stop(), also after a
// failure.
const { spawn, execFile } = require('node:child_process');
const path = require('node:path');
const readline = require('node:readline');
const { stopChildren } = require('./services');

const PYTHON = '/usr/bin/python3';  // the Debian one, which has the dbus and gi modules
const PANEL = path.join(__dirname, 'tray_panel.py');

// The first line a child prints on one of its descriptors.
function firstLine(stream, child, what) {
  const line = new Promise((resolve, reject) => {
    readline.createInterface({ input: stream }).once('line', (l) => resolve(l.trim()));
    child.once('exit', () => reject(new Error(what + ' ended')));
  });
  line.catch(() => {});
  return line;
}

class Desktop {
  constructor() {
    this.children = [];
    this.icons = [];
  }

  async start() {
    const xvfb = this._spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1024x768x24', '-nolisten', 'tcp'],
      { stdio: ['ignore', 'ignore', 'inherit', 'pipe'] });
    const bus = this._spawn('dbus-daemon', ['--session', '--nofork', '--nopidfile', '--print-address=1'],
      { stdio: ['ignore', 'pipe', 'inherit'] });
    this.display = ':' + await firstLine(xvfb.stdio[3], xvfb, 'Xvfb');
    this.bus = await firstLine(bus.stdout, bus, 'dbus-daemon');
    const panel = this._spawn(PYTHON, [PANEL, 'watch', this.bus],
      { env: { PATH: process.env.PATH || '/usr/bin:/bin' }, stdio: ['ignore', 'pipe', 'inherit'] });
    const ready = new Promise((resolve, reject) => {
      const lines = readline.createInterface({ input: panel.stdout });
      lines.on('line', (l) => {
        if (l === 'ready') { resolve(); return; }
        this.icons.push(JSON.parse(l));
      });
      panel.once('exit', () => reject(new Error('the panel ended')));
    });
    await ready;
  }

  // What the program needs to reach this desktop.
  env() {
    return {
      DISPLAY: this.display,
      DBUS_SESSION_BUS_ADDRESS: this.bus,
      GDK_BACKEND: 'x11',
      // No accessibility bus: nothing here would answer it.
      NO_AT_BRIDGE: '1',
      GTK_A11Y: 'none',
    };
  }

  _call(...args) {
    return new Promise((resolve, reject) => {
      execFile(PYTHON, [PANEL, ...args], { timeout: 60000 }, (err, out, errText) => {
        if (err) reject(new Error(err.message + ' ' + errText));
        else resolve(out.trim());
      });
    });
  }

  // The labels of the icon's menu, in order.
  async labels(icon) {
    return JSON.parse(await this._call('labels', this.bus, icon.name, icon.path));
  }

  // A click on the menu item with that label.
  async click(icon, label) {
    return this._call('click', this.bus, icon.name, icon.path, label);
  }

  _spawn(cmd, args, opts) {
    const c = spawn(cmd, args, opts);
    c.on('error', () => {});
    this.children.push(c);
    return c;
  }

  async stop() {
    await stopChildren(this.children);
  }
}

module.exports = { Desktop };
