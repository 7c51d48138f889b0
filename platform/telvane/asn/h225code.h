// The coding templates of the H.225.0 types that call signalling and RAS
// share, for the message modules beside h225.cpp (which instantiates them
// for both coders). Not for users of the messages: they use Encode/Decode.
#pragma once

#include "h225.h"

namespace H225 {

template <class C> bool Code(C& c, NonStandardParameter& v);
template <class C> bool Code(C& c, TransportAddress& v);
template <class C> bool Code(C& c, AliasAddress& v);
template <class C> bool Code(C& c, EndpointType& v);
template <class C> bool Code(C& c, VendorIdentifier& v);
template <class C> bool Code(C& c, CallIdentifier& v);
template <class C> bool Code(C& c, QseriesOptions& v);

}  // namespace H225
