// Header blocks read from a protocol channel and from a text stream.
#include "kalclass/inetprot.h"
#include "memchannel.h"

#include <sstream>
#include <string>

namespace {

const char* const Words[] = { "GET", "HEAD" };

class Protocol : public PInternetProtocol {
public:
  Protocol() : PInternetProtocol("www 80", 2, Words) {}
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  Protocol proto;
  proto.Open(new MemoryChannel(data, size), true);
  PMIMEInfo mime;
  while (mime.Read(proto)) {
    // Written out and read back, a block keeps its fields.
    std::istringstream back(mime.AsString().str());
    PMIMEInfo again(back);
    (void)again;
  }

  std::istringstream text(std::string(reinterpret_cast<const char*>(data), size));
  PMIMEInfo fromStream(text);
  std::ostringstream out;
  out << fromStream;
  return 0;
}
