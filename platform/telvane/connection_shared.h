// What the call's signalling and its H.245 side (connection.cpp and
// connection_h245.cpp) both use; not part of the stack's interface.
#pragma once

#include <optional>

#include "telvane/asn/h245.h"
#include "telvane/transport.h"

namespace connection_shared {

// A peer that takes none of our signalling or H.245 for this long is gone:
// a writer must not wait on it for ever while holding up the call's end.
inline const PTimeInterval PeerWriteTimeout(0, 10);

inline bool FromH245(const std::optional<H245::TransportAddress>& address, PIPSocket::Address& ip, WORD& port) {
  return address && FromH245Address(*address, ip, port) && !ip.IsAny();
}

inline const H245::H2250LogicalChannelParameters* H2250Of(const H245::MultiplexParameters& mp) {
  return mp.tag == H245::MultiplexParameters::Tag::h2250LogicalChannelParameters ? &mp.h2250LogicalChannelParameters
                                                                                   : nullptr;
}

}  // namespace connection_shared
