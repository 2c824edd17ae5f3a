// Runs the library off the page's thread, so a large file never freezes it.
// One message in, { name, bytes }; one out, the call's result, with the
// output's storage handed over rather than copied.
import { load } from './module/kestrovin.js';

const build = new URL(self.location.href).searchParams.get('build');
const options = build === 'portable' ? { simd: false } : build === 'simd' ? { simd: true } : {};
const ready = load(options).then(
  (module) => ({ module }),
  (error) => ({ error: String(error && error.message ? error.message : error) }));

ready.then((loaded) => {
  self.postMessage(loaded.module ? { kind: 'ready', simd: loaded.module.simd }
                                 : { kind: 'unavailable', reason: loaded.error });
});

self.onmessage = async (event) => {
  const { id, bytes } = event.data;
  const loaded = await ready;
  if (!loaded.module) {
    self.postMessage({ kind: 'unavailable', id, reason: loaded.error });
    return;
  }
  const started = performance.now();
  // The page transferred the bytes: they are this worker's to give up.
  const result = loaded.module.emboss(new Uint8Array(bytes), { handOver: true });
  const milliseconds = performance.now() - started;
  const message = { kind: 'result', id, milliseconds, ...result };
  self.postMessage(message, result.output ? [result.output.buffer] : []);
};
