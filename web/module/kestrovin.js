// The library's one call in WebAssembly, for browsers, workers and node.
// Files live in the module's in-memory file system; emboss() puts the bytes
// there, runs Kestrovin on wide-string paths and takes the output back out.
// Nothing here throws for bad input: a refused file is status 1 with the
// library's Error line, as the native library prints it.

export const OK = 999;
export const FAILED = 1;

const inputPath = '/kestrovin/input.bmp';
const outputPath = '/kestrovin/output.bmp';

// The smallest module that uses a SIMD128 instruction: one function that
// returns i8x16.splat(i32.const 0). An engine without SIMD128 rejects it.
const simdProbe = new Uint8Array([
  0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00,  // magic, version
  0x01, 0x05, 0x01, 0x60, 0x00, 0x01, 0x7b,        // type: () -> v128
  0x03, 0x02, 0x01, 0x00,                          // one function of that type
  0x0a, 0x08, 0x01, 0x06, 0x00, 0x41, 0x00, 0xfd, 0x0f, 0x0b,  // its body
]);

export function supportsSimd() {
  try {
    return typeof WebAssembly === 'object' && WebAssembly.validate(simdProbe);
  } catch {
    return false;
  }
}

const inNode = typeof process === 'object' && process.versions != null &&
  typeof process.versions.node === 'string';

// Node's fetch can't read a file: the module's bytes are read here and
// handed over. A browser or worker lets the glue fetch (and stream) them.
// The module's name is a variable, so that a bundler for the browser leaves
// this import, which only node runs, alone.
const nodeFiles = 'node:fs/promises';
async function ReadWasmInNode(url) {
  const { readFile } = await import(/* webpackIgnore: true */ /* @vite-ignore */ nodeFiles);
  return readFile(url);
}

// Writes `text` as a NUL-terminated UTF-32 string on the module's heap, code
// point by code point: an unpaired surrogate stays one, which the library
// refuses as no character, as it would from C. Returns 0 when the text is
// no string or the heap refuses, which the library treats as no path.
function ToWideString(wasm, text) {
  if (typeof text !== 'string') return 0;
  const points = [];
  for (const character of text) points.push(character.codePointAt(0));
  const address = wasm._malloc(4 * (points.length + 1));
  if (address === 0) return 0;
  const heap = wasm.HEAPU32;
  const first = address >>> 2;
  for (let i = 0; i < points.length; ++i) heap[first + i] = points[i];
  heap[first + points.length] = 0;
  return address;
}

function CreateInstance(wasm, simd, lineSink) {
  let broken = false;  // the module trapped and its state can't be trusted

  function Call(input, output) {
    const lines = [];
    if (broken) return { status: FAILED, lines };
    lineSink.lines = lines;
    const wideInput = ToWideString(wasm, input);
    const wideOutput = ToWideString(wasm, output);
    let status = FAILED;
    try {
      status = wasm._Kestrovin(wideInput, wideOutput);
    } catch {
      broken = true;  // an abort (out of memory) or a trap: no result
    }
    if (!broken) {
      wasm._free(wideInput);
      wasm._free(wideOutput);
    }
    lineSink.lines = null;
    return { status, lines };
  }

  // The file's bytes without a copy: the file is unlinked right after, so
  // its storage belongs to the caller alone.
  function TakeFile(path) {
    const node = wasm.FS.lookupPath(path).node;
    const contents = node.contents;
    const bytes = contents == null ? new Uint8Array(0)
      : new Uint8Array(contents.buffer, contents.byteOffset, node.usedBytes);
    wasm.FS.unlink(path);
    return bytes;
  }

  function RemoveIfPresent(path) {
    try {
      wasm.FS.unlink(path);
    } catch {
      // not there
    }
  }

  function Emboss(bytes, options) {
    if (!(bytes instanceof Uint8Array) || broken) {
      return { status: FAILED, lines: [], output: null };
    }
    try {
      // canOwn: the file system keeps the caller's bytes instead of copying
      // them; the library only reads the input, and it is unlinked after.
      wasm.FS.writeFile(inputPath, bytes, { canOwn: true });
      // Handed over, the same bytes may become the output's storage.
      if (options != null && options.handOver === true) wasm.donateFileStorage(bytes);
      const result = Call(inputPath, outputPath);
      wasm.donateFileStorage(null);
      RemoveIfPresent(inputPath);
      let output = null;
      if (result.status === OK && !broken) output = TakeFile(outputPath);
      else if (!broken) RemoveIfPresent(outputPath);
      return { status: result.status, lines: result.lines, output };
    } catch {
      broken = true;  // the file system itself failed (out of memory)
      return { status: FAILED, lines: [], output: null };
    }
  }

  wasm.FS.mkdirTree('/kestrovin');
  return {
    simd,
    emboss: Emboss,
    call: Call,
    FS: wasm.FS,
    get broken() {
      return broken;
    },
  };
}

export async function load(options = {}) {
  const simd = options.simd === undefined ? supportsSimd() : Boolean(options.simd);
  const flavour = simd ? 'simd' : 'portable';
  const glueUrl = new URL(`./kestrovin-${flavour}.js`, import.meta.url);
  const wasmUrl = new URL(`./kestrovin-${flavour}.wasm`, import.meta.url);
  const { default: createKestrovinWasm } = await import(glueUrl.href);
  const lineSink = { lines: null };
  const print = (text) => {
    if (lineSink.lines !== null) lineSink.lines.push(text);
  };
  const settings = { print, printErr: print, noExitRuntime: true };
  if (options.wasmBinary !== undefined) settings.wasmBinary = options.wasmBinary;
  else if (inNode) settings.wasmBinary = await ReadWasmInNode(wasmUrl);
  const wasm = await createKestrovinWasm(settings);
  return CreateInstance(wasm, simd, lineSink);
}

let shared = null;

// One module for every call, loaded on the first; a module that trapped is
// replaced by a fresh one on the next call. Only a module that can't be
// loaded at all (no WebAssembly, a missing file) rejects, and the next call
// tries again.
export async function emboss(bytes, options) {
  if (shared === null) {
    shared = load();
    shared.catch(() => {
      shared = null;
    });
  }
  const instance = await shared;
  const result = instance.emboss(bytes, options);
  if (instance.broken) shared = null;
  return result;
}
