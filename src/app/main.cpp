#include <cstdio>
#include <cstring>

// Start-up comes with the server; for now the program says what it is.
int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("tavolin %s\n", TAVOLIN_VERSION);
    return 0;
  }
  std::printf("Tavolin %s: A scriptable HTTP server workbench.\n", TAVOLIN_VERSION);
  return 0;
}
