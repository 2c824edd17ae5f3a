// A caller of the module, type-checked against kestrovin.d.ts (strict): it
// must compile as written, and the lines marked @ts-expect-error must not.
import { emboss, load, supportsSimd, OK, FAILED } from './kestrovin.js';
import type { EmbossResult, Kestrovin, CallResult } from './kestrovin.js';

async function Use(bytes: Uint8Array): Promise<number> {
  const result: EmbossResult = await emboss(bytes);
  if (result.status === OK && result.output !== null) return result.output.length;
  const module: Kestrovin = await load({ simd: supportsSimd() });
  const handed = module.emboss(bytes.slice(), { handOver: true });
  module.FS.writeFile('/in.bmp', bytes);
  const call: CallResult = module.call('/in.bmp', '/out.bmp');
  const lines: string[] = [...result.lines, ...handed.lines, ...call.lines];
  // @ts-expect-error: the output may be null
  const length: number = result.output.length;
  // @ts-expect-error: a status is 999 or 1
  const status: 2 = result.status;
  // @ts-expect-error: the module is read-only
  module.simd = true;
  return lines.length + length + status + (result.status === FAILED ? 1 : 0);
}

export { Use };
