// Build step: turns a built page folder into a GResource description and a small C++ source that
// names the bundle (resource prefix, the page script's digest for the content security policy, the
// window icon).
//
//   pack_assets DIST PREFIX OUT.gresource.xml OUT.cpp FUNCTION [ALIAS=FILE ...]
//
// Every file of DIST is stored under PREFIX with its path relative to DIST; each ALIAS=FILE is
// stored as PREFIX/ALIAS. The page must hold exactly one script (*.js).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace fs = std::filesystem;

static std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

static std::string digest_of(const std::string& bytes) {
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), sum);
  unsigned char b64[64] = {};
  EVP_EncodeBlock(b64, sum, SHA256_DIGEST_LENGTH);
  return "sha256-" + std::string(reinterpret_cast<char*>(b64));
}

static std::string xml_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '"') out += "&quot;";
    else out += c;
  }
  return out;
}

int main(int argc, char** argv) {
  if (argc < 6) {
    std::cerr << "usage: pack_assets DIST PREFIX OUT.xml OUT.cpp FUNCTION [ALIAS=FILE ...]\n";
    return 2;
  }
  fs::path dist = argv[1];
  std::string prefix = argv[2];
  std::string function = argv[5];
  std::vector<std::pair<std::string, fs::path>> files;
  for (const auto& e : fs::recursive_directory_iterator(dist))
    if (e.is_regular_file()) files.emplace_back(fs::relative(e.path(), dist).generic_string(), fs::absolute(e.path()));
  std::string icon;
  for (int i = 6; i < argc; ++i) {
    std::string arg = argv[i];
    auto eq = arg.find('=');
    if (eq == std::string::npos) {
      std::cerr << "pack_assets: expected ALIAS=FILE, got " << arg << "\n";
      return 2;
    }
    files.emplace_back(arg.substr(0, eq), fs::absolute(arg.substr(eq + 1)));
    if (icon.empty() && arg.substr(0, eq).ends_with(".png")) icon = prefix + "/" + arg.substr(0, eq);
  }
  std::string script;
  for (const auto& [alias, path] : files) {
    if (path.extension() != ".js") continue;
    if (!script.empty()) {
      std::cerr << "pack_assets: the page must be one script, found " << script << " and " << alias << "\n";
      return 1;
    }
    script = alias;
  }
  if (script.empty() || !fs::exists(dist / "index.html")) {
    std::cerr << "pack_assets: " << dist << " holds no built page\n";
    return 1;
  }

  std::ofstream xml(argv[3]);
  xml << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n  <gresource prefix=\"" << xml_escape(prefix)
      << "\">\n";
  for (const auto& [alias, path] : files)
    xml << "    <file alias=\"" << xml_escape(alias) << "\" compressed=\"true\">" << xml_escape(path.string())
        << "</file>\n";
  xml << "  </gresource>\n</gresources>\n";

  std::string c_name = function + "_resources";
  std::ofstream cpp(argv[4]);
  cpp << "// Made by pack_assets at build time.\n"
      << "#include \"desktop/src/lib/assets.h\"\n\n"
      << "extern \"C\" void " << c_name << "_register_resource(void);\n\n"
      << "namespace corvella_desktop::lib {\n\n"
      << "const AssetBundle& " << function << "() {\n"
      << "  static const AssetBundle bundle{\"" << prefix << "\", \"" << digest_of(read_all(dist / script))
      << "\", " << (icon.empty() ? "nullptr" : "\"" + icon + "\"") << ", &" << c_name << "_register_resource};\n"
      << "  return bundle;\n}\n\n}  // namespace corvella_desktop::lib\n";
  return xml && cpp ? 0 : 1;
}
