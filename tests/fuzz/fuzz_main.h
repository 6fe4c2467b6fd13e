#pragma once

// The frame every fuzz harness shares. A harness defines
//
//   void fuzzOne(std::string_view data);
//
// which feeds one input to the code under test and calls FUZZ_CHECK for
// what must hold of the outcome; a broken check aborts, which AFL counts
// as a crash. Built with afl-g++-fast, main is AFL's persistent loop over
// the shared-memory test case. Built by any other compiler, main runs
// fuzzOne over every file of the folders (or files) named on its command
// line, which is how CTest replays the corpora and the regressions.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

void fuzzOne(std::string_view data);

#define FUZZ_CHECK(cond)                                                                        \
  do {                                                                                          \
    if (!(cond)) {                                                                              \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);            \
      std::abort();                                                                             \
    }                                                                                           \
  } while (0)

#ifdef __AFL_FUZZ_TESTCASE_LEN

#include <unistd.h>  // AFL's macros read the test case with read(2) outside the loop

// AFL's macros are GNU statement expressions.
#pragma GCC diagnostic ignored "-Wpedantic"

__AFL_FUZZ_INIT();

int main() {
  // The fork server starts here, so whatever a harness sets up lazily
  // (threads, sockets) belongs to the forked child that uses it.
  __AFL_INIT();
  const unsigned char* buf = __AFL_FUZZ_TESTCASE_BUF;
  while (__AFL_LOOP(10000)) {
    auto len = static_cast<size_t>(__AFL_FUZZ_TESTCASE_LEN);
    fuzzOne(std::string_view(reinterpret_cast<const char*>(buf), len));
  }
  return 0;
}

#else

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::vector<fs::path> files;
  for (int i = 1; i < argc; ++i) {
    std::error_code ec;
    fs::path p(argv[i]);
    if (fs::is_directory(p, ec)) {
      for (const auto& e : fs::directory_iterator(p, ec))
        if (e.is_regular_file()) files.push_back(e.path());
    } else if (fs::is_regular_file(p, ec)) {
      files.push_back(p);
    }
    // A folder that does not exist (no regressions yet) is nothing to run.
  }
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
      std::fprintf(stderr, "cannot read %s\n", f.c_str());
      return 2;
    }
    std::fprintf(stderr, "%s\n", f.c_str());
    fuzzOne(data);
  }
  std::printf("%zu inputs\n", files.size());
  return 0;
}

#endif
