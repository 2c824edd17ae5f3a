// The files the web tests and the benchmark run through both the native
// library and the WebAssembly module: made here from a seed, never stored.
// Each case is { name, bytes }; the broken ones are valid files with one
// thing changed, so each shows one refusal.

// A small deterministic generator (xorshift32), so a failing case can be
// made again from its name alone.
function Random(seed) {
  let state = seed >>> 0 || 1;
  return () => {
    state ^= state << 13;
    state >>>= 0;
    state ^= state >>> 17;
    state ^= state << 5;
    state >>>= 0;
    return state & 0xff;
  };
}

function Fill(bytes, random) {
  for (let i = 0; i < bytes.length; ++i) bytes[i] = random();
}

// An uncompressed 24-bit BMP. The options change one field or layout each:
//   topDown      negative biHeight, rows stored top row first
//   infoSize     40, or 108 / 124 for the V4 / V5 headers (their extra fields random)
//   gap          bytes between the headers and the pixels
//   trailer      bytes after the pixels
//   cut          bytes removed from the end of the file
//   fields       header fields written over the computed ones
export function MakeBmp(width, height, options = {}) {
  const random = Random(options.seed ?? (width * 7919 + height * 104729 + 17));
  const infoSize = options.infoSize ?? 40;
  const gap = options.gap ?? 0;
  const trailer = options.trailer ?? 0;
  const rows = Math.abs(height);
  const stride = Math.floor((width * 3 + 3) / 4) * 4;
  const offset = 14 + infoSize + gap;
  const size = offset + rows * stride + trailer;
  const bytes = new Uint8Array(size);
  Fill(bytes, random);  // pixels, padding, gap and trailer all random
  const view = new DataView(bytes.buffer);
  const f = {
    signature: 0x4d42, fileSize: size, reserved: 0, offset,
    infoSize, width, height: options.topDown ? -height : height, planes: 1,
    bitCount: 24, compression: 0, imageSize: rows * stride,
    ...options.fields,
  };
  view.setUint16(0, f.signature, true);
  view.setUint32(2, f.fileSize >>> 0, true);
  view.setUint32(6, f.reserved, true);
  view.setUint32(10, f.offset >>> 0, true);
  view.setUint32(14, f.infoSize >>> 0, true);
  view.setInt32(18, f.width | 0, true);
  view.setInt32(22, f.height | 0, true);
  view.setUint16(26, f.planes, true);
  view.setUint16(28, f.bitCount, true);
  view.setUint32(30, f.compression, true);
  view.setUint32(34, f.imageSize >>> 0, true);
  const cut = options.cut ?? 0;
  return cut > 0 ? bytes.slice(0, Math.max(0, size - cut)) : bytes;
}

// Every layout the library accepts, at awkward sizes, and every refusal.
export function BmpTable() {
  const cases = [];
  const add = (name, bytes) => cases.push({ name, bytes });
  for (const [w, h] of [[1, 1], [1, 7], [7, 1], [2, 2], [3, 5], [4, 4], [5, 3], [6, 9],
                        [13, 11], [16, 16], [31, 17], [64, 1], [1, 64], [100, 75],
                        [257, 33], [600, 400], [1999, 1201]]) {
    add(`${w}x${h}`, MakeBmp(w, h));
  }
  add('top-down 9x6', MakeBmp(9, 6, { topDown: true }));
  add('top-down 1x1', MakeBmp(1, 1, { topDown: true }));
  add('top-down 733x419', MakeBmp(733, 419, { topDown: true }));
  add('V4 header 12x5', MakeBmp(12, 5, { infoSize: 108 }));
  add('V5 header top-down 12x5', MakeBmp(12, 5, { infoSize: 124, topDown: true }));
  add('gap before the pixels', MakeBmp(10, 10, { gap: 100 }));
  add('trailer after the pixels', MakeBmp(10, 10, { trailer: 37 }));
  add('gap and trailer, top-down', MakeBmp(21, 8, { gap: 9000, trailer: 20000, topDown: true }));
  add('last row without its padding', MakeBmp(5, 4, { cut: 1 }));
  add('bfSize and biSizeImage wrong', MakeBmp(8, 8, { fields: { fileSize: 3, imageSize: 1 } }));

  add('broken: empty', new Uint8Array(0));
  add('broken: 10 bytes', MakeBmp(4, 4).slice(0, 10));
  add('broken: info header cut', MakeBmp(4, 4).slice(0, 30));
  add('broken: signature', MakeBmp(4, 4, { fields: { signature: 0x4142 } }));
  add('broken: 8-bit', MakeBmp(4, 4, { fields: { bitCount: 8 } }));
  add('broken: 32-bit', MakeBmp(4, 4, { fields: { bitCount: 32 } }));
  add('broken: run-length compression', MakeBmp(4, 4, { fields: { compression: 1 } }));
  add('broken: bit fields', MakeBmp(4, 4, { fields: { compression: 3 } }));
  add('broken: OS/2 header', MakeBmp(4, 4, { fields: { infoSize: 12 } }));
  add('broken: width 0', MakeBmp(4, 4, { fields: { width: 0 } }));
  add('broken: negative width', MakeBmp(4, 4, { fields: { width: -4 } }));
  add('broken: height 0', MakeBmp(4, 4, { fields: { height: 0 } }));
  add('broken: height -2^31', MakeBmp(4, 4, { fields: { height: -0x80000000 } }));
  add('broken: offset inside the headers', MakeBmp(4, 4, { fields: { offset: 20 } }));
  add('broken: offset past the end', MakeBmp(4, 4, { fields: { offset: 5000 } }));
  add('broken: pixels cut mid-row', MakeBmp(9, 9, { cut: 50 }));
  add('broken: last two rows missing', MakeBmp(9, 9, { cut: 2 * 28 }));
  add('broken: top-down, rows missing', MakeBmp(9, 9, { topDown: true, cut: 100 }));
  add('broken: huge claim', MakeBmp(4, 4, { fields: { width: 30000, height: 30000 } }));
  return cases;
}

// Where a 32-bit build's lines differ from a 64-bit one's by rule: a row of
// biWidth * 3 bytes that size_t can't hold is refused before anything is
// printed (docs/platforms.md). Only the WebAssembly side runs these.
export function ThirtyTwoBitCases() {
  return [{
    name: 'width too wide for a 32-bit size_t',
    bytes: MakeBmp(4, 4, { fields: { width: 0x7fffffff } }),
    lines: ['Error: Invalid image dimensions 2147483647x4'],
  }];
}
