// Shared set-up of the form tests: a configuration store of their own in a
// fresh folder, password keys held in memory, and requests made by hand.
#pragma once

#include "kalclass/httpform.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>

class FormTest : public testing::Test {
protected:
  void SetUp() override
  {
    PInstallSettings::UseMemoryOnly();
    dir = PFilePath::UniqueName("httpform_");
    PDirectory::Create(dir);
    storeFile = PFilePath(dir + "/store.ini");
    ASSERT_TRUE(PConfig::SetStoreFile(storeFile));
  }

  void TearDown() override
  {
    std::string cmd = "rm -rf '" + dir.str() + "'";
    (void)!system(cmd.c_str());
  }

  std::string ReadStore() const
  {
    std::ifstream in(storeFile.c_str(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  void WriteStore(const std::string& text) const
  {
    std::ofstream out(storeFile.c_str(), std::ios::binary | std::ios::trunc);
    out << text;
  }

  // A request for `url` with the given header fields, served by nobody.
  struct Request {
    Request(const char* url, std::initializer_list<std::pair<const char*, const char*>> headers = {})
      : address(url)
    {
      for (const auto& [tag, value] : headers)
        mime.SetAt(tag, value);
      request = std::make_unique<PHTTPRequest>(address, mime, multipart, server);
    }
    PHTTPServer server;
    PURL address;
    PMIMEInfo mime;
    PMultipartFormInfoArray multipart;
    std::unique_ptr<PHTTPRequest> request;
    PHTTPRequest& operator*() { return *request; }
  };

  PString dir;
  PFilePath storeFile;
};

// Readable CR LF in failure messages.
inline std::string Show(std::string_view text)
{
  std::string out;
  for (char c : text)
    out += c == '\r' ? std::string("\\r") : c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}
