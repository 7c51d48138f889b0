// Requests of every shape on one server connection.
#include "kalclass/httpsrvr.h"
#include "kalclass/html.h"
#include "memchannel.h"

namespace {

class EchoForm : public PHTTPString {
public:
  EchoForm() : PHTTPString(PURL("/form"), "form") {}
  bool Post(PHTTPRequest& request, const PStringToString& data, PHTML& msg) override
  {
    // Writing every decoded field and part into the reply makes the run touch all the data that
    // the form decoding produced.
    for (const auto& [k, v] : data)
      msg << k << "=" << v;
    for (const auto& part : request.multipartFormInfo)
      msg << part->mime("Content-Disposition") << part->body;
    return true;
  }
};

PHTTPSpace& Space()
{
  // Built on the first call only, so the resources are shared by all later inputs.
  static PHTTPSpace space = [] {
    PHTTPSpace s;
    s.AddResource(new PHTTPString(PURL("/index.html"), "hello"));
    s.AddResource(new PHTTPString(PURL("/private"), "secret", PHTTPSimpleAuth("realm", "admin", "pw")));
    s.AddResource(new EchoForm);
    return s;
  }();
  return space;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  PHTTPServer server(Space());
  server.Open(new MemoryChannel(data, size), true);
  // At most 50 commands are served per input, which bounds the run; a false return ends it sooner.
  for (int i = 0; i < 50 && server.ProcessCommand(); ++i)
    ;
  return 0;
}
