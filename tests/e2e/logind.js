'use strict';
// A mock logind (python3-dbusmock's logind template) on a private bus that
// the program takes for the system bus (DBUS_SYSTEM_BUS_ADDRESS). The test
// sends PrepareForSleep through the mock and reads the delay inhibitors the
// program holds. Both children are stopped in stop(), also after a failure.
const { spawn, execFile } = require('node:child_process');
const readline = require('node:readline');
const { stopChildren } = require('./services');

const PYTHON = '/usr/bin/python3';  // the Debian one, which has the dbus modules

// One call on the bus, by a short Python program with python3-dbus (a
// dependency of python3-dbusmock); its answer is the printed line.
const CALL = `
import sys, dbus
bus = dbus.bus.BusConnection(sys.argv[1])
what = sys.argv[2]
if what == 'owned':
    print(bool(bus.name_has_owner('org.freedesktop.login1')))
    sys.exit(0)
obj = bus.get_object('org.freedesktop.login1', '/org/freedesktop/login1')
if what == 'sleep':
    obj.EmitSignal('org.freedesktop.login1.Manager', 'PrepareForSleep', 'b',
                   [dbus.Boolean(sys.argv[3] == '1')], dbus_interface='org.freedesktop.DBus.Mock')
    print('ok')
elif what == 'inhibitors':
    rows = obj.ListInhibitors(dbus_interface='org.freedesktop.login1.Manager')
    print(sum(1 for r in rows if r[0] == 'sleep' and r[1] == 'Velmora' and r[3] == 'delay'))
`;

class MockLogind {
  constructor() {
    this.children = [];
    this.bus = spawn('dbus-daemon', ['--session', '--nofork', '--nopidfile', '--print-address=1'],
      { stdio: ['ignore', 'pipe', 'inherit'] });
    this.children.push(this.bus);
    this.address = new Promise((resolve, reject) => {
      readline.createInterface({ input: this.bus.stdout }).once('line', (l) => resolve(l.trim()));
      this.bus.once('exit', () => reject(new Error('dbus-daemon ended')));
    });
    this.address.catch(() => {});
  }

  async start() {
    const address = await this.address;
    this.mock = spawn(PYTHON, ['-m', 'dbusmock', '--system', '--template', 'logind'], {
      env: { PATH: process.env.PATH || '/usr/bin:/bin', DBUS_SYSTEM_BUS_ADDRESS: address },
      stdio: ['ignore', 'ignore', 'inherit'],
    });
    this.children.push(this.mock);
    return address;
  }

  call(...args) {
    return this.address.then((address) => new Promise((resolve, reject) => {
      execFile(PYTHON, ['-c', CALL, address, ...args], { timeout: 60000 }, (err, out) => {
        if (err) reject(err);
        else resolve(out.trim());
      });
    }));
  }

  async owned() { return (await this.call('owned')) === 'True'; }
  async sleep(going) { return this.call('sleep', going ? '1' : '0'); }
  async inhibitors() { return Number(await this.call('inhibitors')); }

  async stop() {
    await stopChildren(this.children);
  }
}

module.exports = { MockLogind };
