// What a server sends back: status line, header block and body (chunked or
// not), as the client reads them.
#include "kalclass/httpclient.h"
#include "memchannel.h"

namespace {

class Client : public PHTTPClient {
public:
  using PHTTP::ParseResponse;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  Client client;
  client.ParseResponse(PString(reinterpret_cast<const char*>(data), size));

  client.Open(new MemoryChannel(data, size), true);
  PMIMEInfo reply;
  for (int i = 0; i < 4 && client.ReadResponse(reply); ++i) {
    char buf[64];
    while (client.Read(buf, sizeof(buf)) && client.GetLastReadCount() > 0)
      ;
  }
  return 0;
}
