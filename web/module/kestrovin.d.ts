// The library's one call in WebAssembly. Every function here resolves or
// returns; none throws for bad input.

/** Kestrovin's status when the output is in place. */
export declare const OK: 999;
/** Kestrovin's status for any failure. */
export declare const FAILED: 1;

export interface EmbossResult {
  /** 999 (OK) when `output` holds the embossed file, 1 (FAILED) otherwise. */
  status: 999 | 1;
  /** The lines the call printed, in order, without their newlines:
   *  "Input image: WxH pixels", ..., or at most one "Error: ..." line. */
  lines: string[];
  /** The embossed BMP, or null when the call failed. It is the file
   *  system's own storage, handed over: no other reference remains. */
  output: Uint8Array | null;
}

export interface CallResult {
  /** What Kestrovin returned: 999 or 1. */
  status: number;
  /** The lines it printed. */
  lines: string[];
}

/** The parts of emscripten's file system the raw call works with. */
export interface FileSystem {
  writeFile(path: string, data: string | ArrayBufferView, options?: { canOwn?: boolean }): void;
  readFile(path: string, options?: { encoding?: 'binary' }): Uint8Array;
  readFile(path: string, options: { encoding: 'utf8' }): string;
  unlink(path: string): void;
  mkdir(path: string, mode?: number): unknown;
  mkdirTree(path: string, mode?: number): void;
  rmdir(path: string): void;
  rename(oldPath: string, newPath: string): void;
  readdir(path: string): string[];
  symlink(target: string, path: string): unknown;
  stat(path: string): { size: number; mode: number };
  analyzePath(path: string): { exists: boolean };
}

export interface EmbossOptions {
  /** The caller gives `bytes` up (a buffer it was transferred, say): the
   *  output may be written into the same storage, which saves a new array
   *  the size of the file. Afterwards `bytes` holds the output or, when the
   *  call failed, anything at all. */
  handOver?: boolean;
}

export interface Kestrovin {
  /** Whether this module runs the SIMD128 rows. */
  readonly simd: boolean;
  /** True once the module has trapped (out of memory): every later call
   *  fails with status 1 and no lines; load another. */
  readonly broken: boolean;
  /** Embosses a whole BMP file held in memory. Anything but a Uint8Array
   *  is a file that can't be opened: status 1, no lines. The bytes are
   *  read, never changed, unless they are handed over. */
  emboss(bytes: Uint8Array, options?: EmbossOptions): EmbossResult;
  /** Kestrovin(inputPath, outputPath) itself, on paths in `FS`; a path
   *  that is no string is a null pointer. outputPath may be inputPath. */
  call(inputPath: string, outputPath: string): CallResult;
  /** The module's in-memory file system, for the raw call. */
  readonly FS: FileSystem;
}

export interface LoadOptions {
  /** The SIMD128 build (true) or the portable one (false); by default
   *  SIMD128 wherever the engine supports it. */
  simd?: boolean;
  /** The .wasm file's bytes, when the caller has them already. */
  wasmBinary?: ArrayBuffer | Uint8Array;
}

/** Whether this engine runs WebAssembly SIMD128. */
export declare function supportsSimd(): boolean;

/** A module of its own, with its own file system. Rejects when the engine
 *  has no WebAssembly or the module's files can't be fetched. */
export declare function load(options?: LoadOptions): Promise<Kestrovin>;

/** emboss() on one module shared by every call, loaded on the first. It
 *  rejects only when the module can't be loaded at all. */
export declare function emboss(bytes: Uint8Array, options?: EmbossOptions): Promise<EmbossResult>;
