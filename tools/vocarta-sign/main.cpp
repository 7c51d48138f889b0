// vocarta-sign: makes the signed page files the service accepts ("header.html",
// a configuration page's own file), with the installation's signature key.
//
//   vocarta-sign [--settings FILE] sign PAGE [OUT]   writes PAGE signed (to OUT, or in place)
//   vocarta-sign [--settings FILE] check PAGE        exit 0 when the signature holds
//
// FILE is the installation settings file of the service ("vocarta-install.ini"
// beside its configuration store); without it, the one in the current directory.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "kalclass/httpsvc.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "Usage: vocarta-sign [--settings FILE] sign PAGE [OUT]\n"
               "       vocarta-sign [--settings FILE] check PAGE\n");
  return 2;
}

bool ReadFile(const std::string& name, std::string& text) {
  std::ifstream in(name, std::ios::binary);
  if (!in)
    return false;
  std::ostringstream s;
  s << in.rdbuf();
  text = s.str();
  return !in.bad();
}

bool WriteFile(const std::string& name, const std::string& text) {
  std::string temp = name + ".sign-new";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!(out << text) || !out.flush())
      return false;
  }
  return std::rename(temp.c_str(), name.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  int i = 1;
  std::string settings = "vocarta-install.ini";
  if (i + 1 < argc && std::string(argv[i]) == "--settings") {
    settings = argv[i + 1];
    i += 2;
  }
  if (i >= argc)
    return Usage();
  std::string command = argv[i++];
  if ((command != "sign" && command != "check") || i >= argc)
    return Usage();
  std::string page = argv[i++];
  std::string out = i < argc ? argv[i++] : page;
  if (i < argc || (command == "check" && out != page))
    return Usage();

  // Only read: a missing settings file is an error here, not a new installation.
  if (!PFile::Exists(settings.c_str())) {
    std::fprintf(stderr, "vocarta-sign: no installation settings file \"%s\"\n", settings.c_str());
    return 1;
  }
  if (!PInstallSettings::Load(PFilePath(settings.c_str()))) {
    std::fprintf(stderr, "vocarta-sign: %s\n", PInstallSettings::GetLoadError().c_str());
    return 1;
  }
  PBYTEArray keyBytes = PInstallSettings::GetKey(PInstallSettings::SignatureKey);
  PTEACypher::Key key{};
  if (keyBytes.GetSize() != key.size()) {
    std::fprintf(stderr, "vocarta-sign: no signature key in \"%s\"\n", settings.c_str());
    return 1;
  }
  std::copy(keyBytes.begin(), keyBytes.end(), key.begin());

  std::string text;
  if (!ReadFile(page, text)) {
    std::fprintf(stderr, "vocarta-sign: cannot read \"%s\"\n", page.c_str());
    return 1;
  }
  PString unsignedText;
  PString signature = PServiceHTML::ExtractSignature(PString(text), unsignedText);

  if (command == "check") {
    if (!signature.IsEmpty() && signature == PServiceHTML::CalculateSignature(unsignedText, key)) {
      std::printf("%s: signature is valid\n", page.c_str());
      return 0;
    }
    std::printf("%s: %s\n", page.c_str(), signature.IsEmpty() ? "not signed" : "signature does not match");
    return 1;
  }

  PString signedText = unsignedText + "<!--#brackwater signature " +
                       PServiceHTML::CalculateSignature(unsignedText, key) + "-->";
  if (!WriteFile(out, signedText.str())) {
    std::fprintf(stderr, "vocarta-sign: cannot write \"%s\"\n", out.c_str());
    return 1;
  }
  return 0;
}
