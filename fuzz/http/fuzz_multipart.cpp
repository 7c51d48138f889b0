// Multipart bodies: the first line is the content type, the rest the body.
#include "kalclass/httpsrvr.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t eol = input.find('\n');
  std::string type = eol == std::string::npos ? input : input.substr(0, eol);
  std::string body = eol == std::string::npos ? std::string() : input.substr(eol + 1);
  PHTTPConnectionInfo info;
  info.DecodeMultipartFormInfo(PString(type), PString(body));
  // Every part's body is a piece of the body.
  for (const auto& part : info.GetMultipartFormInfo())
    if (part->body.GetLength() > body.size())
      __builtin_trap();
  return 0;
}
