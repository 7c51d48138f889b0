// H.245 messages as they reach a call's control procedures: capability
// sets, master-slave determination, user input, logical channel requests
// and answers (a call without media here, so channels are refused), round
// trips and closes, requests we refuse.
#include <telvane/h245control.h>
#include <telvane/h323.h>

namespace {

struct Fixture {
  H323EndPoint endpoint;
  H323Connection connection{endpoint, 1};
  Fixture() { connection.GetLocalCapabilities() = Local(); }
  static H323Capabilities Local() {
    H323Capabilities set;
    set.SetCapability(0, 0, new H323_G711Capability(H323_G711Capability::ALaw));
    set.SetCapability(0, 0, new H323_G711Capability(H323_G711Capability::muLaw));
    H323_UserInputCapability::AddAllCapabilities(set, 0, 0);
    return set;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture fixture;
  // A fresh state per input, so that inputs do not depend on each other.
  H245Control control(fixture.connection);
  control.HandlePDUs(data, size);
  control.GetRemoteCapabilities();
  control.GetRemoteTelephoneEventPayloadType();
  return 0;
}
