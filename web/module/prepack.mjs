// npm runs this before it packs the folder: the package is the built
// folder, with the WebAssembly modules beside this file. The source folder
// lacks them; packing it would make a tarball that fails at import, so
// this stops the pack and says where the package is made.
import { existsSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

const here = fileURLToPath(new URL('.', import.meta.url));
const built = ['kestrovin-portable.js', 'kestrovin-portable.wasm', 'kestrovin-simd.js',
  'kestrovin-simd.wasm', 'LICENSE'];
const missing = built.filter((name) => !existsSync(here + name));
if (missing.length > 0) {
  console.error(`kestrovin-wasm: ${here} is the package's source, without ${missing.join(', ')}.
Build the package from the repository's top folder instead:
  emcmake cmake --preset wasm && cmake --build --preset wasm --target npm-pack
which writes build/wasm/dist/kestrovin-wasm-VERSION.tgz.`);
  process.exit(1);
}
