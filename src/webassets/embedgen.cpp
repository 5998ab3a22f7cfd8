// Build tool: writes a C++ source that holds every file of the front end's
// dist folder with its content type. Without a built front end it embeds a
// page that says so, so that the C++ build never depends on npm.
//
// usage: embedgen <dist folder> <output .cpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::map<std::string, std::string>& contentTypes() {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"},  {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},           {".map", "application/json"},
      {".svg", "image/svg+xml"},               {".png", "image/png"},
      {".jpg", "image/jpeg"},                  {".ico", "image/x-icon"},
      {".woff", "font/woff"},                  {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},                    {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  };
  return types;
}

std::string contentType(const fs::path& p) {
  auto it = contentTypes().find(p.extension().string());
  return it != contentTypes().end() ? it->second : "application/octet-stream";
}

// A literal that the compiler reads back byte for byte: octal escapes are
// always three digits so that a following digit never joins them.
void writeLiteral(std::ostream& out, const std::string& bytes) {
  out << '"';
  std::size_t col = 0;
  for (unsigned char c : bytes) {
    if (col >= 120) {
      out << "\"\n    \"";
      col = 0;
    }
    if (c == '"' || c == '\\') {
      out << '\\' << c;
      col += 2;
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out << c;
      ++col;
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out << buf;
      col += 4;
    }
  }
  out << '"';
}

const char* kNotBuilt =
    "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Velmorane</title>\n"
    "<style>body{background:#0b0d12;color:#f0f3f6;font:14px sans-serif;margin:40px}</style></head>\n"
    "<body><h1>Velmorane</h1><p>The front end was not built. Run <code>make build</code>.</p></body></html>\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: embedgen <dist folder> <output .cpp>\n");
    return 2;
  }
  fs::path dist = argv[1];
  fs::path output = argv[2];

  std::vector<std::pair<std::string, std::string>> files;  // web path, bytes
  std::error_code ec;
  if (fs::is_regular_file(dist / "index.html", ec)) {
    for (auto it = fs::recursive_directory_iterator(dist, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (!it->is_regular_file()) continue;
      std::ifstream in(it->path(), std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!in.good() && !in.eof()) {
        std::fprintf(stderr, "embedgen: cannot read %s\n", it->path().c_str());
        return 1;
      }
      files.emplace_back("/" + fs::relative(it->path(), dist).generic_string(), std::move(bytes));
    }
    if (ec) {
      std::fprintf(stderr, "embedgen: %s: %s\n", dist.c_str(), ec.message().c_str());
      return 1;
    }
  } else {
    files.emplace_back("/index.html", kNotBuilt);
  }
  std::sort(files.begin(), files.end());

  std::ostringstream out;
  out << "// Written by embedgen from the front end's dist folder. Do not edit.\n"
         "#include \"webassets/generated.hpp\"\n\n"
         "namespace velmorane::webassets::generated {\nnamespace {\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    out << "constexpr char kBody" << i << "[] =\n    ";
    writeLiteral(out, files[i].second);
    out << ";\n";
  }
  out << "const Asset kTable[] = {\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& [path, bytes] = files[i];
    out << "    {";
    writeLiteral(out, path);
    out << ", ";
    writeLiteral(out, contentType(path));
    out << ", std::string_view(kBody" << i << ", " << bytes.size() << ")},\n";
  }
  out << "};\n}  // namespace\n\nconst std::span<const Asset> kAssets(kTable);\n\n"
         "}  // namespace velmorane::webassets::generated\n";

  std::string text = out.str();
  std::ifstream old(output, std::ios::binary);
  std::string previous((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
  if (previous == text) return 0;  // unchanged: no rebuild of what includes it
  fs::path tmp = output;
  tmp += ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << text;
    if (!f) {
      std::fprintf(stderr, "embedgen: cannot write %s\n", tmp.c_str());
      return 1;
    }
  }
  fs::rename(tmp, output, ec);
  if (ec) {
    std::fprintf(stderr, "embedgen: %s: %s\n", output.c_str(), ec.message().c_str());
    return 1;
  }
  return 0;
}
