// Writes the page's TypeScript wrappers for the bound methods, from the same
// table that decides what the page may call.
//
// usage: bindgen <file>           write the wrappers to <file> (if changed)
//        bindgen --check <file>   fail when <file> differs from the table

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "bridge/bindings.hpp"

int main(int argc, char** argv) {
  bool check = argc == 3 && std::strcmp(argv[1], "--check") == 0;
  if (argc != 2 && !check) {
    std::fprintf(stderr, "usage: bindgen [--check] <file>\n");
    return 2;
  }
  const char* path = argv[argc - 1];
  std::string want = velmorane::bridge::Bindings::TypeScriptModule();
  std::ifstream in(path, std::ios::binary);
  std::string have((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (have == want) return 0;
  if (check) {
    std::fprintf(stderr, "bindgen: %s is out of date with the bound-method table; run bindgen %s\n", path, path);
    return 1;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << want;
  if (!out) {
    std::fprintf(stderr, "bindgen: cannot write %s\n", path);
    return 1;
  }
  return 0;
}
