// The processes a node test starts (a server, a browser), ended on every
// path: the test's end, a failure, an exception, SIGTERM, SIGINT or SIGHUP
// to the test, and its exit. The Python helper beside it (processes.py) is
// the model.
//
//   import { Start, Adopt, End, EndAll, Environment } from '../support/processes.mjs';
//   const server = Start('/usr/bin/python3', ['-m', 'http.server', '0'], { stdio: ... });
//   const browser = await puppeteer.launch({ env: Environment(), handleSIGTERM: false, ... });
//   Adopt(browser.process());         // a group started by a library
//   ...
//   await End(server);                // one, with its group, now
//   await EndAll();                   // every one (in an after() hook)
//   AtExit(() => rmSync(work, ...));  // after them, on a signal or exit too
//
// Each process starts detached, in a session of its own, with the marker
// KESTROVIN_TEST_PROCESSES_<token>=1 in its environment, which its
// descendants inherit. Ending sends SIGTERM to each group and to each
// process carrying the marker, gives them GRACE_MS, then SIGKILL, and waits
// (10 s at most) until none is left. On SIGTERM, SIGINT or SIGHUP the test
// ends them all before it exits (128 + the signal's number); on exit,
// whatever is still there gets SIGKILL. If the test is killed outright, a
// watchdog (processes.py --watch) that holds the other end of a pipe from it
// ends what is left.
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { readdirSync, readFileSync } from 'node:fs';
import { constants } from 'node:os';
import { fileURLToPath } from 'node:url';

export const GRACE_MS = 3000;
export const marker = `KESTROVIN_TEST_PROCESSES_${randomBytes(8).toString('hex')}`;
const groups = new Set();

// env (process.env by default) with the marker: for a process started by a
// library (a browser) that is to count as the test's.
export function Environment(env = process.env) {
  return { ...env, [marker]: '1' };
}

// Starts command as child_process.spawn does, with the same options (cwd,
// stdio, ...); standard input is ignored unless stdio says otherwise.
export function Start(command, args = [], options = {}) {
  const child = spawn(command, args, {
    stdio: ['ignore', 'inherit', 'inherit'],
    ...options,
    env: Environment(options.env),
    detached: true,
  });
  Adopt(child);
  return child;
}

// A child process started some other way (a browser by its library), in a
// group of its own, to be ended with the rest. Once it has exited (and node
// has reaped it) its pid may be another's: its group is forgotten, and
// what it left carries the marker.
export function Adopt(child) {
  if (child?.pid === undefined || child.exitCode !== null || child.signalCode !== null) return;
  Watch();
  groups.add(child.pid);
  watchdog?.stdin.write(`${child.pid}\n`);
  child.once('exit', () => groups.delete(child.pid));
}

// The watchdog, started once, with the first process. It stays this
// process's child: node closes a child's pipes when the child exits.
let watchdog = null;
function Watch() {
  if (watchdog !== null) return;
  const script = fileURLToPath(new URL('./processes.py', import.meta.url));
  watchdog = spawn('python3', ['-S', script, '--watch', marker, String(GRACE_MS / 1000), '--stay'],
                   { stdio: ['pipe', 'ignore', 'ignore'], detached: true });
  watchdog.on('error', () => {});  // no python3: no watchdog
  watchdog.stdin.on('error', () => {});
  watchdog.unref();
  watchdog.stdin.unref();
}

// The live processes (no zombies), this one aside, in one of the groups
// `wanted` or, with `marked`, carrying the marker.
function Left(wanted, marked) {
  const needle = Buffer.from(`${marker}=`);
  const left = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name) || Number(name) === process.pid) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'latin1');
      const [state, , group] = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (state === 'Z' || state === 'X') continue;
      if (wanted.has(Number(group)) ||
          (marked && readFileSync(`/proc/${name}/environ`).includes(needle))) {
        left.push(Number(name));
      }
    } catch {
      // gone, or not ours to read
    }
  }
  return left;
}

function Send(wanted, pids, signal) {
  for (const target of [...[...wanted].map((group) => -group), ...pids]) {
    try {
      process.kill(target, signal);
    } catch {
      // already gone
    }
  }
}

// The ending, as steps: each yields how long to wait before the next look.
// Returns the pids still left (normally none).
function* Ending(wanted, marked) {
  let left = Left(wanted, marked);
  for (const [signal, ms] of [['SIGTERM', GRACE_MS], ['SIGKILL', 10000]]) {
    if (left.length === 0) break;
    Send(wanted, left, signal);
    for (let waited = 0; left.length > 0 && waited < ms; waited += 50) {
      yield 50;
      left = Left(wanted, marked);
    }
  }
  return left;
}

async function Run(steps) {
  for (let step = steps.next(); ; step = steps.next()) {
    if (step.done) return step.value;
    await new Promise((resolve) => setTimeout(resolve, step.value));
  }
}

// The same, synchronously, for a signal or exit handler.
const pause = new Int32Array(new SharedArrayBuffer(4));
function RunNow(steps) {
  for (let step = steps.next(); ; step = steps.next()) {
    if (step.done) return step.value;
    Atomics.wait(pause, 0, 0, step.value);
  }
}

// Ends one process started or adopted here, with its group, now.
export async function End(child) {
  if (!groups.has(child.pid)) return [];
  return Run(Ending(new Set([child.pid]), false));
}

// Ends every process of the test, and what they started.
export async function EndAll() {
  const left = await Run(Ending(new Set(groups), true));
  watchdog?.stdin.end('done\n');
  watchdog = null;
  return left;
}

// Synchronous functions to run once the processes have ended, also when the
// test is stopped by a signal or exits without its after() hook: removing
// its temporary files.
const atExit = [];
export function AtExit(fn) {
  atExit.push(fn);
}
function RunAtExit() {
  for (const fn of atExit.splice(0)) {
    try {
      fn();
    } catch {
      // what could be removed is
    }
  }
}

for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
  process.on(signal, () => {
    RunNow(Ending(new Set(groups), true));
    RunAtExit();
    process.exit(128 + constants.signals[signal]);
  });
}
process.on('exit', () => {
  Send(new Set(groups), Left(new Set(groups), true), 'SIGKILL');
  RunAtExit();
});
