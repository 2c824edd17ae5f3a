// The page: a chosen or dropped file goes to the worker, which runs the
// library; the page shows the file before and after, the call's lines and
// a link to download the result. body[data-state] tells where it is
// (loading, ready, working, done, refused, unavailable), for people's
// stylesheets and for the tests.
const elements = Object.fromEntries(
  ['drop', 'file', 'message', 'before', 'before-name', 'before-note', 'after', 'after-note',
   'download', 'lines', 'build'].map((id) => [id, document.getElementById(id)]));

let worker = null;
let waiting = null;   // a file chosen while the library loads, embossed once it is ready
let current = 0;      // the id of the file being embossed; older results are dropped
const urls = [];      // object URLs of the files shown, released on the next file

function SetState(state, text, bad = false) {
  document.body.dataset.state = state;
  elements.message.textContent = text;
  elements.message.classList.toggle('bad', bad);
}

function ReleaseUrls() {
  while (urls.length > 0) URL.revokeObjectURL(urls.pop());
}

// Shows `blob` in `image`, or says why the browser can't.
function ShowImage(image, note, blob, failure) {
  note.hidden = true;
  image.hidden = true;
  image.removeAttribute('src');
  if (blob === null) return;
  const url = URL.createObjectURL(blob);
  urls.push(url);
  image.onload = () => {
    // A small image is shown larger, whole pixels at a time, so its
    // embossed edges can be seen.
    const factor = Math.floor(256 / Math.max(image.naturalWidth, image.naturalHeight));
    image.style.width = factor > 1 ? `${image.naturalWidth * factor}px` : '';
    image.hidden = false;
  };
  image.onerror = () => {
    note.textContent = failure;
    note.hidden = false;
  };
  image.src = url;
}

function EmbossedName(name) {
  const stem = name.replace(/\.bmp$/i, '');
  return `${stem}-embossed.bmp`;
}

async function Emboss(file) {
  if (worker === null) {
    if (document.body.dataset.state === 'unavailable') return;
    waiting = file;
    elements['before-name'].textContent = file.name;
    SetState('loading', `Loading the library… ${file.name} will be embossed as soon as it is ready.`);
    return;
  }
  const id = ++current;
  ReleaseUrls();
  elements['before-name'].textContent = file.name;
  elements.download.hidden = true;
  elements.lines.textContent = '';
  ShowImage(elements.before, elements['before-note'], file,
            'Your browser can\'t show this file as an image.');
  ShowImage(elements.after, elements['after-note'], null, '');
  SetState('working', `Embossing ${file.name}…`);
  let bytes;
  try {
    bytes = await file.arrayBuffer();
  } catch {
    SetState('refused', `The browser could not read ${file.name}.`, true);
    return;
  }
  if (id === current) worker.postMessage({ id, bytes }, [bytes]);
}

function ShowResult(result) {
  if (result.id !== current) return;
  elements.lines.textContent = result.lines.join('\n');
  if (result.status !== 999) {
    const error = result.lines.find((line) => line.startsWith('Error: '));
    const reason = error ? error.slice('Error: '.length) : 'the file could not be embossed';
    SetState('refused', `The library refused this file: ${reason}.`, true);
    elements['after-note'].textContent = 'Not embossed: the library refused this file.';
    elements['after-note'].hidden = false;
    return;
  }
  const name = EmbossedName(elements['before-name'].textContent);
  const blob = new Blob([result.output], { type: 'image/bmp' });
  ShowImage(elements.after, elements['after-note'], blob,
            'Your browser can\'t show the embossed file; download it to see it.');
  const url = URL.createObjectURL(blob);
  urls.push(url);
  elements.download.href = url;
  elements.download.download = name;
  elements.download.hidden = false;
  SetState('done', `Embossed in ${result.milliseconds.toFixed(1)} ms.`);
}

function Start() {
  if (typeof Worker !== 'function' || typeof WebAssembly !== 'object') {
    SetState('unavailable', 'This browser runs no WebAssembly in workers, so the page can\'t work here.', true);
    return;
  }
  // ?build=portable or ?build=simd picks a build; by default the worker
  // takes SIMD128 where the browser has it.
  const workerUrl = new URL('./worker.js', import.meta.url);
  const build = new URLSearchParams(location.search).get('build');
  if (build === 'portable' || build === 'simd') workerUrl.searchParams.set('build', build);
  const candidate = new Worker(workerUrl, { type: 'module' });
  candidate.onmessage = (event) => {
    const message = event.data;
    if (message.kind === 'ready') {
      worker = candidate;
      elements.build.textContent = message.simd
        ? 'Running the fast build, for browsers with SIMD.'
        : 'Running the standard build, for any browser.';
      SetState('ready', 'Ready: choose or drop a .bmp file.');
      if (waiting !== null) {
        const file = waiting;
        waiting = null;
        Emboss(file);
      }
    } else if (message.kind === 'unavailable') {
      SetState('unavailable', `The library could not be loaded: ${message.reason}`, true);
    } else if (message.kind === 'result') {
      ShowResult(message);
    }
  };
  candidate.onerror = (event) => {
    event.preventDefault();
    SetState('unavailable', 'The library could not be loaded. If the page was opened as a file, ' +
             'serve its folder instead: run python3 -m http.server there and open ' +
             'http://localhost:8000/.', true);
  };
}

elements.file.addEventListener('change', () => {
  const file = elements.file.files[0];
  // Emptied, so that choosing the same file again runs it again.
  elements.file.value = '';
  if (file) Emboss(file);
});

for (const type of ['dragenter', 'dragover']) {
  elements.drop.addEventListener(type, (event) => {
    event.preventDefault();
    elements.drop.classList.add('over');
  });
}
for (const type of ['dragleave', 'drop']) {
  elements.drop.addEventListener(type, () => elements.drop.classList.remove('over'));
}
elements.drop.addEventListener('drop', (event) => {
  event.preventDefault();
  const file = event.dataTransfer.files[0];
  if (file) Emboss(file);
});
// A file dropped beside the zone would otherwise open in place of the page.
window.addEventListener('dragover', (event) => event.preventDefault());
window.addEventListener('drop', (event) => event.preventDefault());

Start();
