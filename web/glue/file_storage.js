// Linked into the module's glue (--post-js), inside its scope.
//
// Storage the caller has given up (kestrovin.js, emboss with handOver): the
// next reservation of exactly its size, made on an empty file, takes it in
// place of a new array. A new array the size of the output costs more than
// the rest of the call, since every one of its pages is touched for the
// first time as the output is written. The call reads each input byte once,
// before it writes the output's byte at the same offset, so the output may
// overwrite the input it comes from.
(function () {
  var allocate = MEMFS.stream_ops.allocate;
  var donated = null;
  Module['donateFileStorage'] = function (bytes) {
    donated = bytes;
  };
  function Allocate(stream, offset, length) {
    var node = stream.node;
    if (donated !== null && offset === 0 && node.usedBytes === 0 && donated.length === length) {
      node.contents = donated;
      node.usedBytes = length;
      donated = null;
      return;
    }
    allocate(stream, offset, length);
  }
  // A file's operations are copied from MEMFS.stream_ops into a table when
  // the first node is made, which happened as the module started.
  MEMFS.stream_ops.allocate = Allocate;
  if (MEMFS.ops_table) MEMFS.ops_table.file.stream.allocate = Allocate;
})();
