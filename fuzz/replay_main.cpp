// Replays files through the fuzz target without libFuzzer, so any compiler's
// build runs the corpus and the regression files as an ordinary test:
//   kestrovin_fuzz_replay FILE_OR_DIRECTORY...
#include <dirent.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Expands the arguments into a flat list of files, then reads each one whole and passes its bytes
// to the fuzz entry point, all in one process. The list is complete before the first replay. A
// violation aborts inside the entry point, so the closing count is printed only when the whole
// list got through.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

void Collect(const std::string& path, std::vector<std::string>* files) {
  struct stat info;
  // A path that can't be examined adds nothing; main complains only if the whole list ends up
  // empty.
  if (stat(path.c_str(), &info) != 0) return;
  if (!S_ISDIR(info.st_mode)) {
    files->push_back(path);
    return;
  }
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> names;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    // Notes kept beside the corpus are skipped, but only inside directories: a .md file named as
    // an argument is replayed.
    const bool notes = name.size() > 3 && name.compare(name.size() - 3, 3, ".md") == 0;
    // The dot test also drops "." and "..", without which the recursion would not end.
    if (name[0] != '.' && !notes) names.push_back(name);
  }
  // Closed before descending, so nested directories don't hold descriptors open.
  closedir(dir);
  // readdir promises no order; sorting makes runs repeatable.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) Collect(path + "/" + name, files);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) Collect(argv[i], &files);
  if (files.empty()) {
    fprintf(stderr, "kestrovin_fuzz_replay: no files to replay\n");
    return 1;
  }
  for (const std::string& file : files) {
    std::ifstream in(file, std::ios::binary);
    // Stream buffer iterators copy the bytes unformatted, whitespace included. An empty file gives
    // an input of size 0.
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in),
                                  std::istreambuf_iterator<char>()};
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  printf("replayed %zu files\n", files.size());
  return 0;
}
