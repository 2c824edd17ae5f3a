// The native library, through native_host (one call of the shared library
// per process), as the oracle the WebAssembly module is held to: its
// standard output is the library's lines, its exit status 0 for 999, 1 for 1.
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export function RunNative(host, args, cwd) {
  const run = spawnSync(host, args, { cwd, encoding: 'utf8', timeout: 60000 });
  if (run.error) throw run.error;
  if (run.status !== 0 && run.status !== 1) throw new Error(`${host}: ${run.stderr}`);
  const lines = run.stdout === '' ? [] : run.stdout.replace(/\n$/, '').split('\n');
  const status = run.status === 0 ? 999 : 1;
  return { status, lines };
}

// What the native library does with `bytes` as a whole file.
export function NativeEmboss(host, bytes) {
  const dir = mkdtempSync(join(tmpdir(), 'kestrovin-native-'));
  try {
    const input = join(dir, 'input.bmp');
    const output = join(dir, 'output.bmp');
    writeFileSync(input, bytes);
    const { status, lines } = RunNative(host, [input, output], dir);
    const result = existsSync(output) ? new Uint8Array(readFileSync(output)) : null;
    return { status, lines, output: status === 999 ? result : null };
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

export function SameBytes(a, b) {
  if (a === null || b === null) return a === b;
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; ++i) if (a[i] !== b[i]) return false;
  return true;
}
