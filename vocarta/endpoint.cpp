#include "vocarta/endpoint.h"

#include <algorithm>

#include <kalclass/httpform.h>

#include "vocarta/connection.h"
#include "vocarta/main.h"

namespace {

const char* const BandwidthKey = "Bandwidth";
const char* const TypeOfServiceKey = "IP Type Of Service";
const char* const H323PortKey = "H.323 Port";
const char* const H323BindIPKey = "H.323 Bind IP";
const char* const LocalUserNameKey = "Local User Name";

const long MinBandwidth = 100;
const long MaxBandwidth = 10000000;
const long DefaultH323Port = 1720;
const char* const AllInterfaces = "*";

}  // namespace

MyH323EndPoint::MyH323EndPoint(Vocarta& proc) : process(proc) {}

MyH323EndPoint::~MyH323EndPoint() {
  // The calls end while this object is whole: their connections are ours.
  RemoveListeners();
  ClearAllCalls(H323Connection::EndedByLocalUser, true);
}

H323Connection* MyH323EndPoint::CreateConnection(unsigned callReference) {
  return new MyH323Connection(*this, callReference, process);
}

bool MyH323EndPoint::MustReopenListener(bool hasListener, WORD listenerPort, WORD configuredPort,
                                        const PString& bindIP) {
  return !hasListener || listenerPort != configuredPort || bindIP != AllInterfaces;
}

bool MyH323EndPoint::Initialise(PConfig& cfg, PHTTPConfig* page) {
  // A hand-edited value outside the page's range gets the nearest one the
  // page would have taken; a bandwidth of 0 would refuse every call.
  long bandwidth = std::clamp(cfg.GetInteger(BandwidthKey, static_cast<long>(GetInitialBandwidth()) * 100),
                              MinBandwidth, MaxBandwidth);
  SetInitialBandwidth(static_cast<unsigned>(bandwidth / 100));
  if (page != nullptr)
    page->AddField(new PHTTPIntegerField(BandwidthKey, MinBandwidth, MaxBandwidth, static_cast<int>(bandwidth)));

  long typeOfService = cfg.GetInteger(TypeOfServiceKey, GetRtpIpTypeofService());
  SetRtpIpTypeofService(static_cast<BYTE>(typeOfService & 0xff));
  if (page != nullptr)
    page->AddField(new PHTTPIntegerField(TypeOfServiceKey, 0, 255, static_cast<int>(typeOfService & 0xff)));

  long port = cfg.GetInteger(H323PortKey, DefaultH323Port);
  if (port < 1 || port > 65535) {
    PTRACE(1, "Vocarta\t" << H323PortKey << ' ' << port << " is no port, using " << DefaultH323Port);
    port = DefaultH323Port;
  }
  if (page != nullptr)
    page->AddField(new PHTTPIntegerField(H323PortKey, 1, 65535, static_cast<int>(port)));

  PString bindIP = cfg.GetString(H323BindIPKey, AllInterfaces);

  if (MustReopenListener(HasListener(), GetListenerPort(), static_cast<WORD>(port), bindIP)) {
    RemoveListeners();
    PString iface;
    iface.sprintf("%s:%u+", bindIP.c_str(), static_cast<unsigned>(port));
    if (!StartListener(H323TransportAddress(iface))) {
      PTRACE(1, "Vocarta\tCannot listen for H.323 calls on " << iface);
      PSYSTEMLOG(Fatal, "Vocarta\tCould not open H.323 listener on port/ip.");
      return false;
    }
    PTRACE(2, "Vocarta\tListening for H.323 calls on " << iface);
  }

  PString localUserName = cfg.GetString(LocalUserNameKey, GetLocalUserName());
  if (page != nullptr)
    page->AddField(new PHTTPStringField(LocalUserNameKey, 30, localUserName.c_str()));
  if (localUserName != GetLocalUserName())
    SetLocalUserName(localUserName);
  return true;
}
