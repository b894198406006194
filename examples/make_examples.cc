// Writes the example files: one for every outcome the tool reports.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/omf_builder.h"

namespace {

using haldrix::SCREEN_OBJECT_SIGNATURE;
using haldrix::testing::Bytes;
using haldrix::testing::ObjectBuilder;
using haldrix::testing::sample_object_module;
using haldrix::testing::sample_screen_object;

// Replaces whatever the path held, byte for byte, with no newline translation. A path that cannot
// be opened leaves the stream failed, so the write does nothing and the result is false; opening
// needs no check of its own.
bool write(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return out.good();
}

}  // namespace

// Returns 2 for a wrong argument count, 1 if the folder or a file cannot be made, and 0 otherwise.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_examples FOLDER\n");
    return 2;
  }
  std::filesystem::path folder = argv[1];
  std::error_code error;
  // Missing parents are made too, and a folder that already exists is no error, so a second run
  // rewrites the same files.
  std::filesystem::create_directories(folder, error);
  if (error) {
    std::fprintf(stderr, "make_examples: %s: %s\n", argv[1], error.message().c_str());
    return 1;
  }
  struct Example {
    const char* name;
    Bytes bytes;
  };
  const Example examples[] = {
      {"menu.obj", sample_screen_object({SCREEN_OBJECT_SIGNATURE, 1, 0, 'L'})},
      {"table.obj", sample_screen_object({SCREEN_OBJECT_SIGNATURE, 1, 0, 'T'})},
      {"other.obj", sample_screen_object({SCREEN_OBJECT_SIGNATURE, 1, 0, 'x'})},
      {"done.obj", sample_screen_object({SCREEN_OBJECT_SIGNATURE, 1, 1, 0})},
      {"future.obj", sample_screen_object({SCREEN_OBJECT_SIGNATURE, 2, 0, 'L'})},
      {"main.obj", sample_object_module()},
      {"readme.txt", ObjectBuilder().text("A text file, not an object module.\n").bytes()},
  };
  // The first failure ends the run; files written before it stay in the folder.
  for (const Example& example : examples) {
    if (!write(folder / example.name, example.bytes)) {
      std::fprintf(stderr, "make_examples: cannot write %s\n", (folder / example.name).string().c_str());
      return 1;
    }
  }
  return 0;
}
